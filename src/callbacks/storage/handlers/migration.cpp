/*
 * Takes the agents' replies to a dataset copy that moves a VM between pools and carries the move
 * on step by step. The sender's report registers a snapshot (30); the receiver's re-registers the
 * VM in the destination pool (50), then a "vm-set" is relayed to the destination's VM agent and
 * its verdict resumes the request (90). Only an accepted verdict asks the source to drop its
 * dataset. Progress and failures go both to the VM's status and to the linked migration's row.
 * Since the verdict is awaited outside the delivery, records and migration state are read again
 * afterwards.
 */
#include "callbacks/storage/handlers/migration.hpp"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "callbacks/shared/client_job.hpp"
#include "db/entities/migration/reregister.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "frame/agent_call.hpp"
#include "frame/agent_port.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "stores/callback_waiters.hpp"
#include "core/integer.hpp"
#include "db/entities/migration/state.hpp"
#include "db/entities/migration/transfer.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "db/entities/vm/types.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;
namespace mig = db::entities::migration;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = kMigrationLogTarget;
constexpr std::string_view kMirrorLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
constexpr std::string_view kTag = "STOR_REPLY_MIGRATION";

// Keeps the lower 32 bits instead of rejecting a large value: 4294967297 becomes 1, while -25310
// stays -25310.
std::int32_t low_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// A guid or name as the agents send it: a string unchanged, an integer in decimal.
std::optional<std::string> value_text(const json* v) {
  // A null pointer stands for a missing key, so callers can pass a lookup's result straight in and
  // choose their own default.
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // Unsigned values are read apart because a 64-bit guid may exceed the signed range:
  // 18446744073709551615 read as signed would print as "-1". Floats, booleans, objects and null
  // fall through to none.
  if (v->is_number_integer()) return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>())
                                                             : std::to_string(v->get<std::int64_t>());
  return std::nullopt;
}

// An integer, or a string of decimal digits with an optional sign, within 64 bits.
std::optional<std::int64_t> lenient_i64(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const auto text = v->get<std::string>();
    // The whole text is matched first because std::stoll alone would skip leading blanks and stop
    // at the first odd character, so "12abc" would pass as 12. The static pattern is compiled
    // once.
    static const re2::RE2 kDigits(R"([+-]?\d+)");
    if (!re2::RE2::FullMatch(text, kDigits)) return std::nullopt;
    // The pattern does not limit the length: a text of 30 digits matches, std::stoll throws
    // out_of_range, and the value counts as none.
    try {
      return std::stoll(text);
    } catch (...) {
      return std::nullopt;
    }
  }
  return core::json_integer<std::int64_t>(*v);
}

// Tells whether a guid's text reads as a decimal number; the guid itself stays text, so no digits
// are lost. "12", "-3", "1." and "1e5" pass, "" and "0x1f" do not. The default "0" passes too, so
// a missing guid is not caught here.
bool is_decimal(const std::string& text) {
  static const re2::RE2 kDecimal(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)");
  return re2::RE2::FullMatch(text, kDecimal);
}

// Marks the operation's record for removal along with whatever the completion already does.
Completion dropping_record(Completion done) {
  done.remove_record = true;
  return done;
}

// Writes the VM's status row; a failure is logged and the caller goes on, since the status only
// informs. `failure_line` is a run-time format, not checked when compiled: it must take the VM id
// first and the error text second.
boost::asio::awaitable<void> show_status(const AgentReply& in, std::int32_t vm_id, std::int32_t status,
                                         std::int32_t progress, std::string_view failure_line) {
  auto shown = co_await in.db.with_connection(
      [vm_id, status, progress](db::Tx& tx) { return vmdb::upsert_vm_status(tx, vm_id, status, progress); });
  if (!shown) NLOG_ERROR(kLogTarget, fmt::runtime(failure_line), vm_id, shown.error().text());
}

// What the operation's record keeps of the copy.
struct ReceiveParams {
  // A field the record lacks keeps the default given here. The guids start at "0" rather than
  // empty so that they still read as decimal numbers.
  std::string src_dataset_name;
  std::string src_dataset_guid = "0";
  std::int32_t src_node_id = 0;
  std::int32_t dst_node_id = 0;
  std::string src_pool_name;
  std::string dst_pool_name;
  std::string dst_pool_guid = "0";
  std::string dst_pool_lif;
};

