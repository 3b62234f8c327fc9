// The controller's answers about portal groups: a created group is registered with its portals,
// a deleted one removed together with the portals no other group uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "callbacks/san/handlers/mod.hpp"

namespace ndd::callbacks::san::handlers {

// {"ip","port"}.
struct PortalRef {
  std::string ip;
  std::int32_t port = 0;
};

// {"group_id","pool_name","name","pool_guid","portals"}; pool_guid is a decimal number in text.
struct PortalGroupCreateContext {
  std::int32_t group_id = 0;
  std::string pool_name;
  std::string name;
  std::string pool_guid;
  std::vector<PortalRef> portals;
};

// {"group_id","pool_name"}.
struct PortalGroupDeleteContext {
  std::int32_t group_id = 0;
  std::string pool_name;
};

std::optional<PortalGroupCreateContext> read_portal_group_create_context(const std::optional<std::string>& text);
std::optional<PortalGroupDeleteContext> read_portal_group_delete_context(const std::optional<std::string>& text);

boost::asio::awaitable<FlowResult> handle_portal_group_create_reply(const SanReplyContext& ctx,
                                                                    const std::string& rpc_id,
                                                                    const nlohmann::json& reply, const JobRecord& job);
boost::asio::awaitable<FlowResult> handle_portal_group_delete_reply(const SanReplyContext& ctx,
                                                                    const std::string& rpc_id,
                                                                    const nlohmann::json& reply, const JobRecord& job);

}  // namespace ndd::callbacks::san::handlers
