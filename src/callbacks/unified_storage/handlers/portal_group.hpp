// The controller's answers about portal groups: a created group is registered with its portals,
// a deleted one removed together with the portals no other group uses.
#pragma once

#include "callbacks/unified_storage/handlers/common.hpp"

namespace ndd::callbacks::unified_storage::handlers {

boost::asio::awaitable<Completion> portal_group_create(const AgentReply& in, Decoded<PortalGroupCreateContext> context);
boost::asio::awaitable<Completion> portal_group_delete(const AgentReply& in, Decoded<PortalGroupDeleteContext> context);

}  // namespace ndd::callbacks::unified_storage::handlers
