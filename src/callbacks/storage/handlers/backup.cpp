/*
 * Turns the storage agents' answers about backup transfers into Completion values that say what to
 * record, which records to drop and which command may follow. A send reply passes through one
 * builder that evens out its possible shapes; the VM variant then derives an optional snapshot
 * removal, whose own reply comes back to a handler here. A receive reply first gives its port
 * back, whatever the result; for a VM it then builds an import record, narrows the vDC in it and
 * attaches the database write to the completion.
 */
#include "callbacks/storage/handlers/backup.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "callbacks/shared/context.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/storage/handlers/snapshot_completion.hpp"
#include "core/integer.hpp"
#include "core/json_bounded.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/tx.hpp"
#include "domain/backup/transfer_rules.hpp"
#include "frame/agent_call.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "stores/vi.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;
using nivaro_observability::Level;

namespace {

// The tags open the log lines of their handlers and are passed on with the completion, so a log
// line and its outcome can be matched.
constexpr std::string_view kSendTag = "STOR_REPLY_BACKUP_DATASET_SEND";
constexpr std::string_view kReceiveTag = "STOR_REPLY_BACKUP_DATASET_RECEIVE";
constexpr std::string_view kVmSendTag = "STOR_REPLY_BACKUP_SEND";
constexpr std::string_view kRecvTag = "STOR_REPLY_BACKUP_RECV";
constexpr std::string_view kPoolsPrefix = "/pools/";
// Used when a failed receive carries no readable code; build_backup_send_response falls back to
// the same number.
constexpr std::int64_t kRecvFailedCode = 20;
// Reported when the agent succeeded but the import area write failed, so it never comes from the
// agent's own reply.
constexpr std::int32_t kImportAreaWriteFailed = -78;

// The result points into `v`, so it is valid only while `v` lives and is not changed. A key whose
// value is JSON null still counts as present.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Null for a missing path and for a value of another type, so a caller may read the result as a
// string without a further check.
const json* string_at(const json& v, std::initializer_list<std::string_view> path) {
  const json* at = json_at(v, path);
  return at != nullptr && at->is_string() ? at : nullptr;
}

// Missing parameters, a missing key and a value that is not a string all give an empty string;
// callers cannot tell them apart.
std::string text_member(const json* v, std::string_view key) {
  const json* m = v != nullptr ? member(*v, key) : nullptr;
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Checks characters and length, not range: signs, spaces and an empty text fail, and 20 digits is
// the longest text accepted. The largest 64-bit unsigned number, 18446744073709551615, has exactly
// 20.
bool decimal_digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A guid the agent reports, when it is one the numeric(20,0) columns hold.
std::optional<std::string> reported_decimal(const json* value) {
  // An unsigned JSON number needs no digit check, since its decimal text has at most 20 digits.
  // Any other value goes through reported_guid and must then pass decimal_digits.
  if (value != nullptr && value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  auto text = reported_guid(value);
  if (!text || !decimal_digits(*text)) return std::nullopt;
  return text;
}

// The text after the last "/" (the whole name without one).
std::string_view last_component(std::string_view name) {
  // "tank/vm1/disk_0" gives "disk_0"; a name that ends in a slash gives an empty view. The view
  // borrows from `name`.
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Takes a pointer so that the result of member() can be passed straight in, a missing member
// giving no size.
std::optional<std::int64_t> size_of(const json* value) {
  if (value == nullptr) return std::nullopt;
  return core::json_value_as_i64(*value);
}

// A snapshot the agent names for a received dataset: its short name, or the target's own.
bool restored_snapshot_name(std::string_view name, std::string_view target) {
  // The length test comes first so that the index of the "@" stays in range. With target
  // "tank/vm1", "tank/vm1@s1" is cut to "s1" before the check, while "tank/vm10@s1" keeps its
  // prefix because "0" stands where "@" must be.
  if (name.size() > target.size() && name.starts_with(target) && name[target.size()] == '@')
    name.remove_prefix(target.size() + 1);
  return domain::backup::is_valid_backup_name(name);
}

json error_response(std::string_view rpc_id, std::int64_t code, std::string message) {
  return json{{"id", std::string(rpc_id)}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

}  // namespace

// Failure is decided first, then one of two shapes is built. An error result always has a string
// at "/error/message", and the handlers rely on that to tell the outcomes apart.
json build_backup_send_response(std::string_view rpc_id, const json& reply) {
  const json id(std::string{rpc_id});
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  bool failed = false;
  // The mere presence of "error" means failure, and "/result/code" is then not looked at. An
  // "error" that is null ends as code 20 with the default message.
  if (const json* error = member(reply, "error")) {
    failed = true;
    const json* c = member(*error, "code");
    code = c != nullptr ? core::json_integer<std::int64_t>(*c) : std::nullopt;
    if (!code) code = 20;
    if (const json* m = member(*error, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
  } else if (const json* c = json_at(reply, {"result", "code"}); c != nullptr && c->is_number_integer()) {
    // A code that cannot be read as a 64-bit integer does not count as a failure. With code 5 the
    // message is taken from "/result/message", then from "/result/data/message", else the default
    // is used.
    if (const auto n = core::json_integer<std::int64_t>(*c); n && *n != 1) {
      failed = true;
      code = *n;
      if (const json* m = string_at(reply, {"result", "message"}))
        message = m->get<std::string>();
      else if (const json* dm = string_at(reply, {"result", "data", "message"}))
        message = dm->get<std::string>();
    }
  }
  if (failed) {
    std::string text = message.value_or("backup send failed");
    std::string lower = text;
    // The lowered copy serves the comparison below; the client gets the text in its original case.
    // Only ASCII letters are changed, so the result does not depend on the locale.
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // `code` is set on each path that sets `failed`. The prefix is added once: "GUID of snapshot
    // s1 differs" becomes "Snapshot not found: GUID of snapshot s1 differs", while a text that
    // already says "snapshot not found" in any case stays as it is.
    if (*code == -7016 && lower.find("guid of snapshot") != std::string::npos &&
        lower.find("snapshot not found") == std::string::npos)
      text = fmt::format("Snapshot not found: {}", text);
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", *code}, {"message", std::move(text)}}}};
  }
  // The fields may sit in "/result/data", directly in "result" or at the top level; the first of
  // these that exists is used whole, and fields are not gathered from several levels.
  const json* source = json_at(reply, {"result", "data"});
  if (source == nullptr) source = member(reply, "result");
  if (source == nullptr) source = &reply;
  json data = json::object();
  const json* snap_name = member(*source, "snap_name");
  // "snap_name" is present in every success, empty when the agent gave no string; the other fields
  // are left out instead when they are missing.
  data["snap_name"] = snap_name != nullptr && snap_name->is_string() ? *snap_name : json("");
  if (auto guid = reported_guid(member(*source, "snap_guid"))) data["snap_guid"] = *guid;
  if (const json* creation = member(*source, "snap_creation")) data["snap_creation"] = *creation;
  // The order is the priority, and the first key present decides. If "size_bytes" is there but
  // cannot be converted, the loop still stops and the response has no size. Whichever key supplied
  // the number, the client sees it as "size_bytes".
  for (const std::string_view key : {"size_bytes", "transferred", "tranferred"}) {
    const json* size = member(*source, key);
    if (size == nullptr) continue;
    if (auto n = core::json_value_as_i64(*size)) data["size_bytes"] = *n;
    break;
  }
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
}

boost::asio::awaitable<Completion> handle_backup_dataset_send_reply(const AgentReply& in) {
  json response = build_backup_send_response(in.rpc_id, in.body);
  // Works on the built response rather than the agent's body, so a failure told through
  // "/result/code" is logged as one too. `failure` points into `response`, which must not be moved
  // before the log line.
  if (const json* failure = string_at(response, {"error", "message"})) {
    NLOG_ERROR(kBackupLogTarget, "{}: backup-send error: {}", kSendTag, failure->get<std::string>());
  } else {
    const json* snap = string_at(response, {"result", "data", "snap_name"});
    // The extra parentheses keep the field list one macro argument: braces alone do not shield its
    // commas from the preprocessor.
    NLOG_WITH(Level::Info, kBackupLogTarget, ({{"snap_name", snap != nullptr ? snap->get<std::string>() : std::string()}}),
              "{}: done", kSendTag);
  }
  Completion done = Completion::complete(std::move(response), kSendTag, {});
  done.log_target = kBackupLogTarget;
  done.remove_record = true;
  // The braces are left unfilled on purpose: this is a format string whose error text is not known
  // yet.
  done.not_recorded = "STOR_REPLY_BACKUP_DATASET_SEND: complete_request failed: {}";
  co_return done;
}

boost::asio::awaitable<Completion> handle_backup_dataset_receive_reply(const AgentReply& in) {
  auto ports = in.ctx.stores.snd_rcv_ports();
  // Opening the port store and releasing the port can both fail; the two errors are folded into
  // one result and logged once. Neither stops the completion, so the request still gets its
  // outcome.
  Result<void, error::DispatcherError> released =
      ports ? (*ports)->release(in.rpc_id) : Result<void, error::DispatcherError>(unexpected(std::move(ports.error())));
  if (!released) NLOG_ERROR(kBackupLogTarget, "{}: release port failed: {}", kReceiveTag, released.error().to_string());

  // Needed for the log lines alone, so a missing record or name leaves it empty and changes
  // nothing else.
  std::string dataset;
  if (in.vi != nullptr && in.vi->params)
    if (const json* name = json_at(*in.vi->params, {"dataset_name"}); name != nullptr && name->is_string())
      dataset = name->get<std::string>();
  // This test chooses the log line and no more: the body is passed to the completion unchanged in
  // both cases.
  if (const json* failure = string_at(in.body, {"error", "message"})) {
    NLOG_WARN(kBackupLogTarget, "{}: dataset={} receive failed: {}", kReceiveTag, dataset, failure->get<std::string>());
  } else {
    // The guid is accepted under "data" or directly under "result", and one that cannot be read is
    // logged as an empty text.
    const json* guid = json_at(in.body, {"result", "data", "dataset_guid"});
    if (guid == nullptr) guid = json_at(in.body, {"result", "dataset_guid"});
    NLOG_WITH(Level::Info, kBackupLogTarget,
              ({{"dataset", dataset}, {"dataset_guid", reported_guid(guid).value_or("")}}), "{}: received",
              kReceiveTag);
  }
  // The journal row gets the agent's reply; the client had its answer from the method itself.
  Completion done = Completion::complete(in.body, kReceiveTag, {});
  done.log_target = kBackupLogTarget;
  done.remove_record = true;
  co_return done;
}

// Needs `in.vi` to be set, as it is dereferenced without a test. The prune is worked out before
// the completion is built, because `failure` points into `response` and the response is moved
// there.
boost::asio::awaitable<Completion> handle_vm_backup_send_reply(const AgentReply& in) {
  const std::int32_t vm_id = in.vi->vm_id.value_or(0);
  json response = build_backup_send_response(in.rpc_id, in.body);
  const json* failure = string_at(response, {"error", "message"});
  if (failure != nullptr)
    NLOG_ERROR(kBackupLogTarget, "{}: vm_id={} backup-send error: {}", kVmSendTag, vm_id, failure->get<std::string>());
  else
    NLOG_WITH(Level::Info, kBackupLogTarget,
              ({{"vm_id", std::int64_t{vm_id}}, {"snap_name", text_member(json_at(response, {"result", "data"}), "snap_name")}}),
              "{}: done", kVmSendTag);
  std::optional<FollowUp> prune;
  // A failed send must keep its parent snapshot, and without a VM id there are no rows to compare
  // the parent with.
  if (failure == nullptr && vm_id != 0) {
    // The parent is looked for among the VM's own snapshot rows only.
    auto rows = co_await in.db.with_connection(
        [vm_id](db::Tx& tx) { return db::entities::vm::fetch_vm_snapshots(tx, 0, vm_id, true); });
    if (!rows) {
      // An unreadable list skips the prune but not the completion: the send itself has succeeded.
      NLOG_WARN(kBackupLogTarget, "BACKUP_PRUNE: snapshots of vm_id={} unreadable: {}", vm_id, rows.error().text());
    } else {
      std::vector<std::string> names;
      for (const auto& row : *rows)
        if (row.name) names.push_back(*row.name);
      // May come back empty for several harmless reasons, for example a full send that names no
      // parent.
      prune = backup_parent_prune(in, names);
    }
  }
  // The lock goes in the outcome's transaction; a sync client gets the response a second time.
  Completion done = snapshot_completion(in, std::move(response), kVmSendTag, kBackupLogTarget, false);
  done.not_recorded = "STOR_REPLY_BACKUP_SEND: complete_request failed: {}";
  // Attached to the completion rather than sent here, so the command travels with the outcome it
  // depends on.
  if (prune) done.follow_ups.push_back(std::move(*prune));
  co_return done;
}

std::optional<FollowUp> backup_parent_prune(const AgentReply& in, const std::vector<std::string>& snapshots) {
  if (in.vi == nullptr || !in.vi->params) return std::nullopt;
  const json& params = *in.vi->params;
  const json* dataset = member(params, "dataset_name");
  const json* node_value = member(params, "node_id");
  const json* parent = member(params, "parent_snap");
  // Each of the three values is needed to name the snapshot and the agent that removes it, so if
  // one is missing or a name is not a string there is no command.
  if (dataset == nullptr || !dataset->is_string() || node_value == nullptr || parent == nullptr || !parent->is_string())
    return std::nullopt;
  const auto node = core::json_integer<std::int32_t>(*node_value);
  // A node id that does not fit 32 bits ends here too, rather than being cut down to the number of
  // another node.
  if (!node) return std::nullopt;
  const std::int32_t vm_id = in.vi->vm_id.value_or(0);
  const std::string parent_name = parent->get<std::string>();
  std::string_view root = dataset->get_ref<const std::string&>();
  // The rows are compared without the mount prefix: dataset "/pools/tank/vm1" with parent "s1"
  // gives "tank/vm1@s1". A dataset without the prefix is used as it is.
  if (root.starts_with(kPoolsPrefix)) root.remove_prefix(kPoolsPrefix.size());
  const std::string wanted = fmt::format("{}@{}", root, parent_name);
  // Both conditions must hold: the short name is well formed, and the full name equals one of the
  // given names exactly. Since the command deletes data, a near match is refused.
  if (!domain::backup::is_valid_backup_name(parent_name) || std::ranges::find(snapshots, wanted) == snapshots.end()) {
    NLOG_WARN(kBackupLogTarget, "BACKUP_PRUNE: {} is no snapshot of vm_id={}, left in place", wanted, vm_id);
    return std::nullopt;
  }

  // One fresh id goes into the request body, the storage command and the job record. They must
  // stay equal, or the agent's reply could not be matched to the job.
  const std::string prune_id = core::Uuid::random_v4().to_string();
  const json body = publish::agent_request_body(prune_id, "snapshot-remove", json{{"snap_name", wanted}});
  // Built before the job record, so a message that cannot be made leaves no job behind waiting for
  // an answer.
  auto message = publish::build_storage_command(in.ctx.config, *node, prune_id, body);
  if (!message) {
    NLOG_WARN(kBackupLogTarget, "BACKUP_PRUNE: publish failed for {}: {}", wanted, message.error().to_string());
    return std::nullopt;
  }
  // The job is stored before the command leaves, so the agent's answer always finds it; it names
  // the one node that may answer.
  stores::JobRecord job{.rpc_id = prune_id,
                        .method = "backup-parent-prune",
                        .reply_to = "",
                        .sync = false,
                        .required = 1,
                        .node_list = {std::to_string(*node)},
                        .vm_id = in.vi->vm_id};
  // `message` and `job` are moved in, while `wanted` is copied into the closure and still read for
  // the log lines. In `not_sent` the snapshot name is filled in now, and the doubled braces leave
  // one "{}" for the later error.
  return FollowUp{
      .job = std::move(job),
      .command = std::make_shared<const frame::AgentCommand>(frame::AgentCommand{
          .pool = frame::AgentPool::Storage, .message = std::move(*message), .texts = publish::kStorageTexts}),
      .then = [vm_id, wanted, node = *node,
               prune_id](const Result<void, error::DispatcherError>& sent) -> boost::asio::awaitable<Completion> {
        // A failure is not logged here, since `lines` holds the text for it. The captures live in
        // the closure and not in the coroutine frame, so the closure must outlive the returned
        // awaitable.
        if (sent)
          NLOG_WITH(Level::Info, kBackupLogTarget,
                    ({{"vm_id", std::int64_t{vm_id}},
                      {"snap_name", wanted},
                      {"node_id", std::int64_t{node}},
                      {"op_rpc_id", prune_id}}),
                    "BACKUP_PRUNE: pruning parent snapshot");
        co_return Completion::leave({});
      },
      .lines = {.level = Level::Warn,
                .target = kBackupLogTarget,
                .job_not_stored = "BACKUP_PRUNE: job upsert failed: {}",
                .not_sent = fmt::format("BACKUP_PRUNE: publish failed for {}: {{}}", wanted)}};
}

boost::asio::awaitable<Completion> handle_backup_parent_prune_reply(const AgentReply& in) {
  if (const json* failure = string_at(in.body, {"error", "message"}))
    NLOG_WARN(ndd::callbacks::storage::kLogTarget, "STOR_REPLY: backup parent prune failed (will be retried after the next run): {}",
              failure->get<std::string>());
  else
    NLOG_INFO(ndd::callbacks::storage::kLogTarget, "STOR_REPLY: backup parent snapshot pruned");
  // The job goes after a failure as well as a success; the failure is a warning, as the backup
  // itself is already finished.
  Completion done = Completion::leave({});
  done.remove_job = true;
  co_return done;
}

json restore_import_record(std::string_view target_dataset, std::string_view local_ip, std::string_view pool_name,
                           std::string_view pool_guid, const json& reply) {
  // The same three levels as in a send reply: "/result/data", then "result", then the reply
  // itself.
  const json* data = json_at(reply, {"result", "data"});
  if (data == nullptr) data = member(reply, "result");
  if (data == nullptr) data = &reply;

  std::int64_t full_size = 0;
  // A reported size below 1 is treated as not given. The volumes are then added up, with negative
  // and unreadable sizes counting as 0: sizes 10, -5 and 20 give 30.
  if (const auto size = size_of(member(*data, "dataset_size")); size && *size >= 1) {
    full_size = *size;
  } else if (const json* volumes = member(*data, "volumes"); volumes != nullptr && volumes->is_array()) {
    for (const json& v : *volumes) full_size += std::max<std::int64_t>(0, size_of(member(v, "size")).value_or(0));
  }

  // Only the received dataset's own disks: an import must never take another dataset's volume.
  const std::string below = fmt::format("{}/", target_dataset);
  json disks = json::array();
  if (const json* volumes = member(*data, "volumes"); volumes != nullptr && volumes->is_array()) {
    for (const json& v : *volumes) {
      const json* name = member(v, "name");
      if (name == nullptr || !name->is_string()) continue;
      const std::string& zvol = name->get_ref<const std::string&>();
      const std::string_view last = last_component(zvol);
      // With target "tank/vm1", "tank/vm1/disk_0" is kept. "tank/vm10/disk_0" fails on the slash
      // that ends `below`, and "tank/vm1/old/disk_0" fails because it lies a level deeper. The
      // last part must also be a valid backup name.
      if (!last.starts_with("disk_") || !zvol.starts_with(below) || zvol.find('/', below.size()) != std::string::npos ||
          !domain::backup::is_valid_backup_name(last))
        continue;
      // The full volume path is stored, not just its last part. A disk whose guid cannot be read
      // stays in the list with an empty guid.
      disks.push_back(json{{"zvol", zvol}, {"guid", reported_guid(member(v, "guid")).value_or("")}});
    }
  }

  // An address the inet column holds, else the column's default.
  std::string address(local_ip);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(address, ec);
  if (ec) address.clear();

  // These members are present in every record. "guid", "snapshot", "snapshot_guid" and "vm" are
  // added below only when their values pass, so a reader must expect them to be absent.
  json record{{"dataset", std::string(target_dataset)},
              {"full_size", full_size},
              {"local_ip", address},
              {"pool_name", std::string(pool_name)},
              {"pool_guid", decimal_digits(pool_guid) ? std::string(pool_guid) : std::string()},
              {"disks", std::move(disks)},
              {"GI_object", "backup"}};
  if (auto guid = reported_decimal(member(*data, "dataset_guid"))) record["guid"] = *guid;
  if (const json* snaps = member(*data, "snapshots"); snaps != nullptr && snaps->is_array() && !snaps->empty()) {
    // Only the first snapshot listed is considered. Its name and guid are checked separately, so
    // one can be stored without the other, and the name is stored as reported, including any
    // dataset prefix.
    const json& first = snaps->front();
    if (const json* name = member(first, "name");
        name != nullptr && name->is_string() && restored_snapshot_name(name->get<std::string>(), target_dataset))
      record["snapshot"] = *name;
    if (auto guid = reported_decimal(member(first, "guid"))) record["snapshot_guid"] = *guid;
  }
  // A VM description is an object, given as the text of one, nested no deeper than a reply may be.
  if (const json* item = member(*data, "vm_item"); item != nullptr && item->is_string()) {
    // Text that does not parse, or parses to something other than an object, leaves "vm" out and
    // the rest of the record intact.
    auto vm = core::parse_json_bounded(item->get_ref<const std::string&>());
    if (vm && vm->is_object()) record["vm"] = std::move(*vm);
  }
  return record;
}

// Changes the record in place. With scope [3, 5] a vDC of 5 stays and one of 9 is removed; with
// scope [3] both a vDC of 9 and a missing one become 3.
void scope_restored_vm(json& record, const json* scope) {
  const auto vm = record.find("vm");
  if (vm == record.end() || !vm->is_object()) return;
  // A JSON null and a null pointer mean opposite things here: the first lifts the limit, the
  // second leaves `allowed` empty, so the vDC is removed.
  if (scope != nullptr && scope->is_null()) return;
  // `contains` is asked first because operator[] on a non-const object would insert the missing
  // key.
  const auto named = vm->contains("vdc") ? core::json_integer<std::int32_t>((*vm)["vdc"]) : std::nullopt;
  std::vector<std::int32_t> allowed;
  // Ids that do not fit 32 bits are skipped, and a scope that is not an array allows none.
  if (scope != nullptr && scope->is_array())
    for (const json& id : *scope)
      if (auto n = core::json_integer<std::int32_t>(id)) allowed.push_back(*n);
  if (named && std::ranges::find(allowed, *named) != allowed.end()) return;
  if (allowed.size() == 1)
    (*vm)["vdc"] = allowed.front();
  else
    vm->erase("vdc");
}

boost::asio::awaitable<Completion> backup_recv_reply(const AgentReply& in) {
  auto ports = in.ctx.stores.snd_rcv_ports();
  Result<void, error::DispatcherError> released =
      ports ? (*ports)->release(in.rpc_id) : Result<void, error::DispatcherError>(unexpected(std::move(ports.error())));
  // A failed release is logged and no more; the received dataset must still be recorded.
  if (!released) NLOG_ERROR(kBackupLogTarget, "{}: release port failed: {}", kRecvTag, released.error().to_string());

  const json* params = in.vi->params ? &*in.vi->params : nullptr;
  const std::string target = text_member(params, "target_dataset");
  const std::string node_ip = text_member(params, "node_ip");
  const std::string local_ip = text_member(params, "local_ip");
  const std::string pool_name = text_member(params, "pool_name");
  const std::string pool_guid = text_member(params, "pool_guid");

  // Holds code and message together, so a set value means failure and both parts are known.
  std::optional<std::pair<std::int64_t, std::string>> failed;
  if (const json* error = member(in.body, "error")) {
    const json* code = member(*error, "code");
    const json* message = member(*error, "message");
    failed.emplace(code != nullptr ? core::json_integer<std::int64_t>(*code).value_or(kRecvFailedCode) : kRecvFailedCode,
                   message != nullptr && message->is_string() ? message->get<std::string>() : "backup recv failed");
  } else if (const json* code = json_at(in.body, {"result", "code"})) {
    // Code 1, an absent code and an unreadable one all lead to the success path.
    if (const auto n = core::json_integer<std::int64_t>(*code); n && *n != 1) {
      const json* message = string_at(in.body, {"result", "message"});
      failed.emplace(*n, message != nullptr ? message->get<std::string>() : "backup recv failed");
    }
  }

  Completion done;
  if (failed) {
    NLOG_ERROR(kBackupLogTarget, "{}: dataset={} backup-recv error ({}) {}", kRecvTag, target, failed->first,
               failed->second);
    // No database write is attached on this path, so a failed receive leaves the import area as it
    // was.
    done = Completion::complete(error_response(in.rpc_id, failed->first, failed->second), kRecvTag, {});
  } else {
    json record = restore_import_record(target, local_ip, pool_name, pool_guid, in.body);
    // Must run before the record is moved into the write below, otherwise the vDC named by the
    // backup would be stored unchecked.
    scope_restored_vm(record, params != nullptr ? member(*params, "vdc_scope") : nullptr);
    // This and the size are read now because `record` is moved into the write's closure, while the
    // log text still needs both.
    const bool has_vm = record.contains("vm");
    const std::int64_t size = record.value("full_size", std::int64_t{0});
    const json stored{{"id", in.rpc_id},
                      {"jsonrpc", "2.0"},
                      {"result", {{"code", 1}, {"data", {{"dataset", target}, {"GI_object", "backup"}, {"finished", 1}}}}}};
    done = Completion::complete(
               stored, kRecvTag,
               {.level = Level::Info,
                .target = kBackupLogTarget,
                .text = fmt::format("{}: restore-done dataset={} node_ip={} size={} has_vm_item={} (scope ends here — "
                                    "vm-import-area-process is the operator's step)",
                                    kRecvTag, target, node_ip, size, has_vm)})
               .writing(
                   [record = std::move(record)](db::Tx& tx) {
                     // The write belongs to the completion and runs later, so the closure owns the
                     // record instead of referring to this function's locals.
                     return db::entities::vm::update_import_area(tx, "restore-done", record);
                   },
                   [rpc_id = in.rpc_id, target](const db::DbError& e) {
                     // Runs when the write fails and replaces the success outcome with an error,
                     // so the request is not recorded as restored without its import row. The
                     // replacement is a Completion of its own, hence the same three settings
                     // again.
                     NLOG_ERROR(kBackupLogTarget, "{}: update_import_area failed for {}: {}", kRecvTag, target, e.text());
                     Completion instead = Completion::complete(
                         error_response(rpc_id, kImportAreaWriteFailed,
                                        fmt::format("restore import_area write failed: {}", e.text())),
                         kRecvTag, {});
                     instead.log_target = kBackupLogTarget;
                     instead.remove_record = true;
                     instead.not_recorded = "STOR_REPLY_BACKUP_RECV: complete_request failed: {}";
                     return instead;
                   });
  }
  // The journal row gets the outcome; the client had its answer from the method itself.
  done.log_target = kBackupLogTarget;
  // Set after the branches, so a success and a failure both drop the record.
  done.remove_record = true;
  done.not_recorded = "STOR_REPLY_BACKUP_RECV: complete_request failed: {}";
  co_return done;
}

}  // namespace ndd::callbacks::storage::handlers
