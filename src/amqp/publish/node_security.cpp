/*
 * Picks the listed parameters that are present and not null into a details object, and also uses a
 * textual node_address as the remote address.
 */
#include "amqp/publish/node_security.hpp"

namespace ndd::amqp::publish {

using nlohmann::json;

NodeSecurityEventFields node_security_event_fields(std::span<const std::string_view> detail_keys,
                                                   const json& params) {
  NodeSecurityEventFields out;
  json details = json::object();
  if (params.is_object()) {
    for (auto key : detail_keys) {
      auto it = params.find(key);
      if (it != params.end() && !it->is_null()) details[std::string(key)] = *it;
    }
    if (auto address = params.find("node_address"); address != params.end() && address->is_string()) {
      details["node_address"] = *address;
      out.remote_address = address->get<std::string>();
    }
  }
  // When nothing was copied, as with params that are not an object, details stays unset.
  if (!details.empty()) out.details = std::move(details);
  return out;
}

}  // namespace ndd::amqp::publish
