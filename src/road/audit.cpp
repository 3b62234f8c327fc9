/*
 * Turns a finished or refused request into a security event and hands it to a sink. For a finished
 * request, audit_request looks up the method and outcome in a table, has the event built from the
 * params and the caller's identity, awaits the enrichment, which needs the database pool, and then
 * emits it. audit_refusal does the same for two kinds of refusal, choosing the event type itself
 * instead of asking the table. The builders do no I/O and do not suspend; the waiting is left to
 * the two coroutines.
 */
#include "road/audit.hpp"

#include <array>
#include <utility>

#include "security_log/security_log.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/cluster.hpp"
#include "error/dispatcher_error.hpp"
#include "services/services.hpp"
#include "core/security/emit.hpp"

namespace ndd::road {

namespace {

constexpr std::string_view kAuditTarget = "nivaro_dedezu_dispatcher::dispatcher::audit";

using security_log::SecurityEventType;
using Type = SecurityEventType;

// Each outcome has its own optional type, so a method can be audited on one side only: "auth3"
// yields AuthLoginFailure when it fails and nothing when it succeeds, while "vms-start" is the
// reverse.
struct AuditEntry {
  std::string_view method;
  std::optional<Type> on_success;
  std::optional<Type> on_failure;
};

constexpr std::optional<Type> kNone = std::nullopt;

// Keyed by the exact method name.
constexpr AuditEntry kAuditTable[] = {
    {"auth3", kNone, Type::AuthLoginFailure},
    {"auth-logout", Type::AuthLogout, kNone},
    {"user-unlock", Type::AuthAccountUnlocked, kNone},
    {"user-set-password", Type::AuthPasswordChanged, kNone},
    {"user-vhost-add", Type::AuthAccessControlChanged, kNone},
    {"user-vhost-delete", Type::AuthAccessControlChanged, kNone},
    {"user-remote-add", Type::AuthAccessControlChanged, kNone},
    {"user-remote-delete", Type::AuthAccessControlChanged, kNone},
    {"user-create", Type::UserCreated, kNone},
    {"user-delete", Type::UserDeleted, kNone},
    {"user-params-set", Type::UserModified, kNone},
    {"user-role-assign", Type::RoleAssigned, kNone},
    {"user-role-deassign", Type::RoleDeassigned, kNone},
    {"role-create", Type::RoleCreated, kNone},
    {"role-set", Type::RoleModified, kNone},
    {"role-delete", Type::RoleDeleted, kNone},
    {"vms-create", Type::VmCreated, kNone},
    {"vm-import-area-process", Type::VmCreated, kNone},
    {"vms-remove", Type::VmDeleted, kNone},
    {"vms-start", Type::VmStarted, kNone},
    {"vms-restart", Type::VmStarted, kNone},
    {"edge-start", Type::VmStarted, kNone},
    {"edge-restart", Type::VmStarted, kNone},
    {"vms-stop", Type::VmStopped, kNone},
    {"edge-stop", Type::VmStopped, kNone},
    {"vms-suspend", Type::VmSuspended, kNone},
    {"vms-suspend-pool", Type::VmSuspended, kNone},
    {"vms-resume", Type::VmResumed, kNone},
    {"vms-resume-pool", Type::VmResumed, kNone},
    {"vm-migration", Type::VmMigrated, kNone},
    {"vms-snapshot", Type::VmSnapshotCreated, kNone},
    {"vms-snapshot-remove", Type::VmSnapshotDeleted, kNone},
    {"vm-set", Type::VmConfigChanged, kNone},
    {"vm-change-vdc", Type::VmConfigChanged, kNone},
    {"vm-unlock", Type::VmConfigChanged, kNone},
    {"vms-cpu-priority", Type::VmConfigChanged, kNone},
    {"vms-vcpu-class", Type::VmConfigChanged, kNone},
    {"vms-balloon", Type::VmConfigChanged, kNone},
    {"vms-add-nic", Type::VmConfigChanged, kNone},
    {"vm-remove-nic", Type::VmConfigChanged, kNone},
    {"vms-add-disk", Type::VmConfigChanged, kNone},
    {"vm-remove-disk", Type::VmConfigChanged, kNone},
    {"vms-disk-resize", Type::VmConfigChanged, kNone},
    {"vm-disk-set-label", Type::VmConfigChanged, kNone},
    {"vm-ratelimit-nic", Type::VmConfigChanged, kNone},
    {"vm-ratelimit-disk", Type::VmConfigChanged, kNone},
    {"vms-rollback", Type::VmConfigChanged, kNone},
    {"edge-add-nic", Type::VmConfigChanged, kNone},
    {"edge-remove-nic", Type::VmConfigChanged, kNone},
    {"edge-ratelimit", Type::VmConfigChanged, kNone},
    {"edge-deploy-rules", Type::VmConfigChanged, kNone},
    {"vm-console", kNone, Type::VmConsoleAccess},
    {"vdc-create", Type::ConfigVdcCreated, kNone},
    {"vdc-delete", Type::ConfigVdcDeleted, kNone},
    {"vdc-set", Type::ConfigVdcModified, kNone},
    {"vdc-assign-network", Type::ConfigVdcModified, kNone},
    {"vdc-deassign-network", Type::ConfigVdcModified, kNone},
    {"nets-create", Type::ConfigNetworkCreated, kNone},
    {"nets-delete", Type::ConfigNetworkDeleted, kNone},
    {"net-set", Type::ConfigNetworkModified, kNone},
    {"net-ippool-add", Type::ConfigNetworkModified, kNone},
    {"net-ippool-delete", Type::ConfigNetworkModified, kNone},
    {"edge-create", Type::ConfigEdgeCreated, kNone},
    {"edge-remove", Type::ConfigEdgeDeleted, kNone},
    {"edge-add-fw-rule", Type::ConfigEdgeModified, kNone},
    {"edge-remove-fw-rule", Type::ConfigEdgeModified, kNone},
    {"edge-add-nat-rule", Type::ConfigEdgeModified, kNone},
    {"edge-remove-nat-rule", Type::ConfigEdgeModified, kNone},
    {"node-config-set", Type::ConfigNodeModified, kNone},
    // auth-security-settings-set records its own event, with the values it replaced.
    {"cluster-node-enable", Type::SystemClusterStateChanged, kNone},
    {"cluster-node-disable", Type::SystemClusterStateChanged, kNone},
    {"cluster-service-enable", Type::SystemClusterStateChanged, kNone},
    {"cluster-service-disable", Type::SystemClusterStateChanged, kNone},
    {"cluster-service-start", Type::SystemClusterStateChanged, kNone},
    {"cluster-service-stop", Type::SystemClusterStateChanged, kNone},
};

// Tells build_audit_event which params keys identify the object a method acts on. The views point
// at string literals, so a Family can be returned by value and copied freely.
struct Family {
  std::string_view object_type;
  std::array<std::string_view, 3> id_keys;  // tried in order; empty entries end the list
  std::string_view name_key;
};

// Matches on prefixes that exclude one another, so the order of the tests does not matter. "vm"
// has no hyphen because it must cover both "vm-set" and "vms-start". A method outside these
// families, such as "auth-logout", gives none, and its event then carries no object fields.
std::optional<Family> family_of(std::string_view method) {
  if (method.starts_with("vm")) return Family{"vm", {"vm_id", "id", {}}, "name"};
  if (method.starts_with("edge")) return Family{"edge", {"edge_id", "id", {}}, "name"};
  if (method.starts_with("vdc")) return Family{"vdc", {"vdc_id", "id", {}}, "name"};
  if (method.starts_with("nets") || method.starts_with("net-"))
    return Family{"network", {"net_id", "network_id", "id"}, "name"};
  if (method.starts_with("user-")) return Family{"user", {"uid", "id", {}}, "name"};
  if (method.starts_with("role-")) return Family{"role", {"role_id", "id", {}}, "name"};
  // Node and service methods share one family: node_id wins when both ids are present, and the
  // name can only come from service_name.
  if (method.starts_with("node-") || method.starts_with("cluster-"))
    return Family{"node", {"node_id", "service_id", "id"}, "service_name"};
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit number, as decimal text.
std::optional<std::string> id_text(const nlohmann::json& value) {
  // An unsigned JSON number is an integer too; above the signed range it is no id.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The limit is cast to unsigned so that both sides compare in the same type:
    // 9223372036854775807 becomes text, and 9223372036854775808 gives none instead of wrapping to
    // a negative id.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(v);
    return std::nullopt;
  }
  // nlohmann's is_number_integer is also true for unsigned values, so the unsigned case has to be
  // handled before this line. Floats and numeric strings such as "5" fall through to none.
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

// Compares whole names, not prefixes; a method not listed here gets no "reason" key in its
// details.
std::optional<std::string_view> reason_of(std::string_view method) {
  if (method == "vms-stop" || method == "vms-start" || method == "vms-resume" || method == "vms-suspend" ||
      method == "edge-start" || method == "edge-stop")
    return "user_command";
  if (method == "vms-restart" || method == "edge-restart") return "restart";
  if (method == "vms-resume-pool" || method == "vms-suspend-pool") return "pool_operation";
  return std::nullopt;
}

// Methods added here also get their object type from build_image_library_denial_event, which tells
// the two types apart by the "os-library" prefix.
constexpr std::string_view kImageLibraryMethods[] = {"os-library-set",      "os-library-list",     "os-library-sync",
                                                     "os-image-import",     "golden-images-list",  "golden-image-clones",
                                                     "golden-image-remove"};

}  // namespace

// Scans the table and stops at the first entry with this exact name, so a second entry for the
// same method would have no effect. An unknown method and an unaudited outcome both return none,
// and the caller cannot tell them apart.
std::optional<SecurityEventType> audit_event_type(std::string_view method, bool success) {
  for (const auto& e : kAuditTable)
    if (e.method == method) return success ? e.on_success : e.on_failure;
  return std::nullopt;
}

// Takes the event type as given and does not check it against the table, which lets audit_refusal
// pass a type that belongs to no method.
core::security::SecurityEvent build_audit_event(std::string_view method, const nlohmann::json& params,
                                                SecurityEventType event_type, std::int32_t uid,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& remote, const core::Uuid& request_id,
                                                bool success) {
  core::security::SecurityEvent event;
  event.event_type = event_type;
  event.result = success ? "success" : "failure";
  event.user_id = uid;
  event.username = username;
  event.remote_ip = remote;
  event.request_id = request_id;

  // Null params count as an object here, so a "vms-start" without params still gets object_type
  // "vm", though no id or name. Params that are an array or a scalar get no object fields at all.
  const bool object = params.is_object() || params.is_null();
  if (auto family = family_of(method); family && object) {
    event.object_type = std::string(family->object_type);
    if (params.is_object()) {
      // A key that is present but unusable does not end the search: for a vm method, {"vm_id":
      // "abc", "id": 7} skips the string and sets object_id to "7".
      for (auto key : family->id_keys) {
        if (key.empty()) break;
        auto it = params.find(key);
        if (it == params.end()) continue;
        if (auto text = id_text(*it)) {
          event.object_id = std::move(*text);
          break;
        }
      }
      // Looked up separately from the id, so an event can carry a name without an id or the
      // reverse. A name that is not a string is ignored.
      if (auto it = params.find(family->name_key); it != params.end() && it->is_string())
        event.object_name = it->get<std::string>();
    }
  }

  nlohmann::json details = nlohmann::json::object();
  if (auto reason = reason_of(method)) details["reason"] = *reason;
  // The network is kept in the details because these methods may act on another object that refers
  // to it. For a network method it can appear twice: "net-set" with only {"network_id": 12} gives
  // object_id "12" and also network_id 12 in the details.
  if (params.is_object() && (method.starts_with("vdc") || method.starts_with("net") || method.starts_with("edge") ||
                             method.starts_with("node-") || method.starts_with("cluster-"))) {
    if (auto it = params.find("network_id"); it != params.end() && !it->is_null()) details["network_id"] = *it;
  }
  // Details are set only when something was recorded, so an event without extras does not carry an
  // empty object.
  if (!details.empty()) event.details = std::move(details);
  return event;
}

// The pool is taken by value, but the sink, method, params, username, remote and request id are
// references or views read across a suspension. The caller must keep them alive until the
// coroutine completes.
boost::asio::awaitable<void> audit_request(const SecurityEventSink& sink, db::PgPool pool, std::string_view method,
                                           const nlohmann::json& params, bool success, std::int32_t uid,
                                           const std::optional<std::string>& username,
                                           const std::optional<std::string>& remote, const core::Uuid& request_id) {
  auto type = audit_event_type(method, success);
  // Leaves before the event is built or enriched, so an unaudited method costs only the table
  // scan.
  if (!type) co_return;
  auto event = build_audit_event(method, params, *type, uid, username, remote, request_id, success);
  // Has to finish before the emit below, which moves the event away.
  co_await security_log::enrich_audit_details(std::move(pool), method, params, event);
  core::security::emit_or_report(sink, std::move(event), kAuditTarget);
}

bool is_image_library_method(std::string_view method) noexcept {
  for (auto m : kImageLibraryMethods)
    if (m == method) return true;
  return false;
}

// Fills the object type itself because family_of knows no "os-" or "golden-" prefix. The details
// always hold the method and the denied flag, whatever the params look like.
core::security::SecurityEvent build_image_library_denial_event(std::string_view method, const nlohmann::json& params,
                                                               const frame::AuthenticatedCaller& caller,
                                                               const std::optional<std::string>& remote,
                                                               const core::Uuid& request_id) {
  core::security::SecurityEvent event;
  event.event_type = SecurityEventType::AuthImageLibraryAccessDenied;
  event.result = "failure";
  event.user_id = caller.uid;
  event.username = caller.username;
  event.remote_ip = remote;
  event.request_id = request_id;
  // "os-library-sync" gives "os_library"; "os-image-import" and "golden-images-list" both give
  // "os_image".
  event.object_type = method.starts_with("os-library") ? "os_library" : "os_image";
  // nlohmann reads a braced list whose elements are all pairs starting with a string as an object,
  // so this is a two-key object and not an array.
  nlohmann::json details = {{"method", method}, {"denied", true}};
  if (params.is_object()) {
    // The params come from the refused request, so each value is copied only when it has the
    // expected JSON type and is otherwise left out.
    if (auto it = params.find("library_id"); it != params.end() && it->is_number_integer())
      details["library_id"] = *it;
    if (auto it = params.find("item_name"); it != params.end() && it->is_string()) details["item_name"] = *it;
  }
  event.details = std::move(details);
  return event;
}

// Emits at most one event, since the first branch returns. The same lifetime rule holds as for
// audit_request: what is passed by reference or view must outlive the await.
boost::asio::awaitable<void> audit_refusal(RequestCore& core, std::string_view method, const nlohmann::json& params,
                                           const frame::AuthenticatedCaller& caller, const std::optional<std::string>& remote,
                                           const core::Uuid& request_id, const error::DispatcherError& error) {
  if (error.kind() == error::DispatcherError::Kind::Authz && is_image_library_method(method)) {
    core::security::emit_or_report(core.emit_security_event,
                                   build_image_library_denial_event(method, params, caller, remote, request_id),
                                   kAuditTarget);
    co_return;
  }
  if (auto cluster = error.as<error::ClusterError>();
      cluster && cluster->kind() == error::ClusterError::Kind::EdgeDisabled) {
    // The type is passed directly, so a method missing from kAuditTable is audited here too; the
    // final false makes the result "failure".
    auto event = build_audit_event(method, params, SecurityEventType::FeatureGateDenied, caller.uid, caller.username,
                                   remote, request_id, false);
    co_await security_log::enrich_audit_details(core.services.postgres, method, params, event);
    core::security::emit_or_report(core.emit_security_event, std::move(event), kAuditTarget);
  }
}

}  // namespace ndd::road
