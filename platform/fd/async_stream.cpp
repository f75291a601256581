#include "platform/fd/async_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace vesk::platform::fd {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code system_error(int error) { return {error, boost::system::system_category()}; }

}  // namespace

struct AsyncStream::Impl {
  Impl(const asio::any_io_executor& executor, UniqueFd owned) : fd(std::move(owned)), watch(executor) {
    struct stat st {};
    socket = ::fstat(fd.get(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The descriptor is `fd`'s: the watch lets go of it, never closes it.
  ~Impl() { unwatch(); }

  void unwatch() {
    if (!watch.is_open()) return;
    error_code ignored;
    watch.cancel(ignored);
    (void)watch.release();
  }

  // Waits until the descriptor is ready for `what` (or the wait is
  // cancelled, or the stream closed); the reactor lets go of it afterwards.
  // The frame holds `self`: the stream may be closed meanwhile.
  static asio::awaitable<error_code> ready_for(std::shared_ptr<Impl> self,
                                               asio::posix::descriptor_base::wait_type what) {
    if (!self->fd) co_return asio::error::bad_descriptor;
    error_code ec;
    self->watch.assign(self->fd.get(), ec);
    if (ec) co_return ec;
    auto [waited] = co_await self->watch.async_wait(what, asio::as_tuple(asio::use_awaitable));
    self->unwatch();
    if (!waited && !self->fd) co_return asio::error::operation_aborted;
    co_return waited;
  }

  UniqueFd fd;
  // Written with send(), so that a peer gone away is an error, not SIGPIPE.
  bool socket = false;
  // Holds `fd` only while an operation waits on it.
  asio::posix::stream_descriptor watch;
};

AsyncStream::AsyncStream() = default;
AsyncStream::AsyncStream(const asio::any_io_executor& executor, UniqueFd fd) {
  if (!fd) return;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  impl_ = std::make_shared<Impl>(executor, std::move(fd));
}
AsyncStream::AsyncStream(AsyncStream&&) noexcept = default;
AsyncStream& AsyncStream::operator=(AsyncStream&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
AsyncStream::~AsyncStream() { close(); }

bool AsyncStream::is_open() const { return impl_ && impl_->fd.valid(); }
int AsyncStream::native() const { return impl_ ? impl_->fd.get() : -1; }

asio::awaitable<std::pair<error_code, std::size_t>> AsyncStream::read_some(char* data, std::size_t size) {
  // Kept alive by this frame: the stream may be closed while the read waits.
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (!impl || !impl->fd) co_return std::pair{error_code(asio::error::bad_descriptor), std::size_t{0}};
    const ssize_t n = ::read(impl->fd.get(), data, size);
    if (n >= 0) co_return std::pair{error_code{}, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::pair{system_error(errno), std::size_t{0}};
    auto waiting = Impl::ready_for(impl, asio::posix::descriptor_base::wait_read);
    if (const error_code ec = co_await std::move(waiting)) co_return std::pair{ec, std::size_t{0}};
  }
}

asio::awaitable<error_code> AsyncStream::write_all(std::string_view bytes) {
  std::shared_ptr<Impl> impl = impl_;
  while (!bytes.empty()) {
    if (!impl || !impl->fd) co_return asio::error::bad_descriptor;
    const ssize_t n = impl->socket ? ::send(impl->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                   : ::write(impl->fd.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) co_return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return system_error(errno);
    auto waiting = Impl::ready_for(impl, asio::posix::descriptor_base::wait_write);
    if (const error_code ec = co_await std::move(waiting)) co_return ec;
  }
  co_return error_code{};
}

asio::awaitable<error_code> AsyncStream::wait_readable() {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return asio::error::bad_descriptor;
  auto waiting = Impl::ready_for(impl, asio::posix::descriptor_base::wait_read);
  co_return co_await std::move(waiting);
}

asio::awaitable<error_code> AsyncStream::wait_writable() {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return asio::error::bad_descriptor;
  auto waiting = Impl::ready_for(impl, asio::posix::descriptor_base::wait_write);
  co_return co_await std::move(waiting);
}

void AsyncStream::close() {
  if (!impl_) return;
  // A wait still pending ends as cancelled; its frame holds the rest.
  impl_->unwatch();
  impl_->fd.reset();
  impl_.reset();
}

}  // namespace vesk::platform::fd
