// Pipelined PostgreSQL connections driven on the event loop: libpq's asynchronous interface on
// each connection's socket, so no thread waits for the database and no request waits for a
// pooled thread. A call sends its statements together and gets each one's rows or error in one
// round trip; calls from many requests
// share a connection, one after the other in its pipeline, so the number of connections does not
// bound the calls in flight. For the road's few statements; transactions stay on PgPool.
//
// A call is sent from the thread that makes it, onto the connection of that thread (or the least
// busy one, when its own is far busier), and its answer resumes the caller straight on the
// caller's executor: no hop to a strand of the driver's. Each connection's socket is read by one
// task of the task group given, so a stop of that group drains them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::core::runtime {
class BlockingPool;
class TaskGroup;
}  // namespace ndd::core::runtime

namespace ndd::db {

// One statement of a call: its text (prepared once per connection; it must outlive the call) and
// its parameters. The statements of a call run as one implicit transaction, unless one is to
// stand alone: it is then committed before the statements after it run, whatever they meet, and
// a failure of its own holds none of them back.
struct PipeStatement {
  std::string_view sql;
  std::vector<Param> params = {};
  bool stands_alone = false;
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

  // Connections are opened on first use; each open one's socket is read by a task of `tasks`
  // (none is opened once that group is closed); a cancel request (which blocks) runs on
  // `cancels`.
  PgPipeline(std::shared_ptr<core::runtime::TaskGroup> tasks, PgPipelineSettings settings,
             std::shared_ptr<core::runtime::BlockingPool> cancels);
  // Closes the connections: their calls in flight fail as lost and their reading tasks end.
  ~PgPipeline();
  PgPipeline(PgPipeline&&) noexcept;
  PgPipeline(const PgPipeline&) = delete;
  PgPipeline& operator=(const PgPipeline&) = delete;

  // Runs `statements` together on one connection: each one's rows, or its error; a statement
  // after a failed one (up to the next that stands alone) is not run and fails as aborted. A connection that cannot be opened or is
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
