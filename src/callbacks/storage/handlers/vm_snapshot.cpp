/*
 * Brings the database in line with what the storage agent did to a VM's snapshots and trims the
 * reply for the client. Each handler works on a copy of the reply, deals with an error first and
 * ends in snapshot_completion. Creation ties its database write to the outcome, so a failed
 * registration changes the answer. Removal and rollback instead run their own transactions before
 * answering, and a failure there is only logged, since the client still gets the storage result.
 */
#include "callbacks/storage/handlers/vm_snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "callbacks/storage/handlers/snapshot_completion.hpp"
#include "core/integer.hpp"
#include "db/entities/vm/restore.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/entities/vm/types.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = kVmSnapshotLogTarget;
constexpr std::string_view kSnapshotTag = "STOR_REPLY_SNAPSHOT";
constexpr std::string_view kRemoveTag = "STOR_REPLY_SNAPSHOT_REMOVE";
constexpr std::string_view kRollbackTag = "STOR_REPLY_ROLLBACK";

// The member's presence is enough, even with a null value.
bool has_error(const json& reply) { return reply.is_object() && reply.contains("error"); }

// The pointer leads into the reply itself, so edits through it change the answer, and it must not
// be used once the reply is moved. The data may be of another type than object, which callers
// check before reading or erasing members.
json* result_data(json& reply) {
  if (!reply.is_object()) return nullptr;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return nullptr;
  auto data = result->find("data");
  return data == result->end() ? nullptr : &*data;
}

std::int32_t vm_of(const AgentReply& in) { return in.vi->vm_id.value_or(0); }

std::string error_message(const json& reply) {
  const json* message = json_at(reply, {"error", "message"});
  return message && message->is_string() ? message->get<std::string>() : std::string("unknown error");
}

// The guid of the snapshot the removal request named, as its method kept it.
std::optional<std::string> named_guid(const AgentReply& in) {
  // A guid kept as anything but a string counts as not named.
  const json* kept = in.vi->params ? json_at(*in.vi->params, {"guid"}) : nullptr;
  if (kept && kept->is_string()) return kept->get<std::string>();
  return std::nullopt;
}

// Two guids as numbers: the agent may write one with a sign or leading zeros.
bool same_guid(std::string_view a, std::string_view b) {
  // Strips one plus sign, then leading zeros down to the last character: "+0042" becomes "42" and
  // "000" becomes "0". Comparing text rather than parsed integers leaves no room for overflow on
  // long guids.
  const auto bare = [](std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    return t;
  };
  return bare(a) == bare(b);
}

// Tells the client that the snapshot exists on storage although the database has no record of it.
json unregistered(const std::string& rpc_id) {
  return {{"error", {{"code", -16070}, {"message", "Failure mesh (snapshot has been created while unable to register it)"}}},
          {"id", rpc_id},
          {"jsonrpc", "2.0"}};
}

}  // namespace

