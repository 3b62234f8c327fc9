// The storage agent's answer to a new VM's "vms-create" (a fresh VM's or a clone's): the VM's
// datasets are registered in one transaction and the command goes on to the VM agent of the
// pool's node with the VM's whole description, under the same rpc_id; the VM agent's reply then
// answers the client. A failure the agent reports, a registration that cannot be written, a VM
// whose description cannot be read and a relay that cannot go out mark the VM failed, answer the
// client and drop the pending records. The VM is the one the pending record names, never the one
// the agent's reply names.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

// The flow of the VM agent record method "vms-create" (both records present).
boost::asio::awaitable<Completion> handle_vms_create_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
