// The storage agent's replies to a VM's disk commands: a new disk ("vms-add-disk"), a grown one
// ("filesystems-set" of vms-disk-resize) and a removed one ("vm-remove-disk"). Each records what
// the agent did in the database, in the outcome's transaction, releases the VM lock the request
// took, answers the client and lets the pending records go. A database that cannot follow what
// the agent did is answered as a failure mesh. Only this VM's disks are changed.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kVmDiskLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::vm_disk";

// A success records the dataset and its assignment with the VM's modified time, and the client
// sees the disk with the slot of its own numbering; a reply without a usable guid, or an insert
// that fails, is answered -16051 "Failure mesh". The VM's cached configuration check goes on any
// success of the agent.
boost::asio::awaitable<Completion> handle_add_disk_reply(const AgentReply& in);

// A success writes the size the client asked for onto the VM's own disk with the VM's modified
// time, together; when they cannot be written the answer is -16050. An agent's error is passed
// on as {"code", "message"}.
boost::asio::awaitable<Completion> handle_disk_resize_reply(const AgentReply& in);

// A success deletes the VM's assignment of the disk and, only with it, the disk's dataset; the
// agent's reply goes to the client unchanged.
boost::asio::awaitable<Completion> remove_disk_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
