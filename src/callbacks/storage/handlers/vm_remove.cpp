/*
 * Turns one agent reply into a Completion that carries the answer and the database writes to run
 * with it. The record's method splits migrations from removals, and an "error" member in the reply
 * splits failures from successes. The finish helper builds most answers, and further helpers then
 * chain writes onto the result. Writes added with writing can replace the whole answer when they
 * fail, while those added with writing_if_possible only log, so the deletion uses the first and
 * unlocks and status changes the second.
 */
#include "callbacks/storage/handlers/vm_remove.hpp"

#include <fmt/format.h>

#include "callbacks/shared/client_job.hpp"
#include "callbacks/shared/edge_finalize.hpp"
#include "domain/edge/removal_context.hpp"
#include "domain/vm/reverts.hpp"
#include "callbacks/storage/handlers/common.hpp"
#include "core/integer.hpp"
#include "core/uuid.hpp"
#include "db/entities/migration/state.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/removal.hpp"
#include "db/entities/vm/status.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::storage::handlers {

using error::DispatcherError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

// Shared by the removal and the migration paths; the tag in each line tells them apart.
constexpr std::string_view kLogTarget = kVmLifecycleLogTarget;
constexpr std::string_view kRemoveTag = "STOR_REPLY vms-remove";
constexpr std::string_view kMigrationTag = "STOR_REPLY_MIGRATION";
// Whose completion it is: the tag of its lines and what it logs when its outcome cannot be recorded.
struct Completing {
  std::string_view tag;
  std::string_view not_recorded;
};
constexpr Completing kRemoval{kRemoveTag, "STOR_REPLY vms-remove: complete_request failed: {}"};
constexpr Completing kMigration{kMigrationTag, "STOR_REPLY_MIGRATION: complete_request failed: {}"};
constexpr std::string_view kEdgeParentNotRecorded = "STOR_REPLY edge-remove: complete_request failed for parent: {}";
// The agent error that still ends in a deletion and a success answer; see removal_failed.
constexpr std::int32_t kOrphanCode = -52;
// Serves both as the code in the client's error and as the completion's own code.
constexpr std::int32_t kMigrationFailed = -25310;

// Keeps the low 32 bits and reads them as signed, so nothing is rejected for its size: 4294967297
// becomes 1, 4294967244 becomes -52, and -52 stays -52.
std::int32_t low_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// An edge router VM's outcome answers its edge's request.
Completion finish(const AgentReply& in, json answer, std::int32_t code, const Completing& by) {
  Completion done = Completion::complete(std::move(answer), code, by.tag, {});
  done.not_recorded = by.not_recorded;
  // Only a client's own job is journalled. The migration path may still switch this off
  // afterwards, so it has to be set here first.
  done.journal = is_client_job(*in.job);
  done.remove_record = true;
  return answering_edge_parent(std::move(done), *in.job, kEdgeParentNotRecorded);
}

// The inner code is 1 whatever code the completion itself carries; data may be null.
json result_answer(const std::string& id, json data) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
}

