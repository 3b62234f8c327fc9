// The controller's answers about initiator groups: a created group is registered with its
// initiators and networks, a deleted one removed with them.
#pragma once

#include <string_view>

#include "callbacks/unified_storage/handlers/common.hpp"

namespace ndd::callbacks::unified_storage::handlers {

// An IPv4 or IPv6 address with an optional prefix length within the family's bits.
bool is_ip_network(std::string_view text);

boost::asio::awaitable<Completion> initiator_group_create(const AgentReply& in,
                                                          Decoded<InitiatorGroupCreateContext> context);
boost::asio::awaitable<Completion> initiator_group_delete(const AgentReply& in,
                                                          Decoded<InitiatorGroupDeleteContext> context);

}  // namespace ndd::callbacks::unified_storage::handlers
