// The storage agent's replies to a VM's snapshot commands, each with its job and VM agent record:
// a snapshot taken ("vms-snapshot"), removed ("vms-snapshot-remove") or rolled back to
// ("vms-rollback"). Each settles the database and the reply, then completes as
// snapshot_completion does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

// A success with "/result/data" registers the snapshot ("guid", "name", "time") for the record's
// VM, and the client sees the name after its first "@". A registration that fails, a reply
// without a usable guid, and a guid that is another VM's dataset are answered -16070 "Failure
// mesh (snapshot has been created while unable to register it)", nothing written. An agent's
// error is completed as it came.
boost::asio::awaitable<Completion> handle_vms_snapshot_reply(const AgentReply& in);

// A success deletes the records of "/result/data/snap_guid" (a database failure is only logged:
// the snapshot is gone on storage) and drops the member from the reply; a "snap_guid" that is
// not the snapshot the request named deletes nothing and is logged as such a failure. Only the
// record's VM's snapshot goes. The errors -4450 and -4453 delete the records of the guid the
// method stored and are answered as a removal; any other error is completed as it came.
boost::asio::awaitable<Completion> handle_vms_snapshot_remove_reply(const AgentReply& in);

// A success with "/result/data" restores the VM's configuration and volume sizes from the
// snapshot, then deletes the later snapshots and the disks the agent dropped (only this VM's),
// each in a transaction of its own whose failure is only logged; "crtime", "snap_guid", "drops",
// "orig_vol_sizes" and "item" are dropped from the reply. An agent's error is logged and
// completed as it came.
boost::asio::awaitable<Completion> handle_vms_rollback_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
