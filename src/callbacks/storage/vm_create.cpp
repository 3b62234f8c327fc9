/*
 * Carries a new VM from the storage agent's reply to the VM agent's command. The reply is parsed
 * into a CreateReply, its datasets are written in one transaction, the VM's completion, lock and
 * status are updated in later ones, and the stored rows are then read back to build the command,
 * which leaves as a follow-up. Failures that concern an identified VM go through creation_failed,
 * which marks it and answers the client. The exported handler wraps this flow, so that an outcome
 * with an answer also releases a clone's source.
 */
#include "callbacks/storage/vm_create.hpp"

#include <fmt/format.h>

#include "callbacks/shared/vm_create_failed.hpp"
#include "callbacks/storage/handlers/common.hpp"
#include "config/config.hpp"
#include "core/integer.hpp"
#include "db/entities/common.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "db/entities/vm/views.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "publish/vm_target.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/vm/clone_source_lock.hpp"
#include "frame/agent_port.hpp"

namespace ndd::callbacks::storage::handlers {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
using nivaro_observability::Level;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = kVmLifecycleLogTarget;
constexpr std::string_view kTag = "STOR_REPLY vms-create";

// A guid as the agent may write it: a string unchanged, anything else as its JSON text without
// surrounding quotes (an absent member reads "null").
std::string guid_text(const json* value) {
  // The word "null" holds no digit, so parse_decimal refuses it: an absent guid and a JSON null
  // end in the same error.
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  std::string text = value->dump();
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

// Digits with an optional sign, point and fraction, and an optional exponent.
Result<std::string, std::string> parse_decimal(const std::string& text) {
  // Only the form is checked, and the text goes back as it came. A guid too large for a signed
  // 64-bit integer therefore keeps its digits until SQL casts it to numeric.
  std::string_view s = text;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point count together, so "5." and ".5" pass while "." and a lone
  // sign fail. For "-1.5e3" the sign is skipped, digits is 2 and exp is 1, so it passes; "1e"
  // stops with exp at 0 and fails.
  bool ok = digits > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    ok = exp > 0;
  }
  // The index must have reached the end: "12a" has valid digits but stops at 2 of 3 characters and
  // is refused.
  if (!ok || i != s.size()) return unexpected(fmt::format("invalid decimal literal: {}", text));
  return text;
}

std::optional<std::int32_t> low32(const json* value) {
  if (value == nullptr) return std::nullopt;
  // A wider number is cut to its low 32 bits, not refused: 4294967297 gives 1 and 4294967295 gives
  // -1. Whatever core::json_value_as_i64 cannot read counts as absent.
  if (auto v = core::json_value_as_i64(*value)) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return std::nullopt;
}

// One element of the reply's "disks". The optional members keep "not reported" apart from zero up
// to the insert, whereas size and slot fall back to 0.
struct DiskReply {
  std::string guid;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::int32_t> mbps_limit;
  std::string name;
  std::int64_t size = 0;
  std::optional<std::int32_t> sector_logical;
  std::optional<std::int32_t> sector_physical;
  std::optional<std::string> label;
  std::int32_t slot = 0;
};

// The reply in the form the SQL needs: guids stay decimal text, and reported_vm is kept just to
// log a mismatch.
struct CreateReply {
  std::string pool;
  std::string root_guid;
  std::string root_dataset;
  std::int32_t os_type = 0;
  std::int32_t uid = 0;
  std::optional<std::int32_t> reported_vm;
  std::vector<DiskReply> disks;
};

// The guids of the pool, the root and each listed disk are mandatory, and the first bad one
// rejects the whole reply before anything is written. Other members fall back to a default, and a
// "disks" that is absent or not an array gives an empty list, so that only the root dataset is
// registered.
Result<CreateReply, DispatcherError> read_reply(const json& data) {
  CreateReply out;
  out.reported_vm = low32(json_at(data, {"id"}));
  auto pool = parse_decimal(guid_text(json_at(data, {"pool"})));
  if (!pool) return unexpected(DispatcherError::AmqpError(fmt::format("bad pool guid: {}", pool.error())));
  out.pool = std::move(*pool);
  auto root = parse_decimal(guid_text(json_at(data, {"root_guid"})));
  if (!root) return unexpected(DispatcherError::AmqpError(fmt::format("bad root_guid: {}", root.error())));
  out.root_guid = std::move(*root);
  if (const auto* name = json_at(data, {"root_dataset"}); name && name->is_string()) out.root_dataset = name->get<std::string>();
  out.os_type = low32(json_at(data, {"os_type"})).value_or(0);
  out.uid = low32(json_at(data, {"auth", "uid"})).value_or(0);
  if (const auto* disks = json_at(data, {"disks"}); disks && disks->is_array()) {
    for (const auto& disk : *disks) {
      const std::string text = guid_text(json_at(disk, {"guid"}));
      auto guid = parse_decimal(text);
      if (!guid)
        return unexpected(DispatcherError::AmqpError(fmt::format("vms-create: bad disk guid {}: {}", text, guid.error())));
      DiskReply d;
      d.guid = std::move(*guid);
      d.iops_limit = low32(json_at(disk, {"iops_limit"}));
      d.mbps_limit = low32(json_at(disk, {"mbps_limit"}));
      if (const auto* n = json_at(disk, {"name"}); n && n->is_string()) d.name = n->get<std::string>();
      if (const auto* s = json_at(disk, {"size"})) d.size = core::json_value_as_i64(*s).value_or(0);
      d.sector_logical = low32(json_at(disk, {"sector_size", "logical"}));
      d.sector_physical = low32(json_at(disk, {"sector_size", "physical"}));
      if (const auto* l = json_at(disk, {"label"}); l && l->is_string()) d.label = l->get<std::string>();
      d.slot = low32(json_at(disk, {"slot"})).value_or(0);
      out.disks.push_back(std::move(d));
    }
  }
  return out;
}

// The row lock lasts until the transaction ends, so the VM cannot be deleted between this check
// and the inserts that refer to it.
constexpr std::string_view kLockVm = "SELECT id FROM vm.machine WHERE id = $1 FOR UPDATE";
// PostgreSQL runs an INSERT inside WITH even when the main statement never reads it, so the
// dataset and the VM's link to it are written by one statement.
constexpr std::string_view kRegisterRoot =
    "WITH ins_root_dataset AS (INSERT INTO storage.dataset (guid, pool, type, name) "
    "VALUES ($1::numeric, $2::numeric, 1, $3)) "
    "UPDATE vm.machine SET root_dataset = $1::numeric WHERE id = $4";
// The guid, $1, is used by both inserts. The parameters are positional: $10 is the VM and $11 the
// slot, an order the call in register_datasets has to keep.
constexpr std::string_view kRegisterDisk =
    "WITH ins_disk AS (INSERT INTO storage.dataset (guid, pool, type, iops_limit, mbps_limit, name, volsize, "
    "sector_logical, sector_physical, ud_name) VALUES ($1::numeric, $2::numeric, 3, $3, $4, $5, $6, $7, $8, $9)) "
    "INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ($10, $1::numeric, $11)";

// Runs inside the caller's transaction and returns at the first error, so the creation's hold on
// space is released only after the root and the disks have been inserted.
Result<void, db::DbError> register_datasets(db::Tx& tx, std::int32_t vm_id, const CreateReply& r) {
  auto rows = tx.query(kLockVm, vm_id);
  if (!rows) return unexpected(rows.error());
  // The VM may have been deleted while the agent worked. Without this test the root's UPDATE would
  // match no row and still succeed, leaving datasets that belong to no VM.
  if (rows->empty())
    return unexpected(
        db::DbError::custom(fmt::format("VM {} no longer exists; skipping dataset update after vms-create", vm_id)));
  if (auto root = tx.execute(kRegisterRoot, r.root_guid, r.pool, r.root_dataset, vm_id); !root)
    return unexpected(root.error());
  for (const auto& d : r.disks) {
    if (auto disk = tx.execute(kRegisterDisk, d.guid, r.pool, d.iops_limit, d.mbps_limit, d.name, d.size,
                               d.sector_logical, d.sector_physical, d.label, vm_id, d.slot);
        !disk)
      return unexpected(disk.error());
  }
  // The disks now count as the vDC's used space: the creation's hold goes.
  return vmdb::release_creation_space(tx, vm_id);
}

json error_answer(const std::string& rpc_id, std::int32_t code, std::string message) {
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// The client answered with `answer`, both records gone.
Completion answered(json answer, std::int32_t code, LogLine line) {
  Completion done = Completion::complete(std::move(answer), code, kTag, std::move(line));
  done.remove_record = true;
  return done;
}

// The creation failed: the VM is marked so with the answer; unlocked only where the job recorded
// that its request took the lock.
Completion creation_failed(json answer, std::int32_t code, std::int32_t vm_id, bool unlock) {
  return marking_vm_create_failed(answered(std::move(answer), code, {}), kTag, vm_id, unlock);
}

// The agent's own code and message go to the client. An "error" that is no object, or lacks a
// usable member, leaves the defaults -1 and "Unknown error" in place.
Completion failed_reply(const AgentReply& in, std::int32_t vm_id) {
  // Looking up a missing key in a const json is undefined, so the caller must have found "error"
  // in the body first.
  const json& error = in.body["error"];
  std::int32_t code = -1;
  std::string message = "Unknown error";
  if (error.is_object()) {
    // The JSON library stores non-negative and negative integers differently, hence the two reads
    // below. Both end as the low 32 bits: 4294966296 becomes -1000.
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer())
      code = static_cast<std::int32_t>(static_cast<std::uint32_t>(c->is_number_unsigned()
                                                                       ? static_cast<std::int64_t>(c->get<std::uint64_t>())
                                                                       : c->get<std::int64_t>()));
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  NLOG_WARN(kLogTarget, "STOR_REPLY vms-create error: rpc_id={} code={} message={}", in.rpc_id, code, message);
  return creation_failed(error_answer(in.rpc_id, code, message), code, vm_id, job_holds_vm_lock(in.job, vm_id));
}

// The VM agent could not be told to create the VM: the creation failed with the relay's error.
Completion relay_failed(const std::string& rpc_id, std::int32_t vm_id, bool unlock, const error::DispatcherError& e) {
  const std::string text = e.to_string();
  NLOG_ERROR(kLogTarget, "STOR_REPLY vms-create: relay to the VM agent failed, rpc_id={} vm_id={}: {}", rpc_id, vm_id,
             text);
  // The JSON-RPC form may carry no message; the error's own text, already logged, then stands in
  // for it.
  auto answer = e.to_jsonrpc_response(std::nullopt);
  return creation_failed(error_answer(rpc_id, answer.code, answer.message.value_or(text)), answer.code, vm_id, unlock);
}

}  // namespace

// Ends in one of three ways: a bare error for an unreadable reply, an answer that closes the
// request, or a leave whose follow-up sends the VM agent's command.
static boost::asio::awaitable<Completion> run_create_reply(const AgentReply& in) {
  // The VM the dispatcher asked for, whatever the agent's reply names.
  const std::int32_t vm_id = in.vi && in.vi->vm_id ? *in.vi->vm_id : 0;
  if (in.body.is_object() && in.body.contains("error")) co_return failed_reply(in, vm_id);

  const json* data = json_at(in.body, {"result", "data"});
  // Nothing has been written here or at the parse failure below, so both just hand the error on.
  if (data == nullptr) co_return Completion::fail(DispatcherError::AmqpError("vms-create: no result.data"));
  auto reply = read_reply(*data);
  if (!reply) co_return Completion::fail(std::move(reply.error()));
  // Read once and carried into the later failure paths, the follow-up included, so that a lock
  // this job did not take is never released on its behalf.
  const bool lock_held = job_holds_vm_lock(in.job, vm_id);
  if (reply->reported_vm && *reply->reported_vm != vm_id)
    NLOG_WARN(kLogTarget, "STOR_REPLY vms-create: reply names vm_id={}, the request created vm_id={}; using {}",
              *reply->reported_vm, vm_id, vm_id);
  // A record without an id gave 0 above and is caught here, as is any id below 30. With no VM to
  // mark, the client is answered directly and not through creation_failed.
  if (vm_id < 30) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY vms-create: pending record names no VM, rpc_id={}", in.rpc_id);
    co_return answered(error_answer(in.rpc_id, -707, fmt::format("VM {} not found after creation", vm_id)), -707, {});
  }

