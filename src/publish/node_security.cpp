/*
 * Filters an agent's event parameters down to what the audit record may hold and passes the
 * finished event to the security log. emit_node_security_event has node_security_event_fields do
 * the filtering, then moves both results into the event.
 */
#include "publish/node_security.hpp"

#include "security_log/security_log.hpp"

namespace ndd::publish {

using nlohmann::json;

NodeSecurityEventFields node_security_event_fields(std::span<const std::string_view> detail_keys,
                                                   const json& params) {
  NodeSecurityEventFields out;
  json details = json::object();
  if (params.is_object()) {
    // With keys a and b, params {"a":1,"b":null,"c":2} give details {"a":1}.
    for (auto key : detail_keys) {
      auto it = params.find(key);
      if (it != params.end() && !it->is_null()) details[std::string(key)] = *it;
    }
    // Taken even when detail_keys does not list it. A listed address that is no string, say 7,
    // stays in details but sets no remote address.
    if (auto address = params.find("node_address"); address != params.end() && address->is_string()) {
      details["node_address"] = *address;
      out.remote_address = address->get<std::string>();
    }
  }
  if (!details.empty()) out.details = std::move(details);
  return out;
}

void emit_node_security_event(security_log::SecurityLog& log, security_log::SecurityEventType event_type,
                              std::string result, std::span<const std::string_view> detail_keys, const json& params) {
  auto fields = node_security_event_fields(detail_keys, params);
  core::security::SecurityEvent event;
  event.event_type = event_type;
  event.result = std::move(result);
  event.details = std::move(fields.details);
  event.remote_ip = std::move(fields.remote_address);
  log.emit_security_event(std::move(event));
}

}  // namespace ndd::publish
