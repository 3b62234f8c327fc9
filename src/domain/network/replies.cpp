/*
 * Words the outcome of a network change, with every text derived from the method name, so the
 * immediate and the completed answer carry the same message.
 */
#include "domain/network/replies.hpp"

#include <fmt/format.h>

namespace ndd::domain::network {

using nlohmann::json;

// A name without the prefix comes back whole; the view points into `method`.
std::string_view nets_verb(std::string_view method) {
  constexpr std::string_view kPrefix = "nets-";
  return method.starts_with(kPrefix) ? method.substr(kPrefix.size()) : method;
}

// The bare "d" suits verbs ending in "e": "nets-create" on network 7 gives "Network 7 has been
// created".
std::string nets_message(std::string_view method, std::int64_t network_id) {
  return fmt::format("Network {} has been {}d", network_id, nets_verb(method));
}

json nets_answered(std::string_view method, std::int64_t network_id) {
  return json{{"id", network_id}, {"message", nets_message(method, network_id)}};
}

json nets_reply_body(const std::string& rpc_id, std::string_view method, std::int64_t network_id,
                     std::int32_t errors) {
  // One failed reply is enough: with errors = 1 out of several nodes the client gets the error,
  // and the count itself is not reported.
  if (errors > 0)
    return json{{"jsonrpc", "2.0"},
                {"id", rpc_id},
                {"error", {{"code", -12}, {"message", fmt::format("Failed to {} network", nets_verb(method))}}}};
  // The id sits beside `code` here, with `data` holding just the message, unlike nets_answered,
  // which keeps both together.
  return json{{"jsonrpc", "2.0"},
              {"id", rpc_id},
              {"result", {{"code", 1}, {"id", network_id}, {"data", {{"message", nets_message(method, network_id)}}}}}};
}

}  // namespace ndd::domain::network