boost::asio::awaitable<Completion> handle_vms_snapshot_reply(const AgentReply& in) {
  json answer = in.body;
  json* data = result_data(answer);
  // With an error or without data there is nothing to register, so the agent's reply is passed on
  // as it is.
  if (has_error(answer) || data == nullptr) co_return snapshot_completion(in, std::move(answer), kSnapshotTag);

  const std::int32_t vm_id = vm_of(in);
  // Replaces the whole answer, both for an unusable guid and for a registration that fails later.
  // It refers to the reply, which must therefore outlive the completion's write.
  auto failed = [&in](const std::string& why) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY_SNAPSHOT: register_snapshot_in_db failed: {}", why);
    return snapshot_completion(in, unregistered(in.rpc_id), kSnapshotTag, kLogTarget, false);
  };
  // Registering it under guid 0 would describe no snapshot at all.
  const std::optional<std::string> guid = data->is_object() ? reported_guid(json_at(*data, {"guid"})) : std::nullopt;
  if (!guid || !vmdb::is_decimal_number(*guid)) {
    NLOG_INFO(kLogTarget, "{}: completing", kSnapshotTag);
    co_return failed("no snapshot guid in the reply");
  }
  // A missing name is registered as an empty one, and a missing or unreadable time as 0; neither
  // stops the registration.
  const json* name_at = json_at(*data, {"name"});
  std::string name = name_at && name_at->is_string() ? name_at->get<std::string>() : std::string();
  const json* time_at = json_at(*data, {"time"});
  const std::int64_t time = time_at ? core::json_value_as_i64(*time_at).value_or(0) : 0;

  // The client sees the snapshot's own name; the database keeps the full one.
  if (name_at && name_at->is_string()) {
    // Cuts after the first "@": "pool/vm@daily" is shown as "daily", and a name without "@" stays
    // whole. Only the answer is changed, as the name variable is a separate copy.
    const auto at = name.find('@');
    (*data)["name"] = at == std::string::npos ? name : name.substr(at + 1);
  }
  // The success answer holds only if the registration is written with it; otherwise the failure
  // answer takes its place. The values are captured by copy because the write runs after this
  // coroutine's locals are gone.
  co_return snapshot_completion(in, std::move(answer), kSnapshotTag)
      .writing([vm_id, guid = *guid, name = std::move(name), time](db::Tx& tx) {
        return vmdb::register_snapshot_in_db(tx, vm_id, guid, name, time);
      },
               [failed](const db::DbError& e) { return failed(e.text()); });
}

boost::asio::awaitable<Completion> handle_vms_snapshot_remove_reply(const AgentReply& in) {
  json answer = in.body;
  const std::int32_t vm_id = vm_of(in);
  if (has_error(answer)) {
    const json* code_at = json_at(answer, {"error", "code"});
    // A missing or unreadable code reads as 0 and so counts as an ordinary failure.
    const std::int64_t code = code_at ? core::json_integer<std::int64_t>(*code_at).value_or(0) : 0;
    // These two codes mean the goal is already reached, so they fall through to the cleanup and a
    // success answer. Any other error leaves the records in place.
    if (code != -4450 && code != -4453) {
      NLOG_ERROR(kLogTarget, "STOR_REPLY_SNAPSHOT_REMOVE: failure code={} msg={}", code, error_message(answer));
      co_return snapshot_completion(in, std::move(answer), kRemoveTag);
    }
    // The agent no longer has it: its records go by the guid the method kept.
    const std::string guid = named_guid(in).value_or(std::string("0"));
    auto removed = co_await in.db.tx([&](db::Tx& tx) { return vmdb::remove_vm_snapshot_record(tx, vm_id, guid); });
    if (!removed)
      NLOG_ERROR(kLogTarget, "STOR_REPLY_SNAPSHOT_REMOVE: DB cleanup on -4450/-4453 failed: {}", removed.error().text());
    // Built afresh, since the agent's own reply is an error; the client sees a success even when
    // the cleanup above failed.
    co_return snapshot_completion(
        in,
        json{{"id", in.rpc_id},
             {"jsonrpc", "2.0"},
             {"result", {{"code", 1}, {"data", {{"message", "Snapshot has been removed"}}}}}},
        kRemoveTag);
  }

  json* data = result_data(answer);
  const std::string guid = (data ? reported_guid(json_at(*data, {"snap_guid"})) : std::nullopt).value_or(std::string());
  // The request named the snapshot: a reply that reports another one removes no records.
  const std::optional<std::string> named = named_guid(in);
  // Only two guids that are both present and differ stop the removal: "007" against "7" passes,
  // "8" against "7" does not. A mismatch is turned into a database error so that it takes the same
  // log path as a failed cleanup.
  Result<void, db::DbError> removed{};
  if (!guid.empty() && named && !same_guid(guid, *named))
    removed = unexpected(
        db::DbError::custom(fmt::format("the reply names snapshot guid {}, the request {}", guid, *named)));
  else
    removed = co_await in.db.tx([&](db::Tx& tx) { return vmdb::remove_vm_snapshot_record(tx, vm_id, guid); });
  if (removed)
    NLOG_INFO(kLogTarget, "STOR_REPLY_SNAPSHOT_REMOVE: snapshot removed from DB vm_id={} guid={}", vm_id, guid);
  else
    NLOG_ERROR(kLogTarget, "STOR_REPLY_SNAPSHOT_REMOVE: semifailure — snapshot removed on storage but DB cleanup failed: {}",
               removed.error().text());
  // The guid was copied above, so it can now be taken out of the client's answer. The type check
  // matters because erasing by key throws on a value that is no object.
  if (data && data->is_object()) data->erase("snap_guid");
  co_return snapshot_completion(in, std::move(answer), kRemoveTag);
}