// Reads each key on its own, so one that is missing or of the wrong type leaves just its own
// default and does not spoil the others. Params that are absent or no object give all defaults.
ReceiveParams receive_params(const stores::ViRecord& record) {
  ReceiveParams p;
  if (!record.params || !record.params->is_object()) return p;
  const json& o = *record.params;
  // Only strings are taken: a guid must have been recorded as text, as a number would leave "0".
  const auto text = [&o](const char* key, std::string& out) {
    if (const auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
  };
  const auto node = [&o](const char* key, std::int32_t& out) {
    if (const auto it = o.find(key); it != o.end())
      if (const auto v = core::json_integer<std::int64_t>(*it)) out = low_bits(*v);
  };
  text("src_dataset_name", p.src_dataset_name);
  text("src_dataset_guid", p.src_dataset_guid);
  node("src_node_id", p.src_node_id);
  node("dst_node_id", p.dst_node_id);
  text("src_pool_name", p.src_pool_name);
  text("dst_pool_name", p.dst_pool_name);
  text("dst_pool_guid", p.dst_pool_guid);
  text("dst_pool_lif", p.dst_pool_lif);
  return p;
}

// What the receiving side reported it received (the copy of the VM's root dataset), and the VM's
// registration before it moved to the destination (none: it could not be read).
struct ReceivedCopy {
  std::string name;
  std::string guid;
  // Kept so that the registration can be put back if the migration ends while the verdict is
  // awaited.
  std::optional<mig::Reregistration> before;
};

// Turns an agent's list of {"name", "guid"} objects into a map for the re-registration; anything
// but an array gives an empty map.
std::map<std::string, std::string> named_guids(const json* list) {
  std::map<std::string, std::string> out;
  if (!list || !list->is_array()) return out;
  for (const json& element : *list) {
    const json* name = element.is_object() ? json_at(element, {"name"}) : nullptr;
    const json* guid = element.is_object() ? json_at(element, {"guid"}) : nullptr;
    // A missing name is stored under the empty key and a missing guid as "0"; a later element with
    // the same name replaces the earlier one. [{"name":"a","guid":5},{"name":"a","guid":7}] gives
    // {"a":"7"}.
    out[name && name->is_string() ? name->get<std::string>() : std::string()] = value_text(guid).value_or("0");
  }
  return out;
}

// The storage agent of `node` asked to remove a copy no longer needed; its answer comes back under
// the operation's rpc_id and ends the request.
std::optional<FollowUp> dataset_removal(const AgentReply& in, const std::string& pool, const std::string& dataset,
                                        const std::string& guid, std::int32_t vm_id, std::int32_t node) {
  // The request reuses the operation's rpc_id rather than a fresh one, so the operation's record
  // must still be there when the answer comes: callers leave it in place.
  const json request{{"id", in.rpc_id},
                     {"jsonrpc", "2.0"},
                     {"method", "vms-remove"},
                     {"params", {{"id", vm_id}, {"pool_name", pool}, {"root_dataset_name", dataset}, {"root_dataset", guid}}}};
  NLOG_DEBUG(kLogTarget, "Migration VM={} Request to remove dataset: '{}' to node={} {}", vm_id, dataset, node, in.rpc_id);
  // A command that cannot be built is logged and yields no follow-up; the caller's completion then
  // goes out without a removal.
  auto message = publish::build_storage_command(in.ctx.config, node, in.rpc_id, request);
  if (!message) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: publish vms-remove failed vm_id={}: {}", vm_id,
               message.error().to_string());
    return std::nullopt;
  }
  // Nothing is sent here: the command is handed back for the completion to carry. The continuation
  // captures only the VM id by value, so it does not depend on the reply that created it.
  return FollowUp{
      .command = std::make_shared<const frame::AgentCommand>(frame::AgentCommand{
          .pool = frame::AgentPool::Storage, .message = std::move(*message), .texts = publish::kStorageTexts}),
      .then = [vm_id](const Result<void, error::DispatcherError>& sent) -> boost::asio::awaitable<Completion> {
        if (!sent)
          NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: publish vms-remove failed vm_id={}: {}", vm_id,
                     sent.error().to_string());
        co_return Completion::leave({});
      }};
}

using VmSetOutcome = Result<stores::CallbackOutcome, error::DispatcherError>;

