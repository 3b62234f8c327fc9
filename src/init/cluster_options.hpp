// Start-up step: the operator's cluster options, read once and fixed for the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/types/cluster_options.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

// Loads the options, fills their process-wide slot ("ClusterOptions already set" on a second
// fill) and returns them for the services context.
boost::asio::awaitable<Result<core::types::ClusterOptions, error::DispatcherError>> init_cluster_options(
    db::PgPool pool);

}  // namespace ndd::init
