// Pipelined PostgreSQL connections driven on the event loop: libpq's asynchronous interface on
// each connection's socket, so no thread waits for the database and no request waits for a
// pooled thread. A call sends its statements together, each standing alone (no transaction
// around them), and gets each one's rows or error in one round trip; calls from many requests
// share a connection, one after the other in its pipeline, so the number of connections does not
// bound the calls in flight. For the road's few statements; transactions stay on PgPool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::core::runtime {
class BlockingPool;
}

namespace ndd::db {

// One statement of a call: its text (prepared once per connection; it must outlive the call) and
// its parameters.
struct PipeStatement {
  std::string_view sql;
  std::vector<Param> params = {};
};

struct PgPipelineSettings {
  std::string url;  // postgres:// URI or key=value connection string
  std::size_t connections = 4;
  // Longest wait for a connection to be opened.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // How long a call whose statement was cancelled on the server waits for that statement's end
  // before its connection is given up (and every call on it fails as lost).
  std::chrono::milliseconds cancel_grace = std::chrono::seconds(5);
};

class PgPipeline {
 public:
  struct State;

  // Connections are opened on first use, on strands of `executor`; a cancel request (which
  // blocks) runs on `cancels`.
  PgPipeline(boost::asio::any_io_executor executor, PgPipelineSettings settings,
             std::shared_ptr<core::runtime::BlockingPool> cancels);

  // Runs `statements` together on one connection: each one's rows, or its error; a statement
  // after a failed one is not run and fails as aborted. A connection that cannot be opened or is
  // lost fails every statement of the calls on it that had no answer yet (is_unavailable), and
  // only those. When `deadline` passes, or the caller is cancelled, while a statement of the call
  // runs, that statement is cancelled on the server (SQLSTATE 57014), and the call returns once
  // the server answered (or its connection was given up).
  boost::asio::awaitable<std::vector<Result<Rows, DbError>>> run(
      std::vector<PipeStatement> statements,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

  struct Stats {
    std::size_t open = 0;       // connections open
    std::size_t in_flight = 0;  // calls sent and not yet answered, on every connection
  };
  Stats stats() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ndd::db