// "vm-set" of the re-registered VM to the VM agent of the destination pool's node, its answer
// waited for up to 60 seconds; the waiter and the record are gone afterwards, whatever happened.
boost::asio::awaitable<VmSetOutcome> relay_vm_set(const ReplyAreaContext& ctx, std::string parent, std::int32_t vm_id,
                                                  std::string pool_name) {
  // Works from the context alone, not from a reply, because it runs after the delivery that
  // started it has been given up.
  auto waiters = ctx.stores.callback_waiters();
  if (!waiters) co_return unexpected(std::move(waiters.error()));
  // The relay has an id of its own, so the VM agent's answer is told apart from the storage
  // agents' replies to the parent operation.
  const std::string id = core::Uuid::random_v4().to_string();
  // The waiter is registered before the command is sent; otherwise a quick answer could arrive
  // with nobody waiting for it.
  auto receiver = (*waiters)->register_waiter(id);
  if (!receiver) co_return unexpected(std::move(receiver.error()));
  db::PgPool pool = ctx.postgres;
  frame::RequestDb db(pool, std::chrono::steady_clock::now() + ctx.request_deadline);
  // All steps that may fail run in this inner coroutine, so that each early co_return ends here
  // and not in the outer function. The clean-up below then runs on every outcome; returning from
  // the outer function midway would leave the waiter and the record behind.
  auto sent = co_await [&]() -> boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> {
    // The node is looked up by the destination pool's name, which is why the VM must be registered
    // there before the relay starts only for its item, not for the address.
    auto node = co_await ctx.agents.vm_target_node(std::nullopt, pool_name);
    if (!node) co_return unexpected(std::move(node.error()));
    // The answer must come from the node the command went to.
    if (auto stored = co_await ctx.stores.vi().upsert(
            {.rpc_id = id, .method = "vm-migration", .vm_id = vm_id, .params = json{{"node_id", *node}}});
        !stored)
      co_return unexpected(std::move(stored.error()));
    struct View {
      std::optional<vmdb::VmGetV4InternalRow> row;
      std::vector<vmdb::VmV4InternalPortRow> ports;
      std::vector<vmdb::VmV4InternalDiskRow> disks;
    };
    // One connection serves the VM's row, ports and disks. A VM without a row is no database
    // error: the view comes back without one and is reported separately below.
    auto view = co_await db.with_connection([vm_id](db::Tx& tx) -> Result<View, db::DbError> {
      View v;
      auto row = vmdb::fetch_vm_get_v4_internal(tx, 0, vm_id, true);
      if (!row) return unexpected(std::move(row.error()));
      v.row = std::move(*row);
      if (!v.row) return v;
      if (auto ports = vmdb::fetch_vm_network_ports_internal(tx, vm_id)) v.ports = std::move(*ports);
      if (auto disks = vmdb::fetch_vm_disks_internal(tx, vm_id)) v.disks = std::move(*disks);
      return v;
    });
    if (!view) co_return unexpected(error::DispatcherError::DatabaseError(view.error().text()));
    if (!view->row)
      co_return unexpected(error::DispatcherError::AmqpError(fmt::format("VM item not found for vm_id={}", vm_id)));
    const json body = publish::agent_request_body(
        id, "vm-set", json{{"item", publish::build_vm_agent_item(*view->row, view->ports, view->disks)}});
    auto message = publish::vi_node_message(ctx.config, *node, id, body);
    if (!message) co_return unexpected(std::move(message.error()));
    // Its record is this relay's own (stored above, removed below): the command goes out alone.
    if (auto out = co_await ctx.agents.send(
            std::nullopt, std::nullopt,
            frame::AgentCommand{.pool = frame::AgentPool::Vm, .message = std::move(*message), .texts = publish::kViNodeTexts},
            ctx.request_deadline);
        !out)
      co_return unexpected(std::move(out.error()));
    co_return *node;
  }();
  // Only a starting value, as the result needs one; both branches below replace it.
  VmSetOutcome outcome = unexpected(error::DispatcherError::InternalError("not sent"));
  if (!sent) {
    outcome = unexpected(std::move(sent.error()));
  } else {
    NLOG_INFO(kLogTarget,
              "STOR_REPLY_MIGRATION: relayed vm-set to VM agent, vm_rpc_id={} vm_id={} node={} parent_rpc_id={}", id,
              vm_id, *sent, parent);
    // The 60 seconds count from after the send, so the database work and the sending do not use
    // them up.
    outcome = co_await stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(60));
  }
  (*waiters)->release(id);
  (void)co_await ctx.stores.vi().remove(id);
  // Returned only after the waiter and the record have been cleared.
  co_return outcome;
}

// Accepted (none), or the failure text of the vm-set.
std::optional<std::string> vm_set_failure(const VmSetOutcome& outcome) {
  // Folds three outcomes into one optional: no answer or a failed send gives the error's text, an
  // accepted vm-set gives none, and a rejection gives the agent's "/error/message" or a fixed text
  // when that is no string.
  if (!outcome) return outcome.error().to_string();
  if (outcome->ok) return std::nullopt;
  const json* message = json_at(outcome->reply, {"error", "message"});
  return message && message->is_string() ? message->get<std::string>() : std::string("vm-set rejected by target VM agent");
}

// Adds the VM's unlocking to a completion, but only if the job still notes the lock as held and
// the id is at least kFirstUserVmId. Clearing the job's `vm_locked` beforehand therefore prevents
// a second unlock.
Completion releasing_copy_lock(Completion done, const AgentReply& in, std::int32_t vm_id) {
  if (!in.job || !in.job->vm_locked || vm_id < vmdb::kFirstUserVmId) return done;
  return std::move(done).writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                                             [vm_id](const db::DbError& e) {
                                               NLOG_ERROR(kLogTarget,
                                                          "STOR_REPLY_MIGRATION: unlock_vm failed vm_id={}: {}", vm_id,
                                                          e.text());
                                             });
}

// Whether the operation is a migration of vm-migrate (its record's id is the operation's).
boost::asio::awaitable<bool> of_a_migration(const AgentReply& in) {
  // An id that is no UUID cannot name a migration row, so it needs no query.
  const auto id = core::Uuid::parse(in.rpc_id);
  if (!id) co_return false;
  auto row = co_await in.db.with_connection([&id](db::Tx& tx) { return mig::find_migration_state_by_id(tx, *id); });
  // A failed read also counts as no migration; only a row that was found gives true.
  co_return row && *row;
}

