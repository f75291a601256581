/*
 * Reads a captured exception by rethrowing it and catching by type, as an exception_ptr cannot be
 * inspected directly.
 */
#include "base/runtime/exceptions.h"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::runtime {

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const boost::asio::multiple_exceptions& e) {
    // Only the first exception decides, recursively for nested groups: operation_aborted then eof
    // counts as a cancellation, eof then operation_aborted does not.
    return e.first_exception() && is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

std::optional<std::string> exception_text(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Copied, since what() points to text that may go with the exception.
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::runtime