json error_answer(const std::string& id, std::int64_t code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Releases the lock the request took (a service VM's id is left alone), as a change of the
// completion's transaction.
Completion unlocking(Completion done, const AgentReply& in, std::int32_t vm_id) {
  // A lock the request did not take belongs to some other operation and must stay.
  if (vm_id < vmdb::kFirstUserVmId || !in.job->vm_locked) return done;
  // The id is captured by value because the write runs after this function has returned.
  return std::move(done).writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                                             [vm_id](const db::DbError& e) {
                                               NLOG_ERROR(kLogTarget,
                                                          "STOR_REPLY vms-remove: unlock_vm failed vm_id={}: {}", vm_id,
                                                          e.text());
                                             });
}

// The removed status and the deletion together, with the outcome: a VM that stays is never
// shown removed, nor answered removed.
DomainWrite deleting(std::int32_t vm_id, std::int32_t status, std::int32_t progress) {
  return [vm_id, status, progress](db::Tx& tx) -> Result<void, db::DbError> {
    // The status goes first, and its error ends the write before delete_vm is tried. Either error
    // reaches the handler given to writing, which swaps the success answer for a failure.
    if (auto written = vmdb::update_vm_status(tx, vm_id, status, progress); !written) {
      NLOG_ERROR(kLogTarget, "STOR_REPLY vms-remove: update_vm_status failed: {}", written.error().text());
      return unexpected(std::move(written.error()));
    }
    return vmdb::delete_vm(tx, vm_id);
  };
}

// A deletion that failed: the VM stays, its lock goes so that the removal can be asked again, and
// the client learns it failed.
Completion deletion_failed(const AgentReply& in, std::int32_t vm_id, const db::DbError& e) {
  // The database error is wrapped as a VM error first, so its JSON-RPC code serves both the answer
  // and the completion.
  const auto failed = DispatcherError(error::VmError::RemoveDbError(e.text())).to_jsonrpc_response(std::nullopt);
  return unlocking(finish(in, error_answer(in.rpc_id, failed.code, failed.message.value_or("")), failed.code, kRemoval),
                   in, vm_id);
}

// An edge router's VM is gone: its edge removal request is answered instead of the VM's own,
// whose records go.
Completion answer_edge_parent(const std::string& parent, json item) {
  NLOG_INFO(kLogTarget, "STOR_REPLY edge-remove: parent={}", parent);
  Completion done = Completion::complete(result_answer(parent, std::move(item)), 1, "STOR_REPLY edge-remove", {});
  // The outcome is recorded and answered under the parent's id, not under the rpc_id of the VM's
  // step.
  done.request = parent;
  done.log_target = kLogTarget;
  done.not_recorded = kEdgeParentNotRecorded;
  done.remove_record = true;
  return done;
}

// Sorts an agent error into three cases: an orphan is deleted and answered as a success, a service
// VM only gets the error passed on, and a user VM is also unlocked and has its admin status put
// back.
Completion removal_failed(const AgentReply& in, std::int32_t vm_id) {
  const json* code_at = json_at(in.body, {"error", "code"});
  const json* message_at = json_at(in.body, {"error", "message"});
  // A code that is missing or does not read as an integer becomes -1. It is read at 64 bits and
  // then cut, so the comparison with the orphan code below works on the cut value.
  const std::optional<std::int64_t> read = code_at ? core::json_integer<std::int64_t>(*code_at) : std::nullopt;
  const std::int32_t code = read ? low_bits(*read) : -1;
  const std::string message =
      message_at && message_at->is_string() ? message_at->get<std::string>() : std::string("Unknown error");
  NLOG_ERROR(kLogTarget, "RPC id {}; vms-remove() failed: error code == {}; {}", in.rpc_id, code, message);
  if (code == kOrphanCode) {
    // Same deletion as a normal removal, but with status 8 and progress 33 instead of 9 and 100.
    // If it fails, the client gets the database failure rather than the agent's -52.
    Completion removed = finish(in, result_answer(in.rpc_id, fmt::format("vm id=={} has been removed as orphan", vm_id)),
                                1, kRemoval)
                             .writing(deleting(vm_id, 8, 33), [&in, vm_id](const db::DbError& e) {
                               NLOG_ERROR(kLogTarget, "STOR_REPLY vms-remove: delete_vm failed for orphan: {}", e.text());
                               return deletion_failed(in, vm_id, e);
                             });
    return finalizing_edge_remove(std::move(removed), in.ctx, *in.job);
  }
  Completion done = finish(in, error_answer(in.rpc_id, code, message), code, kRemoval);
  // Below the first user id there is neither a lock to release nor a status to revert.
  if (vm_id < vmdb::kFirstUserVmId) return done;
  done = unlocking(std::move(done), in, vm_id);
  // There may be nothing to revert, in which case no write is added. A revert that fails is
  // dropped without a log line, and the agent's error is still answered.
  if (auto revert = domain::vm::speculative_admin_status_revert(
          domain::edge::removal_admin_context(*in.job, *in.vi), kRemoveTag, vm_id, vmdb::kStatusRemoving))
    done = std::move(done).writing_if_possible(std::move(*revert), [](const db::DbError&) {});
  return done;
}

}  // namespace

// Params "vm_id" is tried only when "id" is absent. An "id" that is present but no integer, as in
// {"id": "abc", "vm_id": 7}, skips the 7 and falls back to the record's own vm_id.
std::int32_t removal_vm_id(const stores::ViRecord& record) {
  if (record.params && record.params->is_object()) {
    const json* id = json_at(*record.params, {"id"});
    if (!id) id = json_at(*record.params, {"vm_id"});
    if (id) {
      if (const auto value = core::json_integer<std::int64_t>(*id)) return low_bits(*value);
    }
  }
  return record.vm_id.value_or(0);
}

// The lock a dataset copy's request took for the copy goes with its answer.
Completion releasing_copy_lock(Completion done, const AgentReply& in, std::int32_t vm_id) {
  // Same conditions as unlocking; only the log line differs, naming the migration.
  if (vm_id < vmdb::kFirstUserVmId || !in.job->vm_locked) return done;
  return std::move(done).writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                                             [vm_id](const db::DbError& e) {
                                               NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: unlock_vm failed vm_id={}: {}",
                                                          vm_id, e.text());
                                             });
}