// The copy the destination received is removed again and the operation kept for that removal's
// answer, which ends it failed with `why` (the road of a re-registration that failed).
boost::asio::awaitable<Completion> dropping_received_copy(const AgentReply& in, std::int32_t vm_id,
                                                          const ReceiveParams& params, const ReceivedCopy& copy,
                                                          std::string why) {
  // Needs the operation's record, which is copied whole so that only the two fields below change
  // and its params survive for the later answer.
  stores::ViRecord kept = *in.vi;
  kept.svc_data = std::move(why);
  // The counter stays at one, so a repeated receiver report raises it to two and is dropped as a
  // duplicate instead of starting the re-registration again.
  kept.jobs_processed = 1;
  // Stored before the removal is handed out, so that its answer finds the reason already recorded.
  // A failed write is logged and the removal still goes ahead.
  if (auto stored = co_await in.ctx.stores.vi().upsert(std::move(kept)); !stored)
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: set_svc_data failed vm_id={} correlation_id={}: {}", vm_id, in.rpc_id,
               stored.error().to_string());
  Completion done = Completion::leave({});
  // Here the destination's pool and node are addressed: it is the received copy that goes, while
  // the source keeps its own.
  if (auto removal = dataset_removal(in, params.dst_pool_name, copy.name, copy.guid, vm_id, params.dst_node_id))
    done.follow_ups.push_back(std::move(*removal));
  co_return done;
}

// The migration of vm-migrate the operation is, when it has ended (its time-out failed it, say).
boost::asio::awaitable<std::optional<mig::MigrationStateValue>> ended_migration(const AgentReply& in) {
  // None means "not known to have ended": an id that is no UUID, a failed read and a missing row
  // all give it, and the caller then carries on as for a running operation.
  const auto id = core::Uuid::parse(in.rpc_id);
  if (!id) co_return std::nullopt;
  auto row = co_await in.db.with_connection([&id](db::Tx& tx) { return mig::find_migration_state_by_id(tx, *id); });
  if (!row || !*row) co_return std::nullopt;
  const auto state = (*row)->state;
  // Any state other than these two counts as still under way.
  if (state != mig::MigrationStateValue::Done && state != mig::MigrationStateValue::Failed) co_return std::nullopt;
  co_return state;
}

// The road of a vm-set the destination accepted, or of one that failed.
boost::asio::awaitable<Completion> after_vm_set(const AgentReply& in, std::int32_t vm_id, ReceiveParams params,
                                                ReceivedCopy copy, std::optional<std::string> failure) {
  // The records were read again after the wait and may be gone by now; without the operation's
  // record or its job there is nothing to move on or answer.
  if (!in.vi || !in.job) co_return Completion::leave({});
  // The verdict took up to a minute: a migration that ended meanwhile is not moved on (its VM
  // was let go). Its registration goes back to the source, which keeps its copy, and the
  // destination's copy goes; while the registration cannot go back, both copies stay (the VM's
  // rows name the destination's).
  if (!failure) {
    // Checked only for an accepted vm-set, since this is the road that would remove the source's
    // dataset. A rejected one goes straight to the failure road below.
    if (const auto ended = co_await ended_migration(in)) {
      const std::string why =
          fmt::format("migration {} ended {} before the destination accepted vm-set", in.rpc_id, mig::as_str(*ended));
      // A registration that could not be read beforehand is turned into an error of the same type,
      // so that both ways of not getting back share the branch below.
      auto back = copy.before ? co_await in.db.tx([&copy](db::Tx& tx) { return mig::reregister_vm_in_pool(tx, *copy.before); })
                              : Result<void, db::DbError>(unexpected(db::DbError::custom("its registration was not read")));
      // Success implies that `copy.before` holds a value, which the log line relies on. Only now
      // that the rows name the source again may the destination's copy be removed.
      if (back) {
        NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: vm_id={}: {}, registered in pool {} again and the received copy "
                   "removed", vm_id, why, copy.before->pool_name);
        co_return co_await dropping_received_copy(in, vm_id, params, copy, why);
      }
      NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: vm_id={}: {}, it stays registered in pool {} (not moved back: {}); "
                 "both copies are kept", vm_id, why, params.dst_pool_name, back.error().text());
      // No removal is requested on this road, so no further answer is needed and both the record
      // and the job go.
      Completion left = dropping_record(Completion::leave({}));
      left.remove_job = true;
      co_return left;
    }
  }
  if (!failure) {
    // The VM shows 90 and not 100, as the source's dataset has yet to be removed.
    co_await show_status(in, vm_id, 18, 90, "STOR_REPLY_MIGRATION: upsert_vm_status(MIGRATING,90) failed vm_id={}: {}");
    co_await mirror_storage_progress(in, vm_id, "finalizing", 90, std::nullopt, std::nullopt);
    Completion done = Completion::leave({});
    // The opposite of the failure roads: the destination now runs from its own copy, so the
    // source's pool, dataset and node are addressed.
    if (auto removal = dataset_removal(in, params.src_pool_name, params.src_dataset_name, params.src_dataset_guid, vm_id,
                                       params.src_node_id))
      done.follow_ups.push_back(std::move(*removal));
    // The linked migration is marked done and the VM unlocked in one transaction, without waiting
    // for the removal's answer. Without a link this step is left out, and the record and job
    // remain for that answer.
    if (const auto link = in.ctx.stores.migration_links().lookup_migration_link(vm_id)) {
      auto ended = co_await in.db.tx(
          [&](db::Tx& tx) { return mig::unlock_and_mark_terminal_done(tx, *link, vm_id); });
      if (!ended)
        NLOG_ERROR(kMirrorLogTarget, "mirror_storage_done: unlock_and_mark_terminal_done migration_id={} vm_id={}: {}",
                   *link, vm_id, ended.error().text());
    }
    co_return done;
  }
  // From here on the destination refused the vm-set or gave no verdict in time.
  NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: vm-set on target failed vm_id={}: {}", vm_id, *failure);
  co_await show_status(in, vm_id, 19, 100, "STOR_REPLY_MIGRATION: upsert_vm_status(MIGRATION_FAILED) failed vm_id={}: {}");
  // The migration's row is ended before the client's answer is built, so a failure to answer does
  // not leave it recorded as active.
  co_await mirror_storage_failure(in, vm_id, -25310, *failure, "vm-set", "storage_failed");
  const json answer{{"error", {{"code", -25310}, {"message", fmt::format("VM {} migration failed: {}", vm_id, *failure)}}},
                    {"id", in.rpc_id},
                    {"jsonrpc", "2.0"}};
  Completion done = Completion::complete(answer, -25310, kTag, {});
  done.not_recorded = "STOR_REPLY_MIGRATION: complete_request failed: {}";
  // The journal is written only for a client's job that is not a migration with a row of its own.
  // The test for a client's job comes first, so the database is asked only when that holds.
  done.journal = is_client_job(*in.job) && !co_await of_a_migration(in);
  done.remove_record = true;
  co_return releasing_copy_lock(std::move(done), in, vm_id);
}

