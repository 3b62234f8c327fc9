/*
 * Takes a disk event from a node agent, finds the inventoried disk it speaks of, and updates that
 * disk's role, online mark or health. The handlers share one order: read the required texts,
 * identify the reporting node, look the disk up, check that it belongs to that node, translate the
 * literal to a dictionary id, and only then update by model and serial. Each database step borrows
 * its own connection, so an earlier update stays when a later one fails. The replace and status
 * handlers go on to emit a security event whatever their projection came to, unless the reporter
 * was refused.
 */
#include "callbacks/node/handlers/disk_events.hpp"

#include <optional>
#include <string>
#include <utility>

#include "callbacks/shared/node_identity.hpp"
#include "core/security/security_event.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "core/security/emit.hpp"

namespace ndd::callbacks::node::handlers {

namespace {

using nlohmann::json;
namespace storage = db::entities::storage;
constexpr std::string_view kLogTarget = kDiskEventsLogTarget;
constexpr std::string_view kNoPool = "Database error: PostgreSQL pool not initialized";
constexpr std::string_view kDiskIdPrefix = "/dev/diskid/DISK-";

std::optional<std::string> text(const json& params, std::string_view key) {
  // A value of another JSON type counts as absent, so a numeric "serial" makes the payload
  // incomplete just as a missing one does.
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void emit(const NsEvent& e, core::security::SecurityEvent event) {
  core::security::emit_or_report(e.ctx.emit, std::move(event), kLogTarget);
}

// Whose disks an event may change: the node whose agent the broker says published it, or any
// node when the message names no user.
struct Reporter {
  // The default state means "not refused, no node known", which lets the event touch a disk on any
  // node; a refusal must therefore be marked by this flag, not by an empty node.
  bool refused = false;
  std::optional<std::int32_t> node;

  // Whether the disk of `node_id` is the reporter's to tell about; WARN when it is not.
  bool owns(const NsEvent& e, std::int32_t node_id, std::string_view serial) const {
    // With node 3 reporting, a disk on node 3 passes and one on node 4 is refused; with no node
    // set, both pass.
    if (!node || *node == node_id) return true;
    NLOG_WARN(kLogTarget, "{} {}: disk (serial={}) is on node {}, not on the reporting node {}, left untouched",
              e.method, e.id, serial, node_id, *node);
    return false;
  }
};

boost::asio::awaitable<Reporter> reporter_of(const NsEvent& e) {
  // Without a user_id there is nothing to check, and the default Reporter places no limit on the
  // node.
  if (!e.user_id) co_return Reporter{};
  auto checked = co_await check_node_by_hostname(e.ctx.postgres, *e.user_id, e.user_id);
  // Both a failed check and a completed check that found no acceptable node end in refusal, so a
  // database error never widens what the event may change. The log takes its reason from whichever
  // of the two happened.
  if (!checked || !*checked) {
    NLOG_WARN(kLogTarget, "{} {}: event refused user_id={}: {}", e.method, e.id, *e.user_id,
              checked ? checked->refusal : checked.error().to_string());
    co_return Reporter{.refused = true};
  }
  co_return Reporter{.node = checked->node->id};
}

}  // namespace

boost::asio::awaitable<void> apply_disk_create_event(const NsEvent& e) {
  const json& params = e.params();
  const std::string_view id = e.id;
  db::PgPool pool = e.ctx.postgres;
  const auto model = text(params, "model");
  const auto serial = text(params, "serial");
  const auto used = text(params, "used");
  // All three fields are required before any query runs; "diskid" is optional and matters only to
  // the online step at the end.
  if (!model || !serial || !used) {
    NLOG_WARN(kLogTarget, "disk-create-event {}: payload without model/serial/used, projection skipped", id);
    co_return;
  }
  const auto diskid = text(params, "diskid");
  if (!pool.is_open()) {
    NLOG_ERROR(kLogTarget, "disk-create-event {}: no postgres pool: {}", id, kNoPool);
    co_return;
  }
  const Reporter reporter = co_await reporter_of(e);
  if (reporter.refused) co_return;
  // The serial alone finds the row; the updates below then use the row's own model and serial as
  // the key, not the payload's.
  auto disk = co_await pool.with_connection([&](db::Tx& tx) { return storage::fetch_disk_identity_by_serial(tx, *serial); });
  if (!disk) {
    NLOG_ERROR(kLogTarget, "disk-create-event {}: fetch_disk_identity_by_serial error: {}", id, disk.error().text());
    co_return;
  }
  // An empty lookup is an ordinary case, since the event can arrive before the inventory has made
  // the row; that is why it is logged at DEBUG and not as an error.
  if (!*disk) {
    NLOG_DEBUG(kLogTarget, "disk-create-event {}: disk (serial={}) not inventoried, role/online deferred to inventory", id,
               *serial);
    co_return;
  }
  const auto& row = **disk;
  // Ownership can be judged only now, because the node id comes from the row that was just
  // fetched.
  if (!reporter.owns(e, row.node_id, row.serial)) co_return;
  auto role = co_await pool.with_connection([&](db::Tx& tx) { return storage::resolve_lifecycle_id(tx, *used); });
  // None of the role outcomes returns: a failed lookup, an unknown literal or a failed update
  // still lets the online step below run.
  if (!role) {
    NLOG_ERROR(kLogTarget, "disk-create-event {}: resolve_lifecycle_id error: {}", id, role.error().text());
  } else if (!*role) {
    NLOG_WARN(kLogTarget, "disk-create-event {}: unknown disk role literal '{}', role left untouched", id, *used);
  } else {
    // The spare mark is written together with the role, so a disk moving from spare to another
    // role loses the mark in the same update.
    const bool spare = *used == storage::kDiskRoleSpare;
    auto updated = co_await pool.with_connection(
        [&](db::Tx& tx) { return storage::update_disk_role(tx, **role, spare, row.model, row.serial); });
    if (!updated)
      NLOG_ERROR(kLogTarget, "disk-create-event {}: update_disk_role error: {}", id, updated.error().text());
    else
      NLOG_DEBUG(kLogTarget, "disk-create-event {}: role projected for ({}/{}), {} row(s)", id, row.model, row.serial,
                 *updated);
  }
  // Without a diskid the online mark stays as it was, and the event has changed at most the role.
  if (!diskid) co_return;
  auto online = co_await pool.with_connection(
      [&](db::Tx& tx) { return storage::update_disk_online_by_key(tx, *diskid, row.model, row.serial); });
  if (!online)
    NLOG_ERROR(kLogTarget, "disk-create-event {}: update_disk_online_by_key error: {}", id, online.error().text());
  else
    NLOG_DEBUG(kLogTarget, "disk-create-event {}: online projected for ({}/{}), {} row(s)", id, row.model, row.serial,
               *online);
}

namespace {

// Whether the replacement disk's row took the pool role.
boost::asio::awaitable<bool> project_replacement(const NsEvent& e, const Reporter& reporter,
                                                 const std::string& pool_name, const std::string& device,
                                                 const std::string& new_device,
                                                 const std::optional<std::string>& message, const std::string& status) {
  const std::string_view id = e.id;
  db::PgPool pool = e.ctx.postgres;
  // Any status other than the exact text "success" is a failed replacement: it is logged with the
  // agent's message, or "-" when there is none, and no role changes.
  if (status != "success") {
    NLOG_WARN(kLogTarget, "disk-replace-event {}: auto-replace FAILED for pool '{}' device '{}' (new-device '{}'): {}", id,
              pool_name, device, new_device, message.value_or("-"));
    co_return false;
  }
  // The size test turns away the bare prefix, which would otherwise give an empty serial to search
  // for.
  if (!new_device.starts_with(kDiskIdPrefix) || new_device.size() == kDiskIdPrefix.size()) {
    NLOG_WARN(kLogTarget, "disk-replace-event {}: new-device '{}' is not a diskid path, role projection skipped", id,
              new_device);
    co_return false;
  }
  // "/dev/diskid/DISK-ABC123" leaves "ABC123", the serial used for the lookup below.
  const std::string ctl_serial = new_device.substr(kDiskIdPrefix.size());
  if (!pool.is_open()) {
    NLOG_ERROR(kLogTarget, "disk-replace-event {}: no postgres pool: {}", id, kNoPool);
    co_return false;
  }
  // The search is not limited to one node, so the row found may belong to another node than the
  // reporter; the ownership check below depends on this result.
  auto disk = co_await pool.with_connection(
      [&](db::Tx& tx) { return storage::fetch_disk_identity_by_ctl_serial_global(tx, ctl_serial); });
  if (!disk) {
    NLOG_ERROR(kLogTarget, "disk-replace-event {}: fetch_disk_identity_by_ctl_serial_global error: {}", id,
               disk.error().text());
    co_return false;
  }
  if (!*disk) {
    NLOG_DEBUG(kLogTarget, "disk-replace-event {}: new device ctl_serial '{}' not inventoried, role no-op", id, ctl_serial);
    co_return false;
  }
  if (!reporter.owns(e, (*disk)->node_id, (*disk)->serial)) co_return false;
  // The role is a fixed one here, unlike in the create event, where the payload names it.
  auto role = co_await pool.with_connection(
      [&](db::Tx& tx) { return storage::resolve_lifecycle_id(tx, storage::kDiskRoleZfsPool); });
  if (!role) {
    NLOG_ERROR(kLogTarget, "disk-replace-event {}: resolve_lifecycle_id error: {}", id, role.error().text());
    co_return false;
  }
  if (!*role) {
    // Without a dictionary id there is nothing to write, so the disk keeps its present role.
    NLOG_WARN(kLogTarget, "disk-replace-event {}: role '{}' missing in dictionary, role left untouched", id,
              storage::kDiskRoleZfsPool);
    co_return false;
  }
  const auto& row = **disk;
  // The false clears the spare mark: a disk that has taken a member's place in a pool is no longer
  // a spare.
  auto updated = co_await pool.with_connection(
      [&](db::Tx& tx) { return storage::update_disk_role(tx, **role, false, row.model, row.serial); });
  if (!updated) {
    NLOG_ERROR(kLogTarget, "disk-replace-event {}: update_disk_role error: {}", id, updated.error().text());
    co_return false;
  }
  // The lookup and the update are separate calls, so the row can be gone by now; zero rows must
  // not be reported as a resolved replacement.
  if (*updated == 0) {
    NLOG_DEBUG(kLogTarget, "disk-replace-event {}: disk ({}/{}) not inventoried, role no-op", id, row.model, row.serial);
    co_return false;
  }
  NLOG_INFO(kLogTarget, "disk-replace-event {}: new device ({}/{}) projected {}, {} row(s)", id, row.model, row.serial,
            storage::kDiskRoleZfsPool, *updated);
  // Only this path returns true, and the caller puts the result in the security event as
  // "resolved".
  co_return true;
}

// The health step of a device_status event; the security event follows whatever happens here.
boost::asio::awaitable<void> project_health(const NsEvent& e, const Reporter& reporter,
                                            const std::optional<std::string>& serial, const std::string& health) {
  const std::string_view id = e.id;
  db::PgPool pool = e.ctx.postgres;
  // An empty serial is treated like a missing one, so it is never used as a search key.
  if (!serial || serial->empty()) {
    NLOG_WARN(kLogTarget, "device_status {}: no serial_number, identity unresolved (health no-op)", id);
    co_return;
  }
  if (!pool.is_open()) {
    NLOG_ERROR(kLogTarget, "device_status {}: no postgres pool: {}", id, kNoPool);
    co_return;
  }
  auto disk = co_await pool.with_connection(
      [&](db::Tx& tx) { return storage::fetch_disk_identity_by_ctl_serial_global(tx, *serial); });
  if (!disk) {
    NLOG_ERROR(kLogTarget, "device_status {}: fetch_disk_identity_by_ctl_serial_global error: {}", id, disk.error().text());
    co_return;
  }
  if (!*disk) {
    NLOG_DEBUG(kLogTarget, "device_status {}: ctl_serial '{}' not inventoried/online, health no-op", id, *serial);
    co_return;
  }
  // Returning here ends only the health step; the caller still emits its security event.
  if (!reporter.owns(e, (*disk)->node_id, (*disk)->serial)) co_return;
  // The agent's health text is looked up as it stands, and an unknown literal leaves the stored
  // status alone instead of replacing it with a default.
  auto status = co_await pool.with_connection([&](db::Tx& tx) { return storage::resolve_status_id(tx, health); });
  if (!status) {
    NLOG_ERROR(kLogTarget, "device_status {}: resolve_status_id error: {}", id, status.error().text());
    co_return;
  }
  if (!*status) {
    NLOG_WARN(kLogTarget, "device_status {}: unknown health literal '{}', health left untouched", id, health);
    co_return;
  }
  const auto& row = **disk;
  auto updated = co_await pool.with_connection(
      [&](db::Tx& tx) { return storage::update_disk_status_by_key(tx, **status, row.model, row.serial); });
  if (!updated) {
    NLOG_ERROR(kLogTarget, "device_status {}: update_disk_status_by_key error: {}", id, updated.error().text());
    co_return;
  }
  // Zero rows means the disk found above no longer matches its model and serial, so no projection
  // is claimed in the log.
  if (*updated == 0) {
    NLOG_DEBUG(kLogTarget, "device_status {}: disk ({}/{}) not inventoried, health no-op", id, row.model, row.serial);
    co_return;
  }
  NLOG_INFO(kLogTarget, "device_status {}: health projected for ({}/{}) → '{}', {} row(s)", id, row.model, row.serial,
            health, *updated);
}

}  // namespace

boost::asio::awaitable<void> apply_disk_replace_event(const NsEvent& e) {
  const json& params = e.params();
  const std::string_view id = e.id;
  const auto pool_name = text(params, "pool");
  const auto device = text(params, "device");
  const auto status = text(params, "status");
  const auto new_device = text(params, "new-device");
  // The four fields are needed by the security event as well as by the projection, so an
  // incomplete payload ends without either.
  if (!pool_name || !device || !status || !new_device) {
    NLOG_WARN(kLogTarget, "disk-replace-event {}: payload without pool/device/status/new-device, projection skipped", id);
    co_return;
  }
  const auto message = text(params, "message");
  const Reporter reporter = co_await reporter_of(e);
  // This return must stay ahead of both the projection and the event, so that a refused reporter
  // leaves no trace except the warning.
  if (reporter.refused) co_return;
  const bool resolved = co_await project_replacement(e, reporter, *pool_name, *device, *new_device, message, *status);

  core::security::SecurityEvent event;
  event.event_type = core::security::SecurityEventType::DiskAutoReplaced;
  // The result follows the agent's status and not the projection: a successful replacement of a
  // disk that is not inventoried is "success" with "resolved" false.
  event.result = *status == "success" ? "success" : "failure";
  event.object_type = "disk";
  event.object_id = *new_device;
  json details{{"new_device", *new_device}, {"pool", *pool_name}, {"device", *device}, {"resolved", resolved}};
  // The message is added only when the agent sent one, so the details never hold a null in its
  // place.
  if (message) details["message"] = *message;
  event.details = std::move(details);
  emit(e, std::move(event));
}

boost::asio::awaitable<void> apply_device_status(const NsEvent& e) {
  const json& params = e.params();
  const std::string_view id = e.id;
  const auto pool_name = text(params, "pool");
  const auto device = text(params, "device");
  const auto health = text(params, "health");
  const auto path = text(params, "path");
  // "path" is required although only the debug line below uses it; the serial may be missing, and
  // then only the health step is skipped.
  if (!pool_name || !device || !health || !path) {
    NLOG_WARN(kLogTarget, "device_status {}: payload without pool/device/health/path, projection skipped", id);
    co_return;
  }
  const auto serial = text(params, "serial_number");
  NLOG_DEBUG(kLogTarget, "device_status {}: pool='{}' device='{}' health='{}' path='{}' serial_number={}", id, *pool_name,
             *device, *health, *path, serial.value_or("-"));
  const Reporter reporter = co_await reporter_of(e);
  if (reporter.refused) co_return;
  // The step returns nothing because its outcome does not alter the event built below.
  co_await project_health(e, reporter, serial, *health);

  core::security::SecurityEvent event;
  event.event_type = core::security::SecurityEventType::DiskDegraded;
  // The type and result are the same for every health text; the text itself travels in the
  // details.
  event.result = "failure";
  event.object_type = "disk";
  event.object_id = *device;
  json details{{"pool", *pool_name}, {"device", *device}, {"health", *health}};
  if (serial) details["serial_number"] = *serial;
  event.details = std::move(details);
  emit(e, std::move(event));
}

}  // namespace ndd::callbacks::node::handlers
