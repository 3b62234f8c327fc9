// What the VM configuration check shares between its method and the VM agents' reply area: the
// digest of a read-out configuration, the answer from a cached outcome, and the security events
// of a check with the context they carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/security/security_event.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::amqp {
struct MessageHeaders;
}
namespace ndd::frame {
struct AuthenticatedCaller;
}
namespace ndd::security_log {
class SecurityLog;
}
namespace ndd::stores {
struct CachedCheckOutcome;
class CheckUnsupportedNodes;
class ConfigCheckResults;
}

namespace ndd::domain::vm {

// The configuration checks' outcomes of the last seconds and the nodes whose agent cannot read a
// configuration out, one of each for the process in the request stores, as a port of the area
// (`ctx.port<ConfigCheckCaches>()`). Each fails with InternalError "request stores not
// initialized" when the frame has no stores.
class ConfigCheckCaches {
 public:
  static ConfigCheckCaches from(const frame::PortSource& source) { return ConfigCheckCaches(source); }

  Result<stores::ConfigCheckResults*, error::DispatcherError> results() const;
  Result<stores::CheckUnsupportedNodes*, error::DispatcherError> unsupported_nodes() const;

 private:
  explicit ConfigCheckCaches(const frame::PortSource& source) : source_(source) {}
  frame::PortSource source_;
};

// Who asked for a check and of what, as every security event of the check names it.
struct VmCheckAuditContext {
  std::vector<std::int32_t> caller_roles;  // ascending, each once
  std::string vm_name;
  std::string request_uid;  // the request id's text; the events' request_id when it is a UUID
  std::int32_t user_id = 0;
  std::optional<std::string> username;
  std::optional<std::string> remote_ip;
  std::optional<std::string> hypervisor_hostname;
};

// The context of a caller's check: the roles of every grant the caller holds for the method.
VmCheckAuditContext build_vm_check_audit_context(const frame::AuthenticatedCaller& caller,
                                                 const auth::CallerGrants& grants,
                                                 const amqp::MessageHeaders& message_context, std::string vm_name,
                                                 std::optional<std::string> hypervisor_hostname,
                                                 std::string request_uid);

// What one event of a check reports besides its context. An event with an error code is a failure.
struct VmConfigCheckFacts {
  std::optional<std::uint64_t> key_count;
  std::optional<std::uint32_t> mismatch_count;
  std::optional<std::string> actual_hash;
  std::optional<std::int32_t> error_code;
  std::string note;  // left out when empty
  bool from_cache = false;
  bool cached_capability = false;
};

// A read, skipped or failed read of a VM's configuration (IntegrityVmConfigRead, …ReadSkipped,
// …ReadFailed).
core::security::SecurityEvent build_vm_config_check_event(const VmCheckAuditContext& audit,
                                                          core::security::SecurityEventType type,
                                                          std::int32_t vm_id, const VmConfigCheckFacts& facts);
// A configuration that differs from what the database says the VM should have.
core::security::SecurityEvent build_vm_config_violation_event(const VmCheckAuditContext& audit, std::int32_t vm_id,
                                                              std::uint32_t mismatch_count, std::string actual_hash,
                                                              bool from_cache, std::optional<std::int32_t> node_id);

// Hand the event to the security log without waiting; nothing when the log is not there yet.
void emit_vm_config_check_event(security_log::SecurityLog* log, const VmCheckAuditContext& audit,
                                core::security::SecurityEventType type, std::int32_t vm_id,
                                const VmConfigCheckFacts& facts);
void emit_vm_config_violation_event(security_log::SecurityLog* log, const VmCheckAuditContext& audit,
                                    std::int32_t vm_id, std::uint32_t mismatch_count, std::string actual_hash,
                                    bool from_cache, std::optional<std::int32_t> node_id);

// SHA-256 (64 lower-case hex digits) of the configuration as one compact JSON object, keys in byte
// order: the same pairs give the same digest however they were gathered.
std::string hash_vm_config_map(const std::map<std::string, std::string>& config);

// The check's answer from a cached outcome: {"meta": {"fetched_at": <unix seconds>},
// "mismatch_count": n, "status": s}, `fetched_at` being the time of the answer.
nlohmann::json build_cached_check_reply(const stores::CachedCheckOutcome& outcome, std::int64_t fetched_at);

}  // namespace ndd::domain::vm