  // The datasets are written before the VM agent is asked to create the VM from them, which it
  // reads them for: they cannot wait for a completion that only its reply brings.
  auto registered = co_await in.db.tx([&](db::Tx& tx) { return register_datasets(tx, vm_id, *reply); });
  if (!registered) {
    // The database's text is wrapped in the VM error, and that one message serves both the log and
    // the client.
    const DispatcherError failure = VmError::CreateDatasetsUpdateFailed(registered.error().text());
    const std::string message = failure.to_string();
    NLOG_ERROR(kLogTarget, "STOR_REPLY vms-create: {}", message);
    co_return creation_failed(error_answer(in.rpc_id, -10101, message), -10101, vm_id, lock_held);
  }
  NLOG_DEBUG(kLogTarget, "VM v4: completing creation of {}", in.rpc_id);
  // This update and those after it each run in a transaction of their own with the result dropped,
  // so a failed one does not stop the hand-on. An os_type missing from the reply reads as 0 and
  // takes this step.
  if (reply->os_type != 7)
    (void)co_await in.db.tx([&](db::Tx& tx) { return vmdb::update_vm_completion(tx, vm_id, std::nullopt, std::nullopt); });
  if (lock_held) (void)co_await in.db.tx([&](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
  (void)co_await in.db.tx([&](db::Tx& tx) { return vmdb::update_vm_status(tx, vm_id, 7, 10); });
  if (in.vi && in.vi->params && in.vi->params->is_object()) {
    const auto service = in.vi->params->find("service_id");
    // The type is tested before the value is read, because get throws on a string or null.
    if (service != in.vi->params->end() && service->is_number_integer() && service->get<std::int64_t>() == 15) {
      NLOG_DEBUG(kLogTarget, "VM v4: edge workaround for admin_status");
      (void)co_await in.db.tx(
          [&](db::Tx& tx) { return vmdb::update_vm_wanted_status(tx, vm_id, 3, std::nullopt, std::nullopt); });
    }
  }

  // What the command is built from, gathered over one connection. An empty row means that the VM
  // could not be read.
  struct View {
    std::optional<vmdb::VmGetV4InternalRow> row;
    std::vector<vmdb::VmV4InternalPortRow> ports;
    std::vector<vmdb::VmV4InternalDiskRow> disks;
  };
  const std::int32_t uid = reply->uid;
  auto view = co_await in.db.with_connection([&](db::Tx& tx) -> Result<View, db::DbError> {
    View v;
    // A failed query and a VM not found both leave the row empty, and the ports and disks are then
    // not asked for. The read comes after the updates above, so that the description can reflect
    // them.
    auto row = vmdb::fetch_vm_get_v4_internal(tx, uid, vm_id, true);
    if (row && *row) v.row = std::move(**row);
    if (!v.row) return v;
    if (auto ports = vmdb::fetch_vm_network_ports_internal(tx, vm_id)) v.ports = std::move(*ports);
    if (auto disks = vmdb::fetch_vm_disks_internal(tx, vm_id)) v.disks = std::move(*disks);
    return v;
  });
  if (!view || !view->row) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY vms-create: failed to fetch VM item for vm_id={}", vm_id);
    co_return creation_failed(error_answer(in.rpc_id, -707, fmt::format("VM {} not found after creation", vm_id)), -707,
                              vm_id, lock_held);
  }

  json item = publish::build_vm_agent_item(*view->row, view->ports, view->disks);
  // Set after the item is built, so it replaces any "service" the builder wrote.
  item["service"] = 15;
  const json request = publish::agent_request_body(in.rpc_id, "vms-create", json{{"item", std::move(item)}});
  const std::string pool_name = in.vi && in.vi->pool_name ? *in.vi->pool_name : std::string();
  auto node = co_await in.ctx.agents.vm_target_node(std::nullopt, pool_name);
  // An error in finding the node is passed on as the message's error, so the single check below
  // covers both steps. Past that check node holds a value, which the follow-up's capture relies
  // on.
  auto message = node ? publish::vi_node_message(in.ctx.config, *node, in.rpc_id, request)
                      : Result<publish::AgentRequestMessage, DispatcherError>(unexpected(node.error()));
  if (!message) co_return relay_failed(in.rpc_id, vm_id, lock_held, message.error());

  // The records stay for the VM agent's reply, which answers the client.
  Completion done = Completion::leave({});
  // The outcome is known only once the command has been sent: the continuation turns a failed send
  // into a failed creation and a successful one into a leave. It captures its values by copy,
  // since it runs after this coroutine has returned.
  done.follow_ups.push_back(FollowUp{
      .command = std::make_shared<const frame::AgentCommand>(
          frame::AgentCommand{
              .pool = frame::AgentPool::Vm, .message = std::move(*message), .texts = publish::kViNodeTexts}),
      .then = [rpc_id = in.rpc_id, vm_id, lock_held, node = *node](const Result<void, DispatcherError>& sent)
          -> boost::asio::awaitable<Completion> {
        if (!sent) co_return relay_failed(rpc_id, vm_id, lock_held, sent.error());
        co_return Completion::leave({Level::Info, kLogTarget,
                                     fmt::format("STOR_REPLY vms-create: relayed to VM agent, rpc_id={} vm_id={} node={}",
                                                 rpc_id, vm_id, node)});
      }});
  co_return done;
}

// A clone's job holds its source locked: whoever ends the job lets it go.
boost::asio::awaitable<Completion> handle_vms_create_reply(const AgentReply& in) {
  Completion done = co_await run_create_reply(in);
  if (in.job) {
    // The pool handle and the job are copied, because the release may run when the reply they came
    // from is gone.
    auto release = [pool = in.ctx.postgres, job = *in.job](const FollowUpSender&) -> boost::asio::awaitable<void> {
      co_await domain::vm::release_clone_source(pool, job);
    };
    // A leave has no answer, so the source stays locked while the VM agent still has work to do.
    if (done.answer) done.then = release;
    // An answer the hand-on's failure brings releases it too.
    for (auto& follow_up : done.follow_ups)
      if (follow_up.then) follow_up.then = [next = std::move(follow_up.then), release](const Result<void, DispatcherError>& sent)
          -> boost::asio::awaitable<Completion> {
        // The original continuation was moved into this wrapper and runs first. If the send
        // succeeded it returns no answer and the lock stays; if it failed, the answer from
        // relay_failed gets the release attached.
        Completion after = co_await next(sent);
        if (after.answer) after.then = release;
        co_return after;
      };
  }
  co_return done;
}

}  // namespace ndd::callbacks::storage::handlers
