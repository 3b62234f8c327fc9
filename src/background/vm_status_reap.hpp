// VMs stuck in a transient status (starting, stopping, creating, ...) whose agent never reported
// the outcome: past the status's deadline they are moved to its failed status, so the operator
// sees the failure and can act. Every instance may reap; the compare-and-set makes a second
// attempt a no-op.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::background {

struct TransientStatusRule {
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int64_t deadline_secs = 0;
  // Only while the VM's creation is unconfirmed (no root dataset).
  bool unconfirmed_create_only = false;
};

inline constexpr std::array<TransientStatusRule, 8> kTransientStatusRules = {{
    {2, 4, 900, false},
    {5, 6, 1800, false},
    {7, 16, 3600, true},
    {8, 17, 3600, false},
    {12, 13, 1800, false},
    {14, 15, 1800, false},
    {18, 19, 21600, false},
    {100, 101, 21600, false},
}};

// The VMs one pass reads at most, oldest first; the rest waits for the next pass.
inline constexpr std::int64_t kTransientStatusBatch = 500;

struct ReapDeps {
  // The main pool; an error when there is none.
  std::function<Result<db::PgPool, error::DispatcherError>()> postgres;
  // Whole Unix seconds now.
  std::function<std::int64_t()> unix_now;
};

// One pass: each VM whose transient status outlived its deadline moves to the failed status.
boost::asio::awaitable<void> reap_transient_statuses(const ReapDeps& deps);

}  // namespace ndd::background
