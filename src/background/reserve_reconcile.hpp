// Storage and volume reservations a request made but no controller reply ever confirmed or
// removed: once older than the asynchronous time-out, and once their request (when recorded)
// has an outcome, they are released so the tenant's quota is free again.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::background {

// The reservations of each kind one pass releases at most.
inline constexpr std::int64_t kReservationBatch = 100;

struct ReserveReconcileDeps {
  // The main pool; an error when there is none.
  std::function<Result<db::PgPool, error::DispatcherError>()> postgres;
  // ASYNC_REQUEST_TIMEOUT_SECS as the pass reads it (async_timeout_settings).
  std::int64_t ttl_secs = 21600;
};

// One pass over the storage reservations, then over the volume reservations.
boost::asio::awaitable<void> reconcile_stuck_reservations(const ReserveReconcileDeps& deps);

}  // namespace ndd::background
