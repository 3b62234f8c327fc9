// Start-up step: the operator's cluster options, read once and fixed for the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

boost::asio::awaitable<Result<void, error::DispatcherError>> init_cluster_options(db::PgPool pool);

}  // namespace ndd::init