// The receiving side's report: accepted once, the VM registered in the destination pool, the
// destination's VM agent told, and the copy no longer needed removed.
boost::asio::awaitable<Completion> receiver_reply(const AgentReply& in, std::int32_t vm_id) {
  NLOG_DEBUG(kLogTarget, "Migration VM={} 'vm-send-receive' Receiver reply {}", vm_id, in.rpc_id);
  // Counting comes before any other work: the first report gets 1 and goes on, a repeated one gets
  // 2 or more and is dropped before it can touch the registration.
  auto counted = co_await in.ctx.stores.vi().increment_jobs_processed(in.rpc_id);
  if (!counted) co_return Completion::fail(std::move(counted.error()));
  if (*counted != 1) {
    NLOG_WARN(kLogTarget, "STOR_REPLY_MIGRATION: duplicate receiver reply dropped correlation_id={} vm_id={}", in.rpc_id,
              vm_id);
    co_return Completion::leave({});
  }
  const json* receiver = json_at(in.body, {"result", "data", "receiver"});
  if (!receiver) co_return Completion::fail(error::DispatcherError::AmqpError("receiver data missing"));
  const ReceiveParams params = receive_params(*in.vi);
  const json* name_at = receiver->is_object() ? json_at(*receiver, {"dataset_name"}) : nullptr;
  const std::string dataset_name = name_at && name_at->is_string() ? name_at->get<std::string>() : std::string();
  // The guid may come as text or as a number and is kept as text; if missing it becomes "0", which
  // the decimal check below lets through.
  const std::string dataset_guid =
      value_text(receiver->is_object() ? json_at(*receiver, {"dataset_guid"}) : nullptr).value_or("0");
  // Built before the checks, but applied only if both guids read as decimal numbers.
  mig::Reregistration r{.pool_name = params.dst_pool_name,
                        .pool_guid = params.dst_pool_guid,
                        .pool_address = params.dst_pool_lif,
                        .root_name = dataset_name,
                        .root_guid = dataset_guid,
                        .volumes = named_guids(receiver->is_object() ? json_at(*receiver, {"volumes"}) : nullptr),
                        .snapshots = named_guids(receiver->is_object() ? json_at(*receiver, {"snapshots"}) : nullptr),
                        .vm_id = vm_id};

  // Holds the failure's text; none means the VM was moved. A bad guid and a failed transaction
  // thus end on the same road.
  std::optional<std::string> reregistration;
  std::optional<mig::Reregistration> before;
  if (!is_decimal(dataset_guid)) {
    reregistration = fmt::format("AMQP error: bad dataset guid: {}", dataset_guid);
  } else if (!is_decimal(params.dst_pool_guid)) {
    reregistration = fmt::format("AMQP error: bad pool guid: {}", params.dst_pool_guid);
  } else {
    // As the VM stands, for a migration that ends while the destination's verdict is awaited.
    if (auto read = co_await in.db.with_connection([vm_id](db::Tx& tx) { return mig::fetch_vm_registration(tx, vm_id); }))
      before = std::move(*read);
    else
      NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: fetch_vm_registration failed vm_id={}: {}", vm_id, read.error().text());
    // Run as one transaction, so a failure leaves the VM's rows as they were and the road below
    // can treat the VM as still in its source pool.
    auto moved = co_await in.db.tx([&r](db::Tx& tx) { return mig::reregister_vm_in_pool(tx, r); });
    if (!moved) reregistration = error::DispatcherError::DatabaseError(moved.error().text()).to_string();
  }
  const ReceivedCopy copy{dataset_name, dataset_guid, std::move(before)};
  if (reregistration) {
    NLOG_ERROR(kLogTarget, "Migration VM={} re-registration failed: {}", vm_id, *reregistration);
    // The VM stays where it was and nothing more comes of the copy: its migration ends failed and
    // the VM is let go now, not when (or if) the removal is answered.
    co_await mirror_storage_failure(in, vm_id, -25310, *reregistration, "dispatcher", "storage_failed");
    // The same conditions as in releasing_copy_lock, but the unlock is done at once because this
    // completion leaves the request open.
    if (in.job && in.job->vm_locked && vm_id >= vmdb::kFirstUserVmId) {
      auto unlocked = co_await in.db.with_connection([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
      if (!unlocked) {
        NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: unlock_vm failed vm_id={}: {}", vm_id, unlocked.error().text());
      } else {
        // Released: the answer to the removal must not release a lock another request took since.
        stores::JobRecord job = *in.job;
        // Changed on a copy of the job and only after the unlock succeeded; if it failed, the job
        // keeps the mark so that the lock can still be released later.
        job.vm_locked = false;
        if (auto kept = co_await in.ctx.stores.jobs().upsert(std::move(job)); !kept)
          NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: job update failed vm_id={} correlation_id={}: {}", vm_id,
                     in.rpc_id, kept.error().to_string());
      }
    }
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: copy of vm_id={} ends failed, the VM released: {}", vm_id,
               *reregistration);
    // Kept for the answer to the removal of the copy just received, which ends the request.
    co_return co_await dropping_received_copy(in, vm_id, params, copy, *reregistration);
  }
  NLOG_DEBUG(kLogTarget, "Migration VM={} registered in pool {} {}", vm_id, params.dst_pool_name, in.rpc_id);
  co_await show_status(in, vm_id, 18, 50, "STOR_REPLY_MIGRATION: upsert_vm_status(MIGRATING,50) failed vm_id={}: {}");
  co_await mirror_storage_progress(in, vm_id, "running", 50, std::string("receive"),
                                   json{{"status_id", 18},
                                        {"status", "Receiving"},
                                        {"progress", 50},
                                        {"dataset_name", dataset_name},
                                        {"dataset_guid", dataset_guid}});
  // The destination's verdict may take a minute: it is waited for outside this delivery, and the
  // request goes on under its reply lock with its records read again.
  co_return Completion::resuming([ctx = &in.ctx, parent = in.rpc_id, vm_id, params, copy]() -> boost::asio::awaitable<Resumption> {
    // The captures are copies, as the reply `in` does not last through the wait. Only the context
    // is held by address, so it must outlive the relay.
    auto outcome = co_await relay_vm_set(*ctx, parent, vm_id, params.dst_pool_name);
    const std::optional<std::string> failure = vm_set_failure(outcome);
    // The `in` of this inner function is a new parameter: the reply with its records read again,
    // not the one that began the wait.
    co_return [vm_id, params, copy, failure](const AgentReply& in) { return after_vm_set(in, vm_id, params, copy, failure); };
  });
}

}  // namespace

