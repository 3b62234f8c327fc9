/*
 * Drives one coroutine on a fresh io_context, blocks until that context runs out of work, then
 * rethrows what the coroutine threw.
 */
#include "support/run.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace nivaro_test::detail {

void run_to_end(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace nivaro_test::detail
