// The mark of a VM whose creation an agent reported as failed: status 16 with progress 100, and
// the VM unlocked. Shared by the storage agents' and the VM agents' creation replies. Never
// fails: what it cannot write it logs.
#pragma once

#include <cstdint>
#include <string_view>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks {

// `done` with the mark as changes of its completion. Ids below 30 (service VMs, 0 for an
// unresolved id) are left alone (DEBUG "mark_vm_create_failed: service VM or unresolved vm_id,
// nothing written"). The status write and the unlock are changes of their own: a failed write
// still unlocks. Events under "nivaro_dedezu_dispatcher::amqp::callbacks" with the fields context
// and vm_id (and error).
Completion marking_vm_create_failed(Completion done, std::string_view context, std::int32_t vm_id);

}  // namespace ndd::callbacks