// The presence of the key "migration_id" in the params is what tells a live transfer from a
// dataset copy; its value is not looked at.
bool is_live_transfer_reply(const AgentReply& in) {
  return in.vi && in.vi->method == "vm-migration" && in.vi->params && in.vi->params->is_object() &&
         in.vi->params->contains("migration_id");
}

// The complement within "vm-migration": a record without params, or with params that are no
// object, counts as a copy. No record at all matches neither test.
bool is_migration_copy_reply(const AgentReply& in) {
  return in.vi && in.vi->method == "vm-migration" && !is_live_transfer_reply(in);
}

// Only drops the record; the VM's status, lock and migration row are not touched from here.
boost::asio::awaitable<Completion> live_transfer_taken(const AgentReply&) {
  Completion done = Completion::leave({});
  done.remove_record = true;
  co_return done;
}

// Copies a step's progress to the migration linked to the VM. Database failures are logged and not
// returned, so the caller's road does not depend on them.
boost::asio::awaitable<void> mirror_storage_progress(const AgentReply& in, std::int32_t vm_id, std::string_view phase,
                                                     std::int16_t progress, std::optional<std::string> key,
                                                     std::optional<json> status) {
  const auto link = in.ctx.stores.migration_links().lookup_migration_link(vm_id);
  if (!link) co_return;
  // An unknown phase name falls back to Running instead of stopping the update.
  const auto phase_value = mig::parse_migration_phase(phase).value_or(mig::MigrationPhaseValue::Running);
  auto moved = co_await in.db.with_connection([&](db::Tx& tx) {
    return mig::update_state_phase_progress(tx, *link, mig::MigrationStateValue::Running, phase_value, progress);
  });
  if (!moved)
    NLOG_ERROR(kMirrorLogTarget, "mirror_storage_progress: update_state_phase_progress migration_id={}: {}", *link,
               moved.error().text());
  // The detailed status is merged only when both key and value are given; the step at 90 passes
  // neither and moves just phase and progress. A failed update above does not prevent the merge.
  if (!key || !status) co_return;
  auto merged = co_await in.db.with_connection(
      [&](db::Tx& tx) { return mig::merge_controller_status(tx, *link, *key, *status); });
  if (!merged)
    NLOG_ERROR(kMirrorLogTarget, "mirror_storage_progress: merge_controller_status migration_id={}: {}", *link,
               merged.error().text());
}