boost::asio::awaitable<Completion> handle_vms_rollback_reply(const AgentReply& in) {
  json answer = in.body;
  if (has_error(answer)) {
    NLOG_ERROR(kLogTarget, "VM rollback failure: {}", error_message(answer));
    co_return snapshot_completion(in, std::move(answer), kRollbackTag);
  }
  json* data = result_data(answer);
  // Without data the reply is passed on and the database is left untouched.
  if (data == nullptr) co_return snapshot_completion(in, std::move(answer), kRollbackTag);

  const std::int32_t vm_id = vm_of(in);
  const bool object = data->is_object();
  const std::optional<std::string> guid = object ? reported_guid(json_at(*data, {"snap_guid"})) : std::nullopt;
  const json* crtime_at = object ? json_at(*data, {"crtime"}) : nullptr;
  // A missing or unreadable time becomes 0, and sizes or drops that are no objects become empty
  // ones, so the calls below get well-formed arguments.
  const std::int64_t crtime = crtime_at ? core::json_value_as_i64(*crtime_at).value_or(0) : 0;
  const json* sizes_at = object ? json_at(*data, {"orig_vol_sizes"}) : nullptr;
  const json sizes = sizes_at && sizes_at->is_object() ? *sizes_at : json::object();
  const json* drops_at = object ? json_at(*data, {"drops"}) : nullptr;
  const json drops = drops_at && drops_at->is_object() ? *drops_at : json::object();

  // Without the snapshot's guid there is no configuration to restore: the VM keeps its own.
  if (!guid || !vmdb::is_decimal_number(*guid)) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY_ROLLBACK: vm_restore_cfg_from_snapshot failed: {}", "no snapshot guid in the reply");
  } else {
    // Restore and purge run in separate transactions: a restore that fails is logged and does not
    // undo or prevent the purge.
    auto restored = co_await in.db.tx(
        [&](db::Tx& tx) { return vmdb::vm_restore_cfg_from_snapshot(tx, vm_id, *guid, sizes); });
    if (!restored)
      NLOG_ERROR(kLogTarget, "STOR_REPLY_ROLLBACK: vm_restore_cfg_from_snapshot failed: {}", restored.error().text());
  }
  const std::string purged_guid = guid.value_or(std::string());
  auto purged =
      co_await in.db.tx([&](db::Tx& tx) { return vmdb::purge_vm_snapshots(tx, vm_id, crtime, purged_guid, drops); });
  if (!purged) NLOG_ERROR(kLogTarget, "STOR_REPLY_ROLLBACK: purge_vm_snapshots failed: {}", purged.error().text());

  if (object) {
    // Must follow the reads above, whose pointers lead into this same data. These members served
    // the database work and are not meant for the client's answer.
    for (const char* member : {"crtime", "snap_guid", "drops", "orig_vol_sizes", "item"}) data->erase(member);
  }
  co_return snapshot_completion(in, std::move(answer), kRollbackTag);
}

}  // namespace ndd::callbacks::storage::handlers
