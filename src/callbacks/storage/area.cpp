/*
 * Routes the replies of the storage agents to whatever finishes or waits for the request, through
 * one ordered table. A delivery's rpc id and body are taken out and given to the shared
 * handle_reply together with kArea, which carries the table, the two keys and the log texts. A row
 * is chosen by a method name and, where given, a predicate over the pending VM agent record and
 * job, so a row can demand records before its handler runs. Rows for the reply's own method stand
 * before those for the stored method, and narrow predicates before broad ones; moving a row can
 * change who gets a reply.
 */
#include "callbacks/storage/area.hpp"

#include <array>

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "callbacks/storage/handlers/backup.hpp"
#include "callbacks/storage/handlers/common.hpp"
#include "callbacks/storage/handlers/import_area.hpp"
#include "callbacks/storage/handlers/migration.hpp"
#include "callbacks/storage/handlers/os_image_import.hpp"
#include "callbacks/storage/handlers/storage_query.hpp"
#include "callbacks/storage/handlers/vdc_storage_enable.hpp"
#include "callbacks/storage/handlers/vm_nic.hpp"
#include "callbacks/storage/handlers/vm_disk.hpp"
#include "callbacks/storage/handlers/vm_remove.hpp"
#include "callbacks/storage/handlers/vm_snapshot.hpp"
#include "callbacks/storage/vm_create.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace ndd::callbacks::storage {

using Outcome = Result<void, error::DispatcherError>;
using nivaro_observability::Level;

