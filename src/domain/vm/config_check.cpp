/*
 * Turns the facts of a VM configuration check into security events, hashes a read-out
 * configuration and shapes the reply for a cached outcome. The caller's identity is gathered once
 * into a VmCheckAuditContext, and both event builders combine it with their own details through
 * event_for. Each emit function builds its event and passes it straight to the security log. The
 * two cache accessors look the request stores up at each call and lend out pointers into them.
 */
#include "domain/vm/config_check.hpp"

#include <algorithm>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "frame/caller.hpp"
#include "security_log/emit.hpp"
#include "security_log/security_log.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"

namespace ndd::domain::vm {

namespace {
constexpr std::string_view kEventsTarget = "nivaro_dedezu_dispatcher::domain::vm::config_check";
}  // namespace

// The stores are looked up again at each call, so their absence comes back as an error here and
// not when the port is made. The pointer leads into the stores, and the caller must not delete it.
Result<stores::ConfigCheckResults*, error::DispatcherError> ConfigCheckCaches::results() const {
  auto stores = source_.request_stores();
  if (!stores) return unexpected(std::move(stores.error()));
  return &(*stores)->check_results();
}

Result<stores::CheckUnsupportedNodes*, error::DispatcherError> ConfigCheckCaches::unsupported_nodes() const {
  auto stores = source_.request_stores();
  if (!stores) return unexpected(std::move(stores.error()));
  return &(*stores)->check_unsupported_nodes();
}

namespace {

using nlohmann::json;

// An absent text becomes a JSON null, so the key stays in the details and a reader can tell "not
// known" from "not reported".
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// What every event of a check shares: who, from where, about which VM.
core::security::SecurityEvent event_for(const VmCheckAuditContext& audit, core::security::SecurityEventType type,
                                        std::int32_t vm_id, std::string result, json details) {
  core::security::SecurityEvent event;
  event.event_type = type;
  event.result = std::move(result);
  event.user_id = audit.user_id;
  event.username = audit.username;
  event.object_type = "vm";
  // The object id is text in the event, while the details built by the callers carry the same id
  // as a number: VM 512 is "512" here and 512 there.
  event.object_id = std::to_string(vm_id);
  event.object_name = audit.vm_name;
  event.details = std::move(details);
  event.remote_ip = audit.remote_ip;
  event.request_id = core::Uuid::parse(audit.request_uid);
  return event;
}

}  // namespace

VmCheckAuditContext build_vm_check_audit_context(const frame::AuthenticatedCaller& caller,
                                                 const auth::CallerGrants& grants,
                                                 const amqp::MessageHeaders& message_context, std::string vm_name,
                                                 std::optional<std::string> hypervisor_hostname,
                                                 std::string request_uid) {
  VmCheckAuditContext audit;
  // One entry per scope at first, repeats included, so the number of scopes is the upper bound of
  // the list.
  audit.caller_roles.reserve(grants.scopes.size());
  for (const auto& scope : grants.scopes) audit.caller_roles.push_back(scope.role_id);
  // Sorting has to come before unique, which drops only neighbouring repeats: roles 7, 3, 7 become
  // 3, 7, 7 and then 3, 7.
  std::ranges::sort(audit.caller_roles);
  const auto repeated = std::ranges::unique(audit.caller_roles);
  audit.caller_roles.erase(repeated.begin(), repeated.end());
  audit.vm_name = std::move(vm_name);
  audit.request_uid = std::move(request_uid);
  audit.user_id = caller.uid;
  audit.username = caller.username;
  audit.remote_ip = message_context.remote;
  audit.hypervisor_hostname = std::move(hypervisor_hostname);
  return audit;
}

// The first five details are in every event, the hypervisor address as null when unknown. The
// facts after them appear only when they are set.
core::security::SecurityEvent build_vm_config_check_event(const VmCheckAuditContext& audit,
                                                          core::security::SecurityEventType type,
                                                          std::int32_t vm_id, const VmConfigCheckFacts& facts) {
  json details = {
      {"vm_id", vm_id},
      {"from_cache", facts.from_cache},
      {"cached_capability", facts.cached_capability},
      {"caller_role", audit.caller_roles},
      {"hypervisor_address", optional_text(audit.hypervisor_hostname)},
  };
  // The test is on the optional and not on the number, so a count of 0 is still written.
  if (facts.key_count) details["key_count"] = *facts.key_count;
  if (facts.mismatch_count) details["mismatch_count"] = *facts.mismatch_count;
  if (facts.actual_hash) details["actual_hash"] = *facts.actual_hash;
  if (facts.error_code) details["error_code"] = *facts.error_code;
  if (!facts.note.empty()) details["note"] = facts.note;
  // The error code alone decides the result. A check that found 3 mismatches but has no error code
  // is a "success" here; the differences themselves are reported by the violation event.
  return event_for(audit, type, vm_id, facts.error_code ? "failure" : "success", std::move(details));
}

// Type and result are fixed: a violation is a "failure" even though the check itself ran through.
// An unknown node is written as null, so node_id is present in each violation.
core::security::SecurityEvent build_vm_config_violation_event(const VmCheckAuditContext& audit, std::int32_t vm_id,
                                                              std::uint32_t mismatch_count, std::string actual_hash,
                                                              bool from_cache, std::optional<std::int32_t> node_id) {
  json details = {
      {"vm_id", vm_id},
      {"mismatch_count", mismatch_count},
      {"actual_hash", std::move(actual_hash)},
      {"from_cache", from_cache},
      {"node_id", node_id ? json(*node_id) : json(nullptr)},
      {"caller_role", audit.caller_roles},
      {"hypervisor_address", optional_text(audit.hypervisor_hostname)},
  };
  return event_for(audit, core::security::SecurityEventType::IntegrityVmConfigViolation, vm_id, "failure",
                   std::move(details));
}

// Nothing comes back to the caller, so a check cannot tell from here whether its event was
// recorded.
void emit_vm_config_check_event(security_log::SecurityLog* log, const VmCheckAuditContext& audit,
                                core::security::SecurityEventType type, std::int32_t vm_id,
                                const VmConfigCheckFacts& facts) {
  security_log::emit_or_report(log, build_vm_config_check_event(audit, type, vm_id, facts), kEventsTarget);
}

void emit_vm_config_violation_event(security_log::SecurityLog* log, const VmCheckAuditContext& audit,
                                    std::int32_t vm_id, std::uint32_t mismatch_count, std::string actual_hash,
                                    bool from_cache, std::optional<std::int32_t> node_id) {
  security_log::emit_or_report(
      log, build_vm_config_violation_event(audit, vm_id, mismatch_count, std::move(actual_hash), from_cache, node_id),
      kEventsTarget);
}

// The digest covers the exact text of the dump, so a change to its spacing or escaping changes it
// for the same configuration. The pairs a=1 and b=2 are hashed as {"a":"1","b":"2"}, an empty map
// as {}. The map's own ordering makes the order of insertion irrelevant.
std::string hash_vm_config_map(const std::map<std::string, std::string>& config) {
  // Bytes that are not UTF-8 become U+FFFD rather than failing the digest.
  return core::sha256_hex(json(config).dump(-1, ' ', false, json::error_handler_t::replace));
}

// The time is the caller's to pass in; the outcome contributes only its count and status, both
// unchanged.
json build_cached_check_reply(const stores::CachedCheckOutcome& outcome, std::int64_t fetched_at) {
  return {{"meta", {{"fetched_at", fetched_at}}},
          {"mismatch_count", outcome.mismatch_count},
          {"status", outcome.status}};
}

}  // namespace ndd::domain::vm
