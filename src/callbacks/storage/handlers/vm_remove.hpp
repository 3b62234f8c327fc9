// The storage agent's reply to "vms-remove", for the two requests that send it under their
// rpc_id: a VM's removal (relayed by the VM agents' area once the VM agent removed the VM) and the
// end of a storage migration, whose last step removes one copy of the VM's root dataset.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

// The VM a removal names: the record's params "id", else "vm_id" (a 64-bit integer cut to 32
// bits), else the record's vm_id; 0 without any.
std::int32_t removal_vm_id(const stores::ViRecord& record);

// The flow of both (job and VM agent record set), by the record's method. A removal: on success
// the VM and everything hanging on it are deleted (status 9/100 with them) and the client, or the
// parent request of an edge router's VM, gets the item; -52 deletes it as an orphan; a failed
// deletion or any other agent error releases the lock the request took, another error also puts
// the admin status back. A migration: completed, or failed when the agent or the receiving side
// reported a failure (-25310).
boost::asio::awaitable<Completion> handle_vms_remove_reply(const AgentReply& in);

// The migration's part alone, for a migration that hands the reply over itself.
boost::asio::awaitable<Completion> complete_migration_dataset_removal(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