namespace {

using handlers::complete_filesystems_get;
using handlers::complete_filesystems_set;
using handlers::handle_pools_get_reply;
using handlers::handle_pools_list_reply;

constexpr std::string_view kNoRecords = "STOR_REPLY: unhandled method, no ViStore/JobStore";
// What a row's method is compared with: the reply's own "method", then the stored method (the VM
// agent record's, else the job's).
constexpr std::uint8_t kStoredMethod = 1;
// The order is part of the table's meaning: kStoredMethod is the index 1 into this array, so
// swapping the entries would make the rows marked with it compare the reply's own method instead.
constexpr std::array<RowKey, 2> kKeys{&reply_method, &stored_method};

// Which pending records a row needs.
bool has_job(const AgentReply& in) { return in.job != nullptr; }
// For "pools-get", "pools-list" and "filesystems-get" this row keeps a reply without a job as an
// orphan, so the completion after it, guarded by has_job, has a job to work with.
bool no_job(const AgentReply& in) { return in.job == nullptr; }
// Guards "backup-receive" and "vm-send-receive", which test for the VM agent record alone. The
// later rows of these two methods can therefore be reached with a null job, and their handlers
// must allow for that.
bool no_vi(const AgentReply& in) { return in.vi == nullptr; }
// Used by the stored-method "*" row, which takes whatever still has a VM agent record. A
// stored-method row for such replies must stand above it; the rows below it can only see replies
// without that record.
bool has_vi(const AgentReply& in) { return in.vi != nullptr; }
bool both(const AgentReply& in) { return in.job != nullptr && in.vi != nullptr; }
// True also when neither record is there. A "vm-remove-nic" reply with a VM agent record but no
// job becomes an orphan, while a "backup-send" reply in the same state is given up.
bool not_both(const AgentReply& in) { return !both(in); }
// False when both records are missing, so such a reply passes the needs_job rows and can reach the
// area's `unmatched` row.
bool vi_without_job(const AgentReply& in) { return in.vi != nullptr && in.job == nullptr; }
// With no VM agent record the stored method is the job's, so these rows compare the job's method.
// A job stored as "pools-list" is still completed as a pool list when its reply names a method
// that matched no row.
bool job_without_vi(const AgentReply& in) { return in.job != nullptr && in.vi == nullptr; }
// The job's method, for a reply kind several methods' steps send.
bool for_backup_dataset_stat(const AgentReply& in) { return in.job && in.job->method == "backup-dataset-stat"; }
// Compares with "filesystems-create", the same name the reply carries. Such a job goes to its
// waiting method with a debug line; the row for other jobs, which has no predicate and warns, must
// stay below this one.
bool for_backup_dataset_create(const AgentReply& in) { return in.job && in.job->method == "filesystems-create"; }
// Picks the "filesystems-create" replies that belong to enabling a vDC's storage. The same handler
// has a second row by the stored method, for a reply that names another method and has no VM agent
// record.
bool for_vdc_storage_enable(const AgentReply& in) { return in.job && in.job->method == "vdc-storage-enable"; }
// One of two owners of a "snapshot-remove" reply: here a waiting method takes it, while a
// "backup-parent-prune" job is completed by a handler. Another job, or none, falls to the warning
// row.
bool for_backup_snapshot_remove(const AgentReply& in) { return in.job && in.job->method == "backup-snapshot-remove"; }
bool for_backup_parent_prune(const AgentReply& in) { return in.job && in.job->method == "backup-parent-prune"; }
// The VM agent record's method, for the transfer replies several methods' commands bring.
bool for_backup_dataset_send(const AgentReply& in) { return in.vi && in.vi->method == "backup-dataset-send"; }
// Has no say about the job: "backup-receive" is screened by no_vi alone, so the handler may find
// `job` null.
bool for_backup_dataset_receive(const AgentReply& in) { return in.vi && in.vi->method == "backup-dataset-receive"; }
// Reached after the not_both row of "backup-send", so the job is present here too, although this
// test looks at the VM agent record alone.
bool for_vm_backup_send(const AgentReply& in) { return in.vi && in.vi->method == "vm-backup-send"; }
// The record's method decides between the two completions of "backup-receive"; with neither name,
// the reply goes to its waiting method with a warning.
bool for_vm_backup_restore(const AgentReply& in) { return in.vi && in.vi->method == "vm-backup-restore"; }
// Tested after the live transfer row and before the migration copy row of "vm-send-receive", so a
// reply that is a live transfer never gets this far.
bool for_os_image_import(const AgentReply& in) { return in.vi && in.vi->method == "os-image-import"; }

// A VM agent record whose completion needs the job: without one the reply is an orphan.
constexpr FlowRow needs_job(std::string_view stored) {
  // These rows stand before the rows of the same stored method that ask for both records. A
  // "vms-create" record without a job stops here as an orphan; with a job the predicate fails and
  // the search goes on to handle_vms_create_reply. For "vm-migration" the live transfer row comes
  // even earlier, so a live copy is not kept as an orphan for want of a job.
  return flow<&keep_as_orphan>(stored, &vi_without_job).orphan("STOR_REPLY: missing JobStore ({})").by(kStoredMethod);
}

// First by the reply's own method; a method without a matching row goes on to the stored method.
// A reply kind whose completion is still to come matches the row after its own (an "unexpected"
// or "unhandled" WARN, or the orphan path); its completion is one row placed before that one.
constexpr std::array kFlows{
    flow<&keep_as_orphan>("vms-add-nic", &not_both).orphan("STOR_REPLY: missing ViStore/JobStore (vms-add-nic/vm-remove-nic)"),
    flow<&keep_as_orphan>("vm-remove-nic", &not_both).orphan("STOR_REPLY: missing ViStore/JobStore (vms-add-nic/vm-remove-nic)"),
    flow<&handlers::handle_nic_reply>("vms-add-nic", &both),
    flow<&handlers::handle_nic_reply>("vm-remove-nic", &both),
    flow<&handlers::remove_disk_reply>("vm-remove-disk", &both),
    flow<&keep_as_orphan>("vm-remove-disk", &not_both).orphan("STOR_REPLY: missing ViStore/JobStore (vm-remove-disk)"),
    flow<&to_waiting_method>("golden-image-clones")
        .noting(Level::Debug, "STOR_REPLY: os-image fan-out reply (golden-image-clones) — completion via waiter"),
    flow<&to_waiting_method>("golden-image-remove")
        .noting(Level::Debug, "STOR_REPLY: os-image fan-out reply (golden-image-remove) — completion via waiter"),
    flow<&to_waiting_method>("filesystems-remove")
        .noting(Level::Debug, "STOR_REPLY: teardown reply (filesystems-remove) — completion via waiter"),
    flow<&keep_as_orphan_for_waiter>("pools-get", &no_job).orphan("STOR_REPLY: missing JobStore (pools-get)"),
    flow<&handle_pools_get_reply>("pools-get", &has_job),
    flow<&keep_as_orphan_for_waiter>("pools-list", &no_job).orphan("STOR_REPLY: missing JobStore (pools-list)"),
    flow<&handle_pools_list_reply>("pools-list", &has_job),
    flow<&to_waiting_method>("filesystems-get", &for_backup_dataset_stat)
        .noting(Level::Debug, "STOR_REPLY: backup dataset stat — completion via waiter"),
    flow<&keep_as_orphan_for_waiter>("filesystems-get", &no_job).orphan("STOR_REPLY: missing JobStore (filesystems-get)"),
    flow<&complete_filesystems_get>("filesystems-get", &has_job),
    flow<&to_waiting_method>("filesystems-create", &for_backup_dataset_create)
        .noting(Level::Debug, "STOR_REPLY: backup-dataset-create relay — completion via waiter"),
    flow<&handlers::vdc_storage_enable_reply>("filesystems-create", &for_vdc_storage_enable),
    flow<&to_waiting_method_naming_job>("filesystems-create")
        .noting(Level::Warn, "STOR_REPLY: filesystems-create with unexpected job_method"),
    flow<&to_waiting_method>("snapshot-remove", &for_backup_snapshot_remove)
        .noting(Level::Debug, "STOR_REPLY: snapshot-remove relay — completion via waiter"),
    flow<&handlers::handle_backup_parent_prune_reply>("snapshot-remove", &for_backup_parent_prune),
    flow<&to_waiting_method_naming_job>("snapshot-remove")
        .noting(Level::Warn, "STOR_REPLY: snapshot-remove with unexpected job_method"),
    flow<&give_up>("backup-send", &not_both)
        .noting(Level::Debug, "STOR_REPLY: missing ViStore/JobStore for backup-send, skipping"),
    flow<&handlers::handle_backup_dataset_send_reply>("backup-send", &for_backup_dataset_send),
    flow<&handlers::handle_vm_backup_send_reply>("backup-send", &for_vm_backup_send),
    flow<&to_waiting_method>("backup-send").noting(Level::Warn, "STOR_REPLY: backup-send with unexpected stored_method={}"),
    flow<&give_up>("backup-receive", &no_vi).noting(Level::Debug, "STOR_REPLY: missing ViStore for backup-recv, skipping"),
    flow<&handlers::handle_backup_dataset_receive_reply>("backup-receive", &for_backup_dataset_receive),
    flow<&handlers::backup_recv_reply>("backup-receive", &for_vm_backup_restore),
    flow<&to_waiting_method>("backup-receive")
        .noting(Level::Warn, "STOR_REPLY: backup-recv with unexpected stored_method={}"),
    flow<&keep_as_orphan>("vm-send-receive", &no_vi).orphan("STOR_REPLY: missing ViStore (vm-send-receive)"),
    // A live migration's storage copy: its pipeline waits for the reply.
    flow<&handlers::live_transfer_taken>("vm-send-receive", &handlers::is_live_transfer_reply),
    // An image import's receive on one pool.
    flow<&handlers::handle_os_image_import_reply>("vm-send-receive", &for_os_image_import),
    // A migration's dataset copy.
    flow<&handlers::handle_migration_send_receive>("vm-send-receive", &handlers::is_migration_copy_reply),
    flow<&to_waiting_method>("vm-send-receive")
        .noting(Level::Warn, "STOR_REPLY: vm-send-receive with unexpected stored_method={}"),

    // By the stored method.
    flow<&keep_as_orphan>("vm-remove-disk", &vi_without_job)
        .orphan("STOR_REPLY: missing JobStore (vm-remove-disk, undefined method)")
        .by(kStoredMethod),
    needs_job("vms-add-disk"),
    needs_job("vms-disk-resize"),
    needs_job("vms-snapshot"),
    needs_job("vms-snapshot-remove"),
    needs_job("vms-rollback"),
    needs_job("vms-create"),
    needs_job("vms-remove"),
    // A live migration's storage copy whatever its reply names: its pipeline waits for the reply.
    flow<&handlers::live_transfer_taken>("vm-migration", &handlers::is_live_transfer_reply).by(kStoredMethod),
    needs_job("vm-migration"),
    needs_job("vm-import-area-process"),
    needs_job("filesystems-set"),
    flow<&handlers::remove_disk_reply>("vm-remove-disk", &both).by(kStoredMethod),
    flow<&handlers::handle_add_disk_reply>("vms-add-disk", &both).by(kStoredMethod),
    flow<&handlers::handle_disk_resize_reply>("vms-disk-resize", &both).by(kStoredMethod),
    flow<&handlers::handle_vms_create_reply>("vms-create", &both).by(kStoredMethod),
    // An import area item made a VM: the agent renamed the received dataset.
    flow<&handlers::handle_import_area_reply>("vm-import-area-process", &both).by(kStoredMethod),
    // A VM's snapshot taken, removed or rolled back to.
    flow<&handlers::handle_vms_snapshot_reply>("vms-snapshot", &both).by(kStoredMethod),
    flow<&handlers::handle_vms_snapshot_remove_reply>("vms-snapshot-remove", &both).by(kStoredMethod),
    flow<&handlers::handle_vms_rollback_reply>("vms-rollback", &both).by(kStoredMethod),
    flow<&complete_filesystems_set>("filesystems-set", &both).by(kStoredMethod),
    // A VM's removal, and the dataset removal that ends a storage migration.
    flow<&handlers::handle_vms_remove_reply>("vms-remove", &both).by(kStoredMethod),
    flow<&handlers::handle_vms_remove_reply>("vm-migration", &both).by(kStoredMethod),
    flow<&to_waiting_method>("*", &has_vi).noting(Level::Warn, "STOR_REPLY: unhandled stored_method={}").by(kStoredMethod),
    flow<&handle_pools_list_reply>("pools-list", &job_without_vi).by(kStoredMethod),
    flow<&handle_pools_get_reply>("pools-get", &job_without_vi).by(kStoredMethod),
    flow<&to_waiting_method>("golden-image-clones", &job_without_vi).by(kStoredMethod),
    flow<&to_waiting_method>("golden-image-remove", &job_without_vi).by(kStoredMethod),
    flow<&handlers::vdc_storage_enable_reply>("vdc-storage-enable", &job_without_vi).by(kStoredMethod),
    flow<&to_waiting_method>("*", &job_without_vi).noting(Level::Warn, "STOR_REPLY: unhandled job_method={}").by(kStoredMethod),
};

void log_route(const AgentReply& in) {
  // A reply without a method is logged with an empty one; it can still be routed by its stored
  // method.
  NLOG_DEBUG(kLogTarget, "STOR_REPLY: method={}", reply_method(in).value_or(std::string_view{}));
}

}  // namespace

