#pragma once

#include <boost/asio/io_context.hpp>

namespace vesk::runtime {

// Runs every ready handler; restarts first because an io_context that ran
// out of work stays stopped.
inline void pump(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace vesk::runtime