// Ends the VM's migration as failed. It looks for the migration by link first and by an active row
// second, and does nothing if neither is found.
boost::asio::awaitable<void> mirror_storage_failure(const AgentReply& in, std::int32_t vm_id, std::int32_t code,
                                                    std::string message, std::string_view source,
                                                    std::string_view phase) {
  std::optional<core::Uuid> migration = in.ctx.stores.migration_links().lookup_migration_link(vm_id);
  if (!migration) {
    // No pipeline follows the VM now (it ended, or the service restarted): a migration of the VM
    // still recorded active would otherwise keep the VM locked for good.
    auto active = co_await in.db.with_connection([vm_id](db::Tx& tx) { return mig::find_active_migration(tx, vm_id); });
    // A failed read ends here as well, without a log line.
    if (!active || !*active) co_return;
    migration = (*active)->migration_id;
    NLOG_ERROR(kMirrorLogTarget, "mirror_storage_failure: no migration link vm_id={}, its migration {} ends failed",
               vm_id, *migration);
  }
  // An unknown phase is stored as StorageFailed, while the failure object keeps the phase's text
  // as it was given.
  const auto phase_value = mig::parse_migration_phase(phase).value_or(mig::MigrationPhaseValue::StorageFailed);
  const json failure{{"code", code}, {"message", message}, {"source", source}, {"phase", phase}};
  // The terminal state and the unlock share a transaction, so the row cannot be recorded as failed
  // while the VM's lock is left behind, or the other way round.
  auto ended = co_await in.db.tx(
      [&](db::Tx& tx) { return mig::unlock_and_mark_terminal_failed(tx, *migration, vm_id, phase_value, failure); });
  if (!ended)
    NLOG_ERROR(kMirrorLogTarget, "mirror_storage_failure: unlock_and_mark_terminal_failed migration_id={} vm_id={}: {}",
               *migration, vm_id, ended.error().text());
}

