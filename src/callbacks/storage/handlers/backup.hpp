// The storage agents' backup transfer replies: a backup dataset or a VM sent ("backup-send"), a
// backup dataset or a VM backup received ("backup-receive"), the removal of a VM backup's parent
// snapshot ("snapshot-remove"), and the client response a backup send ends with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kBackupLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::backup";

// The client's response to a backup send, from the agent's reply: {"id", "jsonrpc", "error":
// {"code", "message"}} when the reply has "error" or a "/result/code" other than 1, else
// {"id", "jsonrpc", "result": {"code": 1, "data": {"snap_name", and when given "snap_guid",
// "snap_creation", "size_bytes"}}}.
nlohmann::json build_backup_send_response(std::string_view rpc_id, const nlohmann::json& reply);

// "backup-send" of a backup-dataset-send (both records): the response becomes the request's
// outcome and goes to a client that waits (the second answer of a sync request, after the relay
// marker), both records going.
boost::asio::awaitable<Completion> handle_backup_dataset_send_reply(const AgentReply& in);
// "backup-receive" of a backup-dataset-receive: the port goes back, the agent's reply becomes the
// outcome of the request's journal row, nobody is sent anything, the records go.
boost::asio::awaitable<Completion> handle_backup_dataset_receive_reply(const AgentReply& in);

// "backup-send" of a vm-backup-send (both records): the VM's lock goes with the outcome, the
// response is the request's outcome and goes to a client that waits (the second answer after the
// relay marker), and after a success the parent snapshot the send was relative to is removed.
boost::asio::awaitable<Completion> handle_vm_backup_send_reply(const AgentReply& in);

// The command that removes the parent snapshot of a successful VM backup send, its own job
// ("backup-parent-prune") stored with it: none when the send had no parent, or when the parent is
// not, by a strict name, one of the VM's own snapshot rows (the command names that row, never the
// client's text). `snapshots` are the VM's snapshot dataset names.
std::optional<FollowUp> backup_parent_prune(const AgentReply& in, const std::vector<std::string>& snapshots);

// "snapshot-remove" of a backup-parent-prune job: the outcome logged, the job gone; nobody waits.
boost::asio::awaitable<Completion> handle_backup_parent_prune_reply(const AgentReply& in);

// The import area record of a received VM backup (the columns of vm.import_area as
// update_import_area reads them), from the agent's report. Only what fits its column is kept: a
// guid of decimal digits, a disk below the target dataset, a VM description that is an object.
nlohmann::json restore_import_record(std::string_view target_dataset, std::string_view local_ip,
                                     std::string_view pool_name, std::string_view pool_guid, const nlohmann::json& reply);

// The tenant of a received VM description is the restoring caller's: `scope` null (an
// unrestricted caller) keeps the vDC the description names; a list of vDC ids keeps it only when
// it is one of them, else names the only one, else none; absent (no scope known) removes it.
void scope_restored_vm(nlohmann::json& record, const nlohmann::json* scope);

// "backup-receive" of a vm-backup-restore: the port goes back, the received dataset is recorded
// in the import area with the outcome in one transaction, nobody is sent anything (the method
// answered with where to send), the records go.
boost::asio::awaitable<Completion> backup_recv_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