// Ends a migration without deleting the VM: it settles whether the copy failed, whether the
// journal row may be touched, and then writes the VM's status along with the answer.
boost::asio::awaitable<Completion> complete_migration_dataset_removal(const AgentReply& in) {
  const std::int32_t vm_id = in.vi->vm_id.value_or(0);
  NLOG_INFO(kLogTarget, "Migration VM={} 'vms-remove' Dataset removed '{}'", vm_id, in.rpc_id);
  // A failure the receiving side kept, else one the storage agent reports now.
  std::optional<std::string> failed = in.vi->svc_data;
  // A failure kept in svc_data wins: the migration counts as failed even if the agent now reports
  // success.
  if (!failed && in.body.is_object() && in.body.contains("error")) {
    const json* message = json_at(in.body, {"error", "message"});
    // An error without a text message is kept as its JSON. This reason goes to the log only; the
    // client gets a fixed message.
    failed = message && message->is_string() ? message->get<std::string>() : compact_json(in.body["error"]);
  }
  // A migration of vm-migrate was answered when it was accepted: its journal row stays as it is.
  bool of_a_migration = false;
  // An rpc_id that is no UUID skips the lookup, and a lookup that fails counts as no migration
  // found, so the journal setting from finish then stands.
  if (const auto id = core::Uuid::parse(in.rpc_id)) {
    auto row = co_await in.db.with_connection(
        [&id](db::Tx& tx) { return db::entities::migration::find_migration_state_by_id(tx, *id); });
    of_a_migration = row && *row;
  }
  // Both outcomes pass through here, so the journal rule and the unlock hold for success and
  // failure alike.
  const auto finish_copy = [&](json answer, std::int32_t code) {
    Completion done = finish(in, std::move(answer), code, kMigration);
    if (of_a_migration) done.journal = false;
    return releasing_copy_lock(std::move(done), in, vm_id);
  };
  if (!failed) {
    NLOG_INFO(kLogTarget, "Migration VM={} completed {}", vm_id, in.rpc_id);
    // The completion's code is 0 here although the answer's result carries 1. A status write that
    // fails is logged and the client is still told the migration completed.
    co_return finish_copy(result_answer(in.rpc_id, fmt::format("VM {} migration completed", vm_id)), 0)
        .writing_if_possible([vm_id](db::Tx& tx) { return vmdb::upsert_vm_status(tx, vm_id, 1, 100); },
                             [vm_id](const db::DbError& e) {
                               NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: failed to log OFFLINE for vm_id={}: {}",
                                          vm_id, e.text());
                             });
  }
  NLOG_INFO(kLogTarget, "Migration VM={} failed: {} {}", vm_id, *failed, in.rpc_id);
  // Status 19 marks the failed migration, also at progress 100. The lock is released as on
  // success, so the VM does not stay locked.
  co_return finish_copy(error_answer(in.rpc_id, kMigrationFailed, fmt::format("VM {} migration failed", vm_id)),
                       kMigrationFailed)
      .writing_if_possible([vm_id](db::Tx& tx) { return vmdb::upsert_vm_status(tx, vm_id, 19, 100); },
                           [vm_id](const db::DbError& e) {
                             NLOG_ERROR(kLogTarget,
                                        "STOR_REPLY_MIGRATION: failed to log MIGRATION_FAILED for vm_id={}: {}", vm_id,
                                        e.text());
                           });
}

boost::asio::awaitable<Completion> handle_vms_remove_reply(const AgentReply& in) {
  // This test must come first: below it, a reply without an error deletes the VM, which a finished
  // migration has to keep.
  if (in.vi->method == "vm-migration") co_return co_await complete_migration_dataset_removal(in);
  const std::int32_t vm_id = removal_vm_id(*in.vi);
  // The presence of "error" decides, whatever its value.
  if (in.body.is_object() && in.body.contains("error")) co_return removal_failed(in, vm_id);

  NLOG_DEBUG(kLogTarget, "VM v4: completing deletion {}", in.rpc_id);
  // Stays null when the params hold no "item", and the answer then carries null data.
  json item = json(nullptr);
  if (in.vi->params && in.vi->params->is_object()) {
    if (const json* at = json_at(*in.vi->params, {"item"})) item = *at;
  }
  // The parent is dereferenced here, so is_edge_router_job may hold only for a job that has one.
  Completion removed = is_edge_router_job(*in.job)
                           ? answer_edge_parent(*in.job->parent, std::move(item))
                           : finish(in, result_answer(in.rpc_id, std::move(item)), 1, kRemoval);
  // The handler keeps a reference to the reply, so the reply must stay alive until the
  // completion's writes have run. No unlock is added on success; deletion_failed adds it when the
  // VM stays.
  removed = std::move(removed).writing(deleting(vm_id, 9, 100), [&in, vm_id](const db::DbError& e) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY vms-remove: delete_vm failed: {}", e.text());
    return deletion_failed(in, vm_id, e);
  });
  co_return finalizing_edge_remove(std::move(removed), in.ctx, *in.job);
}

}  // namespace ndd::callbacks::storage::handlers
