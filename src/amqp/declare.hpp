// Declaring the AMQP topology on the broker: at start-up and before every start of the core's
// consumers. Safe to repeat; the first failure ends a run and is returned, never logged here.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "core/types/cluster_options.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "amqp/topology.hpp"

namespace ndd::amqp {

// The ids of the edge routers as canonical UUID texts, in the order the database returns them.
// A row whose id is not a UUID fails the whole read.
boost::asio::awaitable<Result<std::vector<std::string>, db::DbError>> fetch_edge_ids(db::PgPool pool);

// Declares every operation of the catalogue, host by host, each channel taken from the pool of
// the host's key. Within a host the operations follow in order, except that adjacent units (a
// numbered queue and its binding, see Operation::unit) are declared concurrently on up to eight
// channels of the host's pool; every declaration still waits for the broker's confirmation.
// Errors are AmqpError with the failed operation's text; of several failed units, the first in
// order. Units that were under way when one failed may still have been declared.
boost::asio::awaitable<Result<void, error::DispatcherError>> declare_topology(const AmqpTopology& topology);

// Reads the edge router ids, builds the catalogue and declares it. A failed read fails the run
// before anything is declared, so no queue is ever named after a guessed id.
boost::asio::awaitable<Result<void, error::DispatcherError>> declare_amqp_topology(
    const config::Config& cfg, const core::types::ClusterOptions& options, db::PgPool pool);

}  // namespace ndd::amqp
