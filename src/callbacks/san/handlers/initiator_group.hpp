// The controller's answers about initiator groups: a created group is registered with its
// initiators and networks, a deleted one removed with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callbacks/san/handlers/mod.hpp"

namespace ndd::callbacks::san::handlers {

// {"vdc","ig_id","pool_name","name","iqns","netmasks"}; a netmask is an address with an optional
// prefix length.
struct InitiatorGroupCreateContext {
  std::int32_t vdc = 0;
  std::int32_t ig_id = 0;
  std::string pool_name;
  std::string name;
  std::vector<std::string> iqns;
  std::vector<std::string> netmasks;
};

// {"ig_id","pool_name"}.
struct InitiatorGroupDeleteContext {
  std::int32_t ig_id = 0;
  std::string pool_name;
};

std::optional<InitiatorGroupCreateContext> read_initiator_group_create_context(const std::optional<std::string>& text);
std::optional<InitiatorGroupDeleteContext> read_initiator_group_delete_context(const std::optional<std::string>& text);

// An IPv4 or IPv6 address with an optional prefix length within the family's bits.
bool is_ip_network(std::string_view text);

boost::asio::awaitable<FlowResult> handle_initiator_group_create_reply(const SanReplyContext& ctx,
                                                                       const std::string& rpc_id,
                                                                       const nlohmann::json& reply,
                                                                       const JobRecord& job);
boost::asio::awaitable<FlowResult> handle_initiator_group_delete_reply(const SanReplyContext& ctx,
                                                                       const std::string& rpc_id,
                                                                       const nlohmann::json& reply,
                                                                       const JobRecord& job);

}  // namespace ndd::callbacks::san::handlers