// The array has static storage, so the returned view stays valid for the whole run.
std::span<const FlowRow> flows() noexcept { return kFlows; }

// No record is demanded up front, because the rows themselves tell the cases of missing records
// apart. The two stored-method "*" rows take what is left with a VM agent record or with a job
// alone, so `unmatched` is for replies with neither. A new row changes kFlows only; a new key
// would also have to keep index 1 for the stored method.
const ReplyArea kArea{
    .tag = "STOR_REPLY",
    .log_target = kLogTarget,
    .completion_log_target = handlers::kHandlersLogTarget,
    .missing_job_context = kNoRecords,
    .flows = kFlows,
    .keys = kKeys,
    .needs = Needs::Nothing,
    // Neither record: tracked nowhere, or a late reply of a finished request.
    .unmatched = flow<&keep_as_orphan_for_waiter>("").orphan(kNoRecords),
    .shown_key = kStoredMethod,
    .record = AreaRecord::VmAgent,
    .senders = Senders::Nodes,
    .trace = ReplyArea::Trace::WithReplyMethod,
    .log_route = &log_route,
    .method_area = {.log_target = handlers::kHandlersLogTarget,
                    .db_error = [](std::string text) { return error::DispatcherError::DatabaseError(std::move(text)); }},
};

// Gives an id in every case, so a delivery without one still goes through the area like the others
// instead of failing here.
std::string reply_rpc_id(const nivaro_rabbitmq::Properties& properties) {
  if (properties.correlation_id) return *properties.correlation_id;
  if (properties.headers) {
    // A header that is absent, or whose value gives no text, falls through to the last return.
    if (auto it = properties.headers->find("rpc_id"); it != properties.headers->end())
      if (auto text = amqp::field_value_text(it->second)) return *text;
  }
  // Replies without an id share this word, so it does not tell one request from another.
  return "unknown";
}

// The body is a view and `ctx` a reference, neither copied into the coroutine: both must outlive
// the awaited call. The id is taken by value and moved on.
boost::asio::awaitable<Outcome> handle_storage_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                     std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, std::move(rpc_id), body);
}

// The message is held by value, but its body is still a view of bytes the caller must keep until
// the coroutine ends.
boost::asio::awaitable<Outcome> handle_storage_reply(const ReplyAreaContext& ctx, ReplyMessage message,
                                                     road::DeliveryProgress progress) {
  co_return co_await handle_reply(kArea, ctx, std::move(message), std::move(progress));
}

boost::asio::awaitable<Outcome> handle_storage_reply_delivery(const ReplyAreaContext& ctx,
                                                              const nivaro_rabbitmq::Delivery& delivery,
                                                              road::DeliveryProgress progress) {
  // Views the delivery's own buffer as bytes without copying it. `delivery` must therefore stay
  // alive and unchanged until the awaited handling below has finished.
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(delivery.body.data()),
                                           delivery.body.size());
  co_return co_await handle_reply(
      kArea, ctx, {.rpc_id = reply_rpc_id(delivery.properties), .body = body, .user_id = delivery.properties.user_id},
      std::move(progress));
}

}  // namespace ndd::callbacks::storage
