// The security event of an operating-system or integrity event a node-side agent reports: which of
// the event's parameters go into the audit record, and the node's address.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/security/event_types.hpp"

namespace ndd::security_log {
class SecurityLog;
}

namespace ndd::publish {

struct NodeSecurityEventFields {
  // The event's `node_address` when it is a JSON string.
  std::optional<std::string> remote_address;
  // The listed parameters that are present and not null, copied as they are, then `node_address`
  // when it is a string; absent when that leaves nothing. Members ordered by name.
  std::optional<nlohmann::json> details;

  bool operator==(const NodeSecurityEventFields&) const = default;
};

// `params` is the event's `params` member, JSON null when it has none.
NodeSecurityEventFields node_security_event_fields(std::span<const std::string_view> detail_keys,
                                                   const nlohmann::json& params);

// Queues the node's event for the log's writer: `event_type`, `result`, and the fields above as
// remote address and details; no user, object or request. Never waits and never fails: a lost
// event is the log's to count and report.
void emit_node_security_event(security_log::SecurityLog& log, security_log::SecurityEventType event_type,
                              std::string result, std::span<const std::string_view> detail_keys,
                              const nlohmann::json& params);

}  // namespace ndd::publish