// Entry for a reply to the copy. The order matters: release the port, stop if the migration has
// ended, then errors, then the sender's or receiver's report. The operation's record must be
// present, as it is read without a check.
boost::asio::awaitable<Completion> handle_migration_send_receive(const AgentReply& in) {
  const std::int32_t vm_id = in.vi->vm_id.value_or(0);
  // Done before any early return, so the port reserved under this rpc_id is given back even for a
  // late or malformed reply. A failure is only logged.
  if (auto ports = in.ctx.stores.snd_rcv_ports(); !ports)
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: release port failed: {}", ports.error().to_string());
  else if (auto released = (*ports)->release(in.rpc_id); !released)
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: release port failed: {}", released.error().to_string());

  // The copy's operation: a migration of vm-migrate carries its record's id. A reply that comes
  // once that migration has ended (its time-out, a failure) changes nothing of it.
  const std::string operation = in.vi->upper_id.value_or(in.rpc_id);
  std::optional<mig::VmMigrationStateRow> migration;
  if (const auto id = core::Uuid::parse(operation)) {
    auto row = co_await in.db.with_connection([&id](db::Tx& tx) { return mig::find_migration_state_by_id(tx, *id); });
    // A failed read stops the handling here: whether the migration has already ended is unknown,
    // so nothing may be changed on its behalf.
    if (!row) co_return Completion::fail(error::DispatcherError::DatabaseError(row.error().text()));
    migration = std::move(*row);
  }
  if (migration && (migration->state == mig::MigrationStateValue::Done ||
                    migration->state == mig::MigrationStateValue::Failed)) {
    NLOG_WARN(kLogTarget, "STOR_REPLY_MIGRATION: migration {} already {}, reply rpc_id={} vm_id={} changes nothing",
              operation, mig::as_str(migration->state), in.rpc_id, vm_id);
    Completion left = dropping_record(Completion::leave({}));
    // The job goes with the record, if there is one, because nothing further will be answered for
    // an ended migration.
    left.remove_job = in.job != nullptr;
    co_return left;
  }

  if (in.body.is_object() && in.body.contains("error")) {
    const json* message_at = json_at(in.body, {"error", "message"});
    const json* code_at = json_at(in.body, {"error", "code"});
    const std::string message =
        message_at && message_at->is_string() ? message_at->get<std::string>() : std::string("unknown error");
    // A missing code, or one that is no integer, becomes 20.
    const std::int64_t code = code_at ? core::json_integer<std::int64_t>(*code_at).value_or(20) : 20;
    NLOG_ERROR(kLogTarget, "Migration VM={} vm-send-receive error: ({}) {}", vm_id, code, message);
    co_await show_status(in, vm_id, 19, 100, "STOR_REPLY_MIGRATION: failed to log MIGRATION_FAILED for vm_id={}: {}");
    // The migration's row gets the code cut to 32 bits, while the client's answer below keeps all
    // 64.
    co_await mirror_storage_failure(in, vm_id, low_bits(code), message, "nivaro-storage", "storage_failed");
    // Without a job there is nobody to answer and no noted lock, so dropping the record is all
    // that is left.
    if (!in.job) co_return dropping_record(Completion::leave({}));
    const json answer{{"error", {{"code", code}, {"message", fmt::format("Migration VM={} error: {}", vm_id, message)}}},
                      {"id", in.rpc_id},
                      {"jsonrpc", "2.0"}};
    // The completion is given 1 whatever the agent's code was; that code travels in the answer's
    // body.
    Completion done = Completion::complete(answer, 1, kTag, {});
    done.not_recorded = "STOR_REPLY_MIGRATION: complete_request failed: {}";
    // A migration of vm-migrate was answered when it was accepted: its journal row stays as it is.
    done.journal = is_client_job(*in.job) && !migration;
    done.remove_record = true;
    if (in.job->vm_locked && vm_id >= vmdb::kFirstUserVmId)
      done = std::move(done).writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                                                 [vm_id](const db::DbError& e) {
                                                   NLOG_ERROR(kLogTarget,
                                                              "STOR_REPLY_MIGRATION: unlock_vm failed vm_id={}: {}",
                                                              vm_id, e.text());
                                                 });
    co_return done;
  }

  // The sender is tested first, so a reply holding both parts is handled as the sender's.
  if (json_at(in.body, {"result", "data", "sender"}) == nullptr) {
    if (json_at(in.body, {"result", "data", "receiver"}) != nullptr) co_return co_await receiver_reply(in, vm_id);
    // A reply of no known shape is logged and the operation left as it stands, so a later proper
    // report can still be taken.
    NLOG_WARN(kLogTarget, "STOR_REPLY_MIGRATION: vm-send-receive reply has no sender/receiver/error");
    co_return Completion::leave({});
  }
  // The sending side's report: the snapshot it took becomes a dataset of the VM.
  NLOG_DEBUG(kLogTarget, "Migration VM={} 'vm-send-receive' Sender reply {}", vm_id, in.rpc_id);
  const json* sender = json_at(in.body, {"result", "data", "sender"});
  const json* name_at = sender && sender->is_object() ? json_at(*sender, {"snap_name"}) : nullptr;
  const json* guid_at = sender && sender->is_object() ? json_at(*sender, {"snap_guid"}) : nullptr;
  const json* creation_at = sender && sender->is_object() ? json_at(*sender, {"snap_creation"}) : nullptr;
  const std::string snap_name = name_at && name_at->is_string() ? name_at->get<std::string>() : std::string();
  const std::string guid_text = value_text(guid_at).value_or("0");
  // Unlike the receiver's guid, a bad one does not fail the step: "0" is registered instead, while
  // the text as received goes into the detailed status.
  const std::string snap_guid = is_decimal(guid_text) ? guid_text : std::string("0");
  // A creation time that is missing, not a whole number or beyond 64 bits is registered as 0.
  const std::int64_t creation = lenient_i64(creation_at).value_or(0);

  // The pool is the part before the first slash and must be "z" and exactly two digits:
  // "z01/data@s1" gives "z01", while "z1/data", "z123/data" and an empty name fail.
  static const re2::RE2 kPoolOfSnapshot(R"(^(z\d{2})/)");
  std::string pool_name;
  std::optional<std::string> failed;
  if (!re2::RE2::PartialMatch(snap_name, kPoolOfSnapshot, &pool_name)) {
    failed = fmt::format("Cannot extract pool name from snapshot: {}", snap_name);
  } else {
    // The snapshot is registered in one transaction, so a failure leaves no part of it in the
    // rows.
    auto registered = co_await in.db.tx([&](db::Tx& tx) {
      return mig::migration_snapshot_register(tx, snap_guid, snap_name, pool_name, vm_id, creation);
    });
    if (!registered) failed = registered.error().text();
  }
  // A name without a pool and a failed registration end alike: the status shows 19 at 100, the
  // migration ends failed and the record is dropped.
  if (failed) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: migration_snapshot_register failed vm_id={}: {}", vm_id, *failed);
    co_await show_status(in, vm_id, 19, 100, "STOR_REPLY_MIGRATION: failed to log MIGRATION_FAILED for vm_id={}: {}");
    co_await mirror_storage_failure(in, vm_id, -25310, *failed, "dispatcher", "storage_failed");
    Completion out = Completion::fail(error::DispatcherError::DatabaseError(*failed));
    out.remove_record = true;
    co_return out;
  }
  co_await show_status(in, vm_id, 18, 30, "STOR_REPLY_MIGRATION: upsert_vm_status(MIGRATING,30) failed vm_id={}: {}");
  // Filed under the key "send", apart from the receiver's "receive", so the two sides' reports do
  // not replace each other.
  co_await mirror_storage_progress(in, vm_id, "running", 30, std::string("send"),
                                   json{{"status_id", 20},
                                        {"status", "Sending"},
                                        {"progress", 30},
                                        {"snap_guid", guid_text},
                                        {"snap_name", snap_name}});
  NLOG_DEBUG(kLogTarget, "Migration VM={} Snapshot registered {} : {}", vm_id, snap_guid, snap_name);
  // The sender's part is finished, so its record goes, but nothing is answered: the move continues
  // with the receiver's report.
  co_return dropping_record(Completion::leave({}));
}

}  // namespace ndd::callbacks::storage::handlers
