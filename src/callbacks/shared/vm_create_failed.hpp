// The mark of a VM whose creation an agent reported as failed: status 16 with progress 100, the
// space its creation held against the vDC's quota released, and the VM unlocked where the
// request's job recorded that it took the lock. Shared by the storage
// agents' and the VM agents' creation replies. Never fails: what it cannot write it logs.
#pragma once

#include <cstdint>
#include <string_view>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks {

// Whether `job` records that its request took the lock of `vm_id` (`vm_locked` with that
// `vm_id`). A creation takes no lock of its VM (a clone's job names its source), so a lock
// another request holds on the VM is left to that request.
bool job_holds_vm_lock(const JobRecord* job, std::int32_t vm_id) noexcept;

// `done` with the mark as changes of its completion. Ids below 30 (service VMs, 0 for an
// unresolved id) are left alone (DEBUG "mark_vm_create_failed: service VM or unresolved vm_id,
// nothing written"). The status write, the release and the unlock (only with `unlock`) are
// changes of their own: a failed write still unlocks. Events under "nivaro_dedezu_dispatcher::amqp::callbacks"
// with the fields context and vm_id (and error).
Completion marking_vm_create_failed(Completion done, std::string_view context, std::int32_t vm_id, bool unlock);

}  // namespace ndd::callbacks
