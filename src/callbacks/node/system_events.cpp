/*
 * Turns one node-side event into one database write or one security event. The link, LACP and pool
 * handlers read their fields from the event's params, stop early when a needed one is missing or
 * unusable, and write over a connection of the Postgres pool; the first two let node_may_report
 * decide before they write. The OS and integrity handlers look their method up in a fixed table
 * and emit through the event's context. Nothing is handed back to the caller, so a failed write
 * shows only in the log.
 */
#include "callbacks/node/system_events.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "callbacks/shared/node_identity.hpp"
#include "core/integer.hpp"
#include "core/security/event_types.hpp"
#include "db/entities/network/link_status.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/node_security.hpp"
#include "core/security/emit.hpp"

namespace ndd::callbacks::node {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside";

// A missing key, a value that is not text and params that are no object all read as empty text, so
// a caller cannot tell them apart: an "iface" given as the number 3 comes out as "", not "3".
std::string text_param(const json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "nodeId" as a 64-bit integer (a JSON integer, or a text of sign and digits), kept as its low
// 32 bits: the node key of the network tables.
std::optional<std::int32_t> node_id_param(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("nodeId");
  if (it == params.end()) return std::nullopt;
  const auto wide = core::json_value_as_i64(*it);
  if (!wide) return std::nullopt;
  // The cut goes through unsigned types, so it wraps modulo 2^32 instead of failing: 4294967301
  // (2^32 + 5) becomes 5, and -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*wide)));
}

// Whether the node the event names may report it; the refusal or a failed check is logged.
boost::asio::awaitable<bool> node_may_report(const NsEvent& e, std::int32_t node_id) {
  auto checked = co_await check_node_by_id(e.ctx.postgres, node_id, e.user_id);
  // The result has two levels: an error when the check could not be carried out, else a verdict
  // that is false with its refusal text. The error must be tested first, since the verdict exists
  // only without one. Both levels answer false, so a check that breaks down stops the event just
  // as a refusal does.
  if (!checked) {
    NLOG_ERROR(kLogTarget, "{}: node check failed node_id={}: {}", e.method, node_id, checked.error().to_string());
    co_return false;
  }
  if (!*checked) {
    NLOG_WARN(kLogTarget, "{}: event refused node_id={} user_id={}: {}", e.method, node_id, e.user_id.value_or("-"),
              checked->refusal);
    co_return false;
  }
  co_return true;
}

// The security event of a node-side event: its details and remote address as the publishers'
// helper reads them from "params".
core::security::SecurityEvent node_security_event(core::security::SecurityEventType type, const char* result,
                                                  std::span<const std::string_view> keys, const json& params) {
  auto fields = publish::node_security_event_fields(keys, params);
  core::security::SecurityEvent event;
  event.event_type = type;
  event.result = result;
  event.details = std::move(fields.details);
  event.remote_ip = std::move(fields.remote_address);
  return event;
}

void emit(const NsEvent& e, core::security::SecurityEvent event) {
  core::security::emit_or_report(e.ctx.emit, std::move(event), kLogTarget);
}

// A table row: the method to match, the result to record and the params keys whose values go into
// the details. The integrity table leaves the keys empty, because its handler passes one shared
// list for all its rows.
struct SecurityRow {
  std::string_view method;
  const char* result;
  std::array<std::string_view, 2> keys;
};

}  // namespace

// The node id is read before the status is judged, so an event without one is logged even when its
// status would have been ignored. The status is judged before the node check, so an ignored status
// costs no check.
boost::asio::awaitable<void> apply_link_state_event(const NsEvent& e) {
  NLOG_DEBUG(kLogTarget, "devd-ifnet-event: {}", e.text);
  const json& params = e.params();
  const std::string iface = text_param(params, "iface");
  const std::string status = text_param(params, "status");
  const auto node_id = node_id_param(params);
  if (!node_id) {
    NLOG_ERROR(kLogTarget, "devd-ifnet-event: missing nodeId");
    co_return;
  }
  if (status != "active" && status != "no carrier") co_return;
  if (!co_await node_may_report(e, *node_id)) co_return;
  // The handler holds its own pool object in the coroutine frame, where it and the texts the
  // lambda captures by reference stay alive until the awaited write is done.
  db::PgPool pool = e.ctx.postgres;
  auto updated = co_await pool.with_connection([&](db::Tx& tx) {
    return db::entities::network::update_physical_port_status(tx, *node_id, iface, status);
  });
  if (!updated) NLOG_ERROR(kLogTarget, "physical link {} update error: {}", iface, updated.error().text());
}

// Unlike the link event, nothing is filtered by content here: whatever "flags" holds goes on to
// the update, empty text included. The row is addressed by node id, aggregation and member port
// together.
boost::asio::awaitable<void> apply_lacp_port_event(const NsEvent& e) {
  NLOG_DEBUG(kLogTarget, "devd-lacp-event: {}", e.text);
  const json& params = e.params();
  const std::string iface = text_param(params, "iface");
  const std::string port = text_param(params, "port");
  const std::string flags = text_param(params, "flags");
  const auto node_id = node_id_param(params);
  if (!node_id) {
    NLOG_ERROR(kLogTarget, "devd-lacp-event: missing nodeId");
    co_return;
  }
  if (!co_await node_may_report(e, *node_id)) co_return;
  db::PgPool pool = e.ctx.postgres;
  auto updated = co_await pool.with_connection([&](db::Tx& tx) {
    return db::entities::network::update_laggport_status(tx, *node_id, iface, port, flags);
  });
  if (!updated) NLOG_ERROR(kLogTarget, "lagg port {} update error: {}", iface, updated.error().text());
}

// Finds the row whose name equals the event's class exactly; its scrub field then chooses the
// statement and its value field the mark. For "sysevent.fs.zfs.resilver_paused" that is scrub
// false and value false, so set_pool_resilvering gets false. A missing, non-text or unlisted class
// ends the handler without a log line.
boost::asio::awaitable<void> apply_zfs_pool_event(const NsEvent& e) {
  // The classes of "^sysevent\.fs\.zfs\.(scrub|resilver)_(start|finish|paused|resume)$", each
  // with the mark it sets: true for a start or resume, false for a finish or pause.
  struct ClassRow {
    std::string_view name;
    bool scrub;
    bool value;
  };
  static constexpr std::array<ClassRow, 8> kClasses{{
      {"sysevent.fs.zfs.scrub_start", true, true},
      {"sysevent.fs.zfs.scrub_resume", true, true},
      {"sysevent.fs.zfs.scrub_finish", true, false},
      {"sysevent.fs.zfs.scrub_paused", true, false},
      {"sysevent.fs.zfs.resilver_start", false, true},
      {"sysevent.fs.zfs.resilver_resume", false, true},
      {"sysevent.fs.zfs.resilver_finish", false, false},
      {"sysevent.fs.zfs.resilver_paused", false, false},
  }};
  const json& params = e.params();
  if (!params.is_object()) co_return;
  auto cls = params.find("class");
  if (cls == params.end() || !cls->is_string()) co_return;
  // Points into the static table, so it stays valid across the awaited write below.
  const ClassRow* row = nullptr;
  for (const auto& c : kClasses)
    if (c.name == cls->get_ref<const std::string&>()) row = &c;
  if (!row) co_return;

  std::string guid_text;
  // The guid may come as text or as a JSON number. Text is taken without its quotes and a number
  // is written out as its digits, so "123" and 123 both reach parse_decimal as 123. A missing key
  // leaves the text empty, and that is parsed too.
  if (auto g = params.find("pool_guid"); g != params.end()) guid_text = g->is_string() ? g->get<std::string>() : g->dump();
  auto guid = db::entities::storage::parse_decimal(guid_text);
  if (!guid) {
    NLOG_ERROR(kLogTarget, "pool {} update error: {}", guid_text,
               fmt::format("Invalid pool_guid '{}': {}", guid_text, guid.error()));
    co_return;
  }
  db::PgPool pool = e.ctx.postgres;
  auto updated = co_await pool.with_connection([&](db::Tx& tx) {
    return row->scrub ? db::entities::storage::set_pool_scrubbing(tx, *guid, row->value)
                      : db::entities::storage::set_pool_resilvering(tx, *guid, row->value);
  });
  if (!updated) NLOG_ERROR(kLogTarget, "pool {} update error: {}", guid_text, updated.error().text());
}

// An event is recorded only when its method has both a security event type and a row here;
// otherwise the handler ends silently. "os.ssh_login_failure", for example, is recorded as
// "failure" with the keys "username" and "source_ip". The method names in the table are distinct,
// so at most one event is emitted although the loop runs on.
boost::asio::awaitable<void> record_os_event(const NsEvent& e) {
  static const SecurityRow kRows[] = {
      {"os.boot", "success", {"reason", "boot_time"}},
      {"os.shutdown", "success", {"reason", "boot_time"}},
      {"os.shutdown_unclean", "failure", {"reason", "boot_time"}},
      {"os.kernel_panic", "failure", {"panic_reason", "kernel_version"}},
      {"os.sysctl_changed", "success", {"name", "actor"}},
      {"os.ssh_login_success", "success", {"username", "source_ip"}},
      {"os.ssh_login_failure", "failure", {"username", "source_ip"}},
      {"os.user_local_created", "success", {"username", "actor"}},
      {"os.user_local_deleted", "success", {"username", "actor"}},
  };
  const auto type = core::security::security_event_type_from_code(e.method);
  for (const auto& row : kRows)
    if (type && row.method == e.method) emit(e, node_security_event(*type, row.result, row.keys, e.params()));
  co_return;
}

// Works as record_os_event does, except that the row supplies only the result.
boost::asio::awaitable<void> record_integrity_event(const NsEvent& e) {
  static const SecurityRow kRows[] = {
      {"integrity.check_passed", "success", {}},
      {"integrity.file_violation", "failure", {}},
      {"integrity.config_violation", "failure", {}},
      {"integrity.manifest_invalid", "failure", {}},
      {"integrity.vm_config_violation", "failure", {}},
  };
  // One key list serves all five methods. It is static, so the span handed to node_security_event
  // refers to storage that outlives the call.
  static constexpr std::array<std::string_view, 4> kKeys = {"checksum_algorithm", "file_path", "broken_at_id",
                                                            "details"};
  const auto type = core::security::security_event_type_from_code(e.method);
  for (const auto& row : kRows)
    if (type && row.method == e.method)
      emit(e, node_security_event(*type, row.result, kKeys, e.params()));
  co_return;
}

}  // namespace ndd::callbacks::node
