/*
 * Frees reservations left behind in the database: storage of VDCs, volumes, pending initiator and
 * auth groups, and pending LUN mappings, in that order. The first two kinds go by age: one
 * transaction lists a limited batch of ids older than the time-to-live, then each id is released
 * in a transaction of its own. The last two go by the state of the request, so no age or batch
 * limit is passed. Outcomes are only logged; the caller gets no result.
 */
#include "background/reserve_reconcile.hpp"

#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace {

namespace target = db::entities::target;
using ::nivaro_observability::Level;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::reserve_reconcile";

}  // namespace

boost::asio::awaitable<void> reconcile_stuck_reservations(const ReserveReconcileDeps& deps) {
  // Asked for once per pass and used for every transaction below. Without a pool nothing has been
  // touched, and the next tick can try again.
  auto pool = deps.postgres();
  if (!pool) {
    NLOG_ERROR(kLogTarget, "RESERVE_RECONCILE: postgres pool unavailable, skipping tick");
    co_return;
  }
  // One value for listing and releasing, so both judge age by the same limit.
  const double ttl = static_cast<double>(deps.ttl_secs);

  auto vdcs = co_await pool->tx(
      [&](db::Tx& tx) { return target::list_stale_storage_reservations(tx, ttl, kReservationBatch); });
  if (!vdcs) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", vdcs.error().text()}}),
              "RESERVE_RECONCILE: failed to list stuck storage reservations");
  } else {
    // A full batch is taken as a sign that more may be waiting. With a batch of 100, exactly 100
    // stale reservations give the warning too, though none is left over.
    if (static_cast<std::int64_t>(vdcs->size()) == kReservationBatch)
      NLOG_WARN(kLogTarget,
                "RESERVE_RECONCILE: storage reservation batch truncated at 100, remaining candidates will be handled "
                "on the next tick");
    for (const std::int32_t vdc : *vdcs) {
      // The time-to-live is passed again because the reservation may have been confirmed since it
      // was listed. Say 7 and 9 were listed and 9 was confirmed meanwhile: 7 gives a count above
      // zero and a warning, 9 gives 0 and a debug line. With a transaction for each id, a failure
      // on one does not undo or stop the others.
      auto released =
          co_await pool->tx([&](db::Tx& tx) { return target::release_stale_storage_reservation(tx, vdc, ttl); });
      if (!released) {
        NLOG_WITH(Level::Error, kLogTarget, ({{"vdc", std::int64_t{vdc}}, {"error", released.error().text()}}),
                  "RESERVE_RECONCILE: failed to release storage reservation");
      } else if (*released > 0) {
        NLOG_WITH(Level::Warn, kLogTarget, ({{"vdc", std::int64_t{vdc}}, {"ttl_secs", ttl}}),
                  "RESERVE_RECONCILE: stuck reservation released (vdc storage)");
      } else {
        NLOG_WITH(Level::Debug, kLogTarget, ({{"vdc", std::int64_t{vdc}}}),
                  "RESERVE_RECONCILE: storage reservation confirmed in a race, left as is");
      }
    }
  }

  // The same two steps for volumes, with a batch of their own: a full storage batch takes no
  // places away from them.
  auto volumes = co_await pool->tx(
      [&](db::Tx& tx) { return target::list_stale_volume_reservations(tx, ttl, kReservationBatch); });
  if (!volumes) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", volumes.error().text()}}),
              "RESERVE_RECONCILE: failed to list stuck volume reservations");
    co_return;
  }
  if (static_cast<std::int64_t>(volumes->size()) == kReservationBatch)
    NLOG_WARN(kLogTarget,
              "RESERVE_RECONCILE: volume reservation batch truncated at 100, remaining candidates will be handled on "
              "the next tick");
  for (const std::int32_t id : *volumes) {
    // Here too the count tells a real release from a lost race, so a zero must not be treated as
    // an error.
    auto released =
        co_await pool->tx([&](db::Tx& tx) { return target::release_stale_volume_reservation(tx, id, ttl); });
    if (!released) {
      NLOG_WITH(Level::Error, kLogTarget, ({{"volume_id", std::int64_t{id}}, {"error", released.error().text()}}),
                "RESERVE_RECONCILE: failed to release volume reservation");
    } else if (*released > 0) {
      NLOG_WITH(Level::Warn, kLogTarget, ({{"volume_id", std::int64_t{id}}, {"ttl_secs", ttl}}),
                "RESERVE_RECONCILE: stuck reservation released (volume)");
    } else {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"volume_id", std::int64_t{id}}}),
                "RESERVE_RECONCILE: volume reservation confirmed in a race, left as is");
    }
  }

  // Initiator and auth groups reserved for a create whose request has ended without the
  // controller's reply (its time-out, a cancellation): the reserved names are freed.
  auto groups = co_await pool->tx([&](db::Tx& tx) -> Result<std::uint64_t, db::DbError> {
    // Both kinds share one transaction and one result. The sum is returned only when both calls
    // succeeded: 2 initiator groups and 1 auth group are logged as a count of 3, without saying
    // which kind they were.
    auto initiator = target::release_stale_pending_initiator_groups(tx);
    if (!initiator) return unexpected(std::move(initiator.error()));
    auto auth = target::release_stale_pending_auth_groups(tx);
    if (!auth) return unexpected(std::move(auth.error()));
    return *initiator + *auth;
  });
  if (!groups) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", groups.error().text()}}),
              "RESERVE_RECONCILE: failed to release pending iSCSI groups");
  } else if (*groups > 0) {
    NLOG_WITH(Level::Warn, kLogTarget, ({{"count", static_cast<std::int64_t>(*groups)}}),
              "RESERVE_RECONCILE: pending iSCSI groups of ended requests released");
  }

  // LUN mappings reserved by a volume map whose request ended before it confirmed them (a stop of
  // the service; a map that fails takes its own back): the volume can be mapped again.
  auto mappings = co_await pool->tx([](db::Tx& tx) { return target::release_stale_pending_lun_mappings(tx); });
  // Three outcomes, as for the groups: an error is logged, a count above zero is a warning, and
  // zero is silent, so a tick with nothing to free adds no line here.
  if (!mappings) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", mappings.error().text()}}),
              "RESERVE_RECONCILE: failed to release pending LUN mappings");
  } else if (*mappings > 0) {
    NLOG_WITH(Level::Warn, kLogTarget, ({{"count", static_cast<std::int64_t>(*mappings)}}),
              "RESERVE_RECONCILE: pending LUN mappings of ended requests released");
  }
}

}  // namespace ndd::background
