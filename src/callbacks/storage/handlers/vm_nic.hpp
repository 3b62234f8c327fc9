// The storage agent's replies to "vms-add-nic" and "vm-remove-nic" (job and VM agent record set).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kVmNicLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::vm_nic";

// Both records go and the VM the record names is unlocked, whatever the agent said. A removal the
// agent confirmed deletes the port the record names (or puts it on hold for a snapshot), in the
// outcome's transaction; the VM's cached configuration check goes with any confirmed change. A
// client's request is completed with the agent's reply (an added port's data gaining the IP guard
// and rate limit asked for); an edge router's step (`edge_id`) answers its parent request instead,
// with the agent's outcome: a confirmed removal as {"code": 1, "data": null}, anything else as the
// agent's reply readdressed to the parent. Journalled with process_result 3 either way.
boost::asio::awaitable<Completion> handle_nic_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
