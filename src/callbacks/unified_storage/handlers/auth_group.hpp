// The controller's answers about CHAP authentication groups: a created group is registered with
// its credentials, a deleted one removed, and a target's group recorded once the controller set it.
#pragma once

#include "callbacks/unified_storage/handlers/common.hpp"

namespace ndd::callbacks::unified_storage::handlers {

boost::asio::awaitable<Completion> auth_group_create(const AgentReply& in, Decoded<AuthGroupCreateContext> context);
boost::asio::awaitable<Completion> auth_group_delete(const AgentReply& in, Decoded<AuthGroupDeleteContext> context);
boost::asio::awaitable<Completion> target_set_auth(const AgentReply& in, Decoded<TargetSetAuthContext> context);

}  // namespace ndd::callbacks::unified_storage::handlers
