// The VM agent's answer to a new VM's "vms-create" (relayed by the storage agents' area once the
// datasets exist): the reply that completes the command's count answers the client, with the
// new VM as the client's VM view on success; on failure the VM is marked failed and unlocked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kVmsCreateLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::vms_create";

boost::asio::awaitable<Completion> handle_vms_create_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
