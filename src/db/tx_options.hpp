// How far one PgPool call may go: its time limits, its isolation level and whether a conflict
// with a concurrent transaction runs it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ndd::db {

enum class Isolation { ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  // Set with SET LOCAL at the start of this transaction only; a value below 1ms counts as 1ms
  // (PostgreSQL would read 0 as "no limit"). Unset: the server's setting. A statement that runs
  // too long fails with 57014, a lock not granted in time with 55P03.
  std::optional<std::chrono::milliseconds> statement_timeout;
  std::optional<std::chrono::milliseconds> lock_timeout;

  // The whole call ends by then: waiting for a connection, every attempt and the pauses between
  // them. A statement still running is cancelled on the server and the transaction rolls back;
  // the call returns "PostgreSQL transaction passed its deadline and was rolled back".
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // How many times the whole body runs again, each time in a fresh transaction after a short
  // randomised pause, when the attempt failed with a serialization failure (40001) or a
  // deadlock (40P01). The body must then be safe to run again: whatever it did outside the
  // database, or to state it shares with the caller, happens once per attempt.
  std::uint32_t retries = 0;

  // Set at BEGIN, so a body must not issue SET TRANSACTION ISOLATION LEVEL itself when any
  // other option is set (the options' SET LOCAL is the transaction's first query).
  Isolation isolation = Isolation::ReadCommitted;
};

}  // namespace ndd::db
