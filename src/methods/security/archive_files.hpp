// What the two archive methods share: the archive directory as set, and running the file work
// on the file pool.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/pool.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::methods::security {

// The archive directory: "security_log_archive_path" as stored, else the default; SecurityLog
// DbError with the database text when the settings cannot be read.
boost::asio::awaitable<Result<std::string, error::DispatcherError>> archive_directory(frame::RequestDb pool);

// fn() on the file pool (a pool of its own for a context that has none).
template <class F>
auto on_file_pool(std::shared_ptr<core::runtime::BlockingPool> files, F fn) {
  auto pool = files ? std::move(files) : core::runtime::make_blocking_pool(1);
  return [](std::shared_ptr<core::runtime::BlockingPool> pool, F fn) -> boost::asio::awaitable<decltype(fn())> {
    co_return co_await core::runtime::run_blocking(*pool, std::move(fn));
  }(std::move(pool), std::move(fn));
}

}  // namespace ndd::methods::security
