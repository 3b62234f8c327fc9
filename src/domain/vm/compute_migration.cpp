/*
 * Carries out one live migration of a VM, from the reservation of a port to the last bookkeeping.
 * run_compute_migration sets up a Run, queues the VM's status events in it, lets run_live_transfer
 * do the work and passes the outcome to finalize_pipeline. The transfer copies the storage where
 * needed, sends the target its receive command before the source its send command, then polls
 * replies and events until one of them or the deadline decides. An empty outcome is success;
 * otherwise the type of the Failure decides what is undone. Once the target may hold the VM, the
 * clean-up must not remove it there.
 */
#include "domain/vm/compute_migration.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/reply_queues.hpp"
#include "config/config.hpp"
#include "core/integer.hpp"
#include "db/entities/migration/admission.hpp"
#include "db/entities/migration/state.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "db/entities/vm/views.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "services/services.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/request_stores.hpp"

namespace ndd::domain::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_migrate";
// The pause between two looks at replies, events and the deadline when nothing has come.
constexpr std::chrono::milliseconds kPoll{50};
// How far ahead the quiet period given to migration_watch reaches; it is set before a vms-remove
// goes out.
constexpr std::chrono::seconds kQuietPeriod{60};

namespace asio = boost::asio;
namespace mig = db::entities::migration;
namespace vmdb = db::entities::vm;
using nlohmann::json;
using State = mig::MigrationStateValue;
using Phase = mig::MigrationPhaseValue;

// How a transfer ended.
struct PortExhausted {};
// The code is the agent's own, -1 when the reply channel closed, or a fixed one when a status
// event reported the failure.
struct ReceiveFailed { std::int32_t code; std::string message; };
struct SendFailed { std::int32_t code; std::string message; };
struct StorageFailed { std::int32_t code; std::string message; };
struct TimedOut {};
struct DbFailed { std::string text; };
struct AmqpFailed { std::string text; };
// The destination holds the VM, but what records its new place could not be written: the VM stays
// locked and the record active, marked for a person to look at, never failed while it runs there.
struct Unrecorded { std::string text; };
// Out of time after the source confirmed its send but before the destination confirmed: the VM
// may run nowhere but on the destination, so nothing is undone and a person has to look.
struct HandOverUnconfirmed {};
using Failure = std::variant<PortExhausted, ReceiveFailed, SendFailed, StorageFailed, TimedOut, DbFailed, AmqpFailed,
                             Unrecorded, HandOverUnconfirmed>;
using Outcome = std::optional<Failure>;

// Keeps the lower 32 bits and reads them as signed: 4294967295 becomes -1, 4294967296 becomes 0. A
// code too large for the record is thus wrapped, not refused.
std::int32_t low_bits(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Suspends the coroutine without blocking its thread; the timer lives in this frame until it
// fires.
asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// success, or a code and a message.
std::optional<std::pair<std::int32_t, std::string>> check_agent_reply(const json& reply, std::string_view label) {
  // An `error` key decides by itself, whatever its value and even with a `result` beside it.
  if (reply.is_object() && reply.contains("error")) {
    const json& e = reply["error"];
    const auto code = e.is_object() && e.contains("code") ? core::json_integer<std::int64_t>(e["code"]) : std::nullopt;
    const std::string message =
        e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "agent error";
    // -1 stands in for a code that is missing or is no integer.
    const std::int32_t c = code ? low_bits(*code) : -1;
    NLOG_WARN(kLogTarget, "{} error: code={} message={} body={}", label, c, message, reply.dump());
    return std::pair{c, message};
  }
  // Stays 0 when the reply has no usable result.code, so a reply of an unexpected shape counts as
  // a failure with code 0.
  std::int64_t value = 0;
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object() && reply["result"].contains("code"))
    value = core::json_integer<std::int64_t>(reply["result"]["code"]).value_or(0);
  // 1 is the only success; 0 is a failure here.
  if (value == 1) return std::nullopt;
  NLOG_WARN(kLogTarget, "{} non-success result.code={} body={}", label, value, reply.dump());
  return std::pair{low_bits(value), fmt::format("{}: result.code={}", label, value)};
}

// What the pipeline holds while it runs: its services, the waiters of its commands, the events.
struct Run {
  frame::PortSource source;
  core::Uuid id;
  std::int32_t vm_id;
  std::int32_t target;
  db::PgPool pool;
  // Set once at the start and shared by all steps, so time spent copying storage is missing later
  // for the transfer. It is looked at only while waiting for replies.
  std::chrono::steady_clock::time_point deadline;
  // Set by run_live_transfer and read by finalize_pipeline for its log line.
  std::optional<std::int32_t> source_node;  // once known
  // The mutex, the queue and the flag are shared pointers because the subscription's callbacks
  // hold copies of them and so do not depend on this Run.
  std::shared_ptr<std::mutex> events_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<stores::VmStatusEvent>> events = std::make_shared<std::deque<stores::VmStatusEvent>>();
  // Another migration of the VM took its events over.
  std::shared_ptr<std::atomic<bool>> events_closed = std::make_shared<std::atomic<bool>>(false);

  const services::Services& services() const { return source.services(); }
  // Needs a source that has stores; run_compute_migration returns before it builds a Run when
  // there are none.
  const stores::RequestStores& stores() const { return *source.stores(); }
  const config::Config& config() const { return source.services().config; }
  bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
  bool channel_closed() const { return events_closed->load(); }

  template <class F>
  auto db(F fn) -> asio::awaitable<std::invoke_result_t<F&, db::Tx&>> {
    co_return co_await pool.with_connection(std::move(fn));
  }
  // Best effort: the result is dropped, so a progress write that fails does not stop a transfer
  // under way.
  asio::awaitable<void> progress(State state, Phase phase, std::int16_t percent) {
    (void)co_await db([&](db::Tx& tx) { return mig::update_state_phase_progress(tx, id, state, phase, percent); });
  }
  // Takes the oldest event out under the mutex and returns it, so the lock is not held over the
  // database calls that handle the event.
  std::optional<stores::VmStatusEvent> next_event() {
    std::lock_guard lock(*events_mutex);
    if (events->empty()) return std::nullopt;
    auto e = std::move(events->front());
    events->pop_front();
    return e;
  }
};

// One command whose reply a waiter takes: its record names the node it went to, so that only
// that node's agent may answer it.
struct Waited {
  // Names the waiter, the stored record and the command itself, which is how a reply finds its way
  // back.
  std::string id = core::Uuid::random_v4().to_string();
  std::optional<stores::CallbackReceiver> receiver;
};

// Opens the wait for one command, and must finish before the command is published: with the waiter
// and the record in place first, even a very quick reply finds both. The result is text, which the
// callers wrap into DbFailed.
asio::awaitable<Result<Waited, std::string>> wait_for_reply(Run& run, std::int32_t node) {
  auto waiters = run.stores().callback_waiters();
  if (!waiters) co_return unexpected(waiters.error().to_string());
  Waited w;
  auto receiver = (*waiters)->register_waiter(w.id);
  if (!receiver) co_return unexpected(receiver.error().to_string());
  w.receiver.emplace(std::move(*receiver));
  auto stored = co_await run.stores().vi().upsert(
      {.rpc_id = w.id, .method = "vm-migration", .vm_id = run.vm_id,
       .params = json{{"node_id", node}, {"migration_id", run.id.to_string()}}});
  if (!stored) co_return unexpected(stored.error().to_string());
  co_return w;
}

// Ends a wait from both sides, the waiter and the stored record. After a wait was opened, each way
// out of run_live_transfer passes through here, whether a reply came or not.
asio::awaitable<void> forget(Run& run, Waited& w) {
  if (auto waiters = run.stores().callback_waiters()) (*waiters)->release(w.id);
  w.receiver.reset();
  (void)co_await run.stores().vi().remove(w.id);
}

// The reply, none while it has not come; a closed waiter is an empty reply.
enum class Got : std::uint8_t { Nothing, Reply, Closed };
// Looks for a reply without really waiting, so that one loop can watch two replies, the events and
// the deadline in turn.
asio::awaitable<std::pair<Got, json>> poll_reply(Waited& w) {
  // A wait of one nanosecond takes a reply that is already there and otherwise gives up at once.
  auto r = co_await stores::CallbackWaiters::wait(*w.receiver, std::chrono::nanoseconds(1));
  if (r) co_return std::pair{Got::Reply, std::move(r->reply)};
  // A closed waiter is kept apart from an empty one: polling it further would only run into the
  // deadline.
  if (r.error().kind() == error::ErrorKind::WaitClosed) co_return std::pair{Got::Closed, json()};
  co_return std::pair{Got::Nothing, json()};
}

// Polls until a reply comes, the waiter closes or the deadline passes. Nothing is returned only in
// the last case, so callers read it as a time-out.
asio::awaitable<std::pair<Got, json>> await_reply(Run& run, Waited& w) {
  for (;;) {
    auto got = co_await poll_reply(w);
    if (got.first != Got::Nothing) co_return got;
    // Checked after the poll, so a reply that has arrived still counts when the time is up.
    if (run.expired()) co_return got;
    co_await pause(kPoll);
  }
}

// The VM's rows as read at one moment. The transfer keeps its first view to the end, so the source
// is later told to drop exactly what it was told to send.
struct View {
  vmdb::VmGetV4InternalRow row;
  std::vector<vmdb::VmV4InternalPortRow> ports;
  std::vector<vmdb::VmV4InternalDiskRow> disks;
};

// None stands for a failed query as well as for an unknown pool; callers then treat the pool as
// not being on the node in question.
asio::awaitable<std::optional<std::int32_t>> pool_current_node(Run& run, const std::string& pool_guid) {
  auto pool = co_await run.db([&](db::Tx& tx) { return db::entities::storage::find_pool_by_guid(tx, pool_guid); });
  if (!pool || !*pool) co_return std::nullopt;
  co_return (*pool)->current_node;
}

// The address is stored with an optional prefix length, and the part before the slash is returned.
// Without a slash, find gives npos and substr keeps the whole text.
asio::awaitable<std::optional<std::string>> node_address(Run& run, std::int32_t node) {
  auto row = co_await run.db([node](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, node); });
  if (!row || !*row || (*row)->publicnet_inet.empty()) co_return std::nullopt;
  const auto& text = (*row)->publicnet_inet;
  co_return text.substr(0, text.find('/'));
}

// Builds the VM's description for an agent. With a node it is fitted to that node, as the target
// needs it; without one it is the plain form that goes to the source.
asio::awaitable<json> migration_item(Run& run, const View& v, std::optional<std::int32_t> node) {
  if (!node) co_return publish::build_vm_agent_item(v.row, v.ports, v.disks);
  const auto current = co_await pool_current_node(run, v.row.pool);
  // The last argument is true when the pool is not on `node`, and also when the pool's place is
  // unknown.
  json item = publish::build_vm_agent_item(v.row, v.ports, v.disks, !current || *current != *node);
  if (auto address = co_await node_address(run, *node); address && item.contains("vnc") && item["vnc"].is_object())
    item["vnc"]["host"] = *address;
  co_return item;
}

// Publishes one JSON-RPC request to a node's VM agent, with replies directed to the VM reply
// queue. Success means that the message was published, not that the agent has acted on it.
asio::awaitable<Result<void, std::string>> to_vm_agent(Run& run, std::int32_t node, const std::string& id,
                                                       const char* method, json params) {
  const json body{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto sent = co_await publish::publish_to_vi_node_queue(run.services(), id, amqp::reply_queue(run.config(), amqp::ReplyPool::Vm),
                                                         body, node);
  if (!sent) co_return unexpected(sent.error().to_string());
  co_return Result<void, std::string>{};
}

// Keeps two cases apart: an error when the VM's row could not be read, and an empty optional when
// there is no such VM.
asio::awaitable<Result<std::optional<View>, db::DbError>> read_view(Run& run) {
  co_return co_await run.db([&](db::Tx& tx) -> Result<std::optional<View>, db::DbError> {
    auto row = vmdb::fetch_vm_get_v4_internal(tx, 0, run.vm_id, true);
    if (!row) return unexpected(std::move(row.error()));
    if (!*row) return std::optional<View>();
    View v{std::move(**row), {}, {}};
    if (auto ports = vmdb::fetch_vm_network_ports_internal(tx, run.vm_id)) v.ports = std::move(*ports);
    if (auto disks = vmdb::fetch_vm_disks_internal(tx, run.vm_id)) v.disks = std::move(*disks);
    return std::optional<View>(std::move(v));
  });
}

// Sends vms-remove under a fresh id for which no waiter is registered, so nobody waits for the
// answer. A publish that fails is logged and changes nothing in the outcome.
asio::awaitable<void> send_removal(Run& run, std::int32_t node, std::string_view which, const json& item) {
  if (auto sent = co_await to_vm_agent(run, node, core::Uuid::random_v4().to_string(), "vms-remove", {{"item", item}});
      !sent) {
    if (which == "target")
      NLOG_WARN(kLogTarget, "migration {}: vms-remove(target) publish failed: {}", run.id, sent.error());
    else
      NLOG_WARN(kLogTarget, "migration {}: vms-remove(source) publish failed: {} — not blocking success", run.id,
                sent.error());
  }
}

// The destination is told to remove what it may hold of the VM, as the VM stands now.
asio::awaitable<void> remove_on_target(Run& run) {
  auto view = co_await read_view(run);
  json item;
  if (view && *view) {
    item = co_await migration_item(run, **view, run.target);
  } else {
    NLOG_WARN(kLogTarget, "migration {}: build vms-remove(target) item failed: {} — falling back to id-only", run.id,
              view ? fmt::format("Custom Error: VM {} not found", run.vm_id) : view.error().text());
    // The id is padded with zeros to nine digits: 42 becomes "000000042".
    item = json{{"id", fmt::format("{:09}", run.vm_id)}};
  }
  co_await send_removal(run, run.target, "target", item);
}

// The VM's new place, its lock and status once the destination holds it; a database that fails
// is tried again for a while, since the VM runs on the destination now whatever it says. The
// source (none: unknown) is told to drop its copy.
asio::awaitable<Outcome> record_new_place(Run& run, const View& v, std::optional<std::int32_t> source_node) {
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The pauses are 400, 800, 1600 and 3200 ms, so five attempts spend 6 s waiting besides the
    // database calls.
    if (attempt > 0) co_await pause(std::chrono::milliseconds(200 << attempt));
    // Read again at each attempt, since the pool may change nodes in between.
    const auto current = co_await pool_current_node(run, v.row.pool);
    // No remote host is recorded when the pool itself is on the target; otherwise the target is
    // named as one. The resume check in run_live_transfer recognizes both forms.
    const std::optional<std::int32_t> rhost = current == run.target ? std::nullopt : std::optional(run.target);
    auto placed = co_await run.db([&](db::Tx& tx) -> Result<std::uint64_t, db::DbError> {
      // Either write failing fails the attempt, and the next one repeats both.
      if (auto r = mig::update_state_phase_progress(tx, run.id, State::Running, Phase::Finalizing, 95); !r)
        return unexpected(std::move(r.error()));
      return mig::set_vm_placement(tx, run.vm_id, rhost, run.target);
    });
    if (placed) {
      // Without this, a success after a failed attempt would still be reported as Unrecorded.
      last_error.clear();
      break;
    }
    last_error = placed.error().text();
  }
  // Returns before the source is told anything, so its copy and the VM's lock stay as they are.
  if (!last_error.empty()) co_return Failure{Unrecorded{last_error}};
  run.stores().migration_watch().set_quiet_period(run.vm_id, std::chrono::steady_clock::now() + kQuietPeriod);
  // The copy the source drops is the VM as it was sent (its place and status have moved on since).
  if (source_node)
    co_await send_removal(run, *source_node, "source", co_await migration_item(run, v, std::nullopt));
  else
    NLOG_WARN(kLogTarget, "migration {}: source node of vm_id={} unknown, no vms-remove(source) sent", run.id, run.vm_id);
  // From here on errors are only logged: the new place is recorded, so the migration counts as a
  // success whatever happens to the lock or the status.
  auto unlocked = co_await run.db([&](db::Tx& tx) { return vmdb::unlock_vm(tx, run.vm_id); });
  if (!unlocked) NLOG_ERROR(kLogTarget, "migration {}: unlock_vm failed: {}", run.id, unlocked.error().text());
  // Status 3 with progress 100 is Started.
  auto started = co_await run.db([&](db::Tx& tx) { return vmdb::upsert_vm_status(tx, run.vm_id, 3, 100); });
  if (!started) NLOG_ERROR(kLogTarget, "migration {}: upsert_vm_status(Started) failed: {}", run.id, started.error().text());
  co_return Outcome{};
}

// Does the transfer and returns how it ended, empty for success. It leaves the VM's lock alone on
// failure and never gives the port back: both are up to finalize_pipeline, so an early return here
// needs no clean-up beyond its own waits.
asio::awaitable<Outcome> run_live_transfer(Run& run, std::uint32_t switchover_ms) {
  const auto& cfg = run.config();
  // In a transaction: the reservation's lock lasts until it ends.
  auto port = co_await run.pool.tx([&](db::Tx& tx) {
    return mig::allocate_migration_port(tx, run.id, run.target, cfg.lm_port_min, cfg.lm_port_max);
  });
  // Two levels: an error is a database failure, while an empty value means that the configured
  // range has no port left for this target.
  if (!port) co_return Failure{DbFailed{port.error().text()}};
  if (!*port) co_return Failure{PortExhausted{}};
  co_await run.progress(State::Running, Phase::Preparing, 0);

  auto placed = co_await run.db([&](db::Tx& tx) { return mig::find_migration_vm(tx, run.vm_id); });
  auto view = co_await read_view(run);
  if (!placed) co_return Failure{DbFailed{placed.error().text()}};
  if (!view) co_return Failure{DbFailed{view.error().text()}};
  if (!*placed || !*view) co_return Failure{DbFailed{"VM not found"}};
  const auto& vm = **placed;
  // Resumed after the destination took the VM (its new place recorded already): only the rest of
  // the bookkeeping is left. The destination is never taken for the source: the copy to drop is
  // on the node the migration recorded as its source.
  if (vm.rhost == run.target || (!vm.rhost && vm.last_node == run.target)) {
    auto record = co_await run.db([&](db::Tx& tx) { return mig::find_migration_state_by_id(tx, run.id); });
    // Unrecorded and not DbFailed, because the VM already runs on the target and must not be
    // failed or unlocked.
    if (!record) co_return Failure{Unrecorded{record.error().text()}};
    std::optional<std::int32_t> source = *record ? (*record)->source_node_id : std::nullopt;
    // A vms-remove to this node would hit the running VM; without a source, record_new_place sends
    // none.
    if (source == run.target) source.reset();
    NLOG_INFO(kLogTarget, "migration {}: VM {} already runs on node {}, finishing its bookkeeping", run.id, run.vm_id,
              run.target);
    co_return co_await record_new_place(run, **view, source);
  }
  // The remote host is the only place the source is taken from; last_node is not used as a
  // substitute.
  if (!vm.rhost) co_return Failure{DbFailed{"source node unknown (rhost is NULL)"}};
  const std::int32_t source_node = *vm.rhost;
  // Kept for finalize_pipeline, which names the node when the hand-over stays unconfirmed.
  run.source_node = source_node;
  const std::string pool_name = (*view)->row.pool_name.value_or("");

  // Only a VM whose row is not marked nvme has its storage copied first; for the others the
  // transfer starts right away.
  if (!(*view)->row.nvme) {
    co_await run.progress(State::Running, Phase::ReplicatingStorage, 0);
    auto address = co_await node_address(run, run.target);
    if (!address) co_return Failure{DbFailed{"target publicnet_inet not found"}};
    // Both waits are opened before either command goes out, so a failure to open one leaves no
    // agent at work.
    auto receiver = co_await wait_for_reply(run, run.target);
    if (!receiver) co_return Failure{DbFailed{receiver.error()}};
    auto sender = co_await wait_for_reply(run, source_node);
    if (!sender) {
      co_await forget(run, *receiver);
      co_return Failure{DbFailed{sender.error()}};
    }
    const std::string vm_text = std::to_string(run.vm_id);
    // The receiver is told first. The sender's command differs in its role and carries the
    // target's address as `host`.
    auto sent = co_await publish::publish_to_storage_node(
        run.services(), run.target, receiver->id,
        json{{"jsonrpc", "2.0"}, {"id", receiver->id}, {"method", "vm-send-receive"},
             {"params", {{"role", "receiver"}, {"vm_id", vm_text}, {"pool_name", pool_name}}}});
    std::optional<Failure> failed;
    if (!sent) failed = AmqpFailed{"zfs receiver publish: " + sent.error().to_string()};
    // When the receiver's command could not be published, the sender is not started.
    if (!failed) {
      sent = co_await publish::publish_to_storage_node(
          run.services(), source_node, sender->id,
          json{{"jsonrpc", "2.0"}, {"id", sender->id}, {"method", "vm-send-receive"},
               {"params", {{"role", "sender"}, {"vm_id", vm_text}, {"pool_name", pool_name}, {"host", *address}}}});
      if (!sent) failed = AmqpFailed{"zfs sender publish: " + sent.error().to_string()};
    }
    // Both sides have to report success, and the first bad result ends the loop. After a failed
    // publish there is nothing to wait for and the loop ends at once.
    for (auto* w : {&*receiver, &*sender}) {
      if (failed) break;
      auto [got, reply] = co_await await_reply(run, *w);
      if (got == Got::Nothing) failed = TimedOut{};
      else if (got == Got::Closed) failed = StorageFailed{-1, w == &*receiver ? "zfs receiver dropped" : "zfs sender dropped"};
      else if (auto bad = check_agent_reply(reply, w == &*receiver ? "zfs receiver" : "zfs sender"))
        failed = StorageFailed{bad->first, bad->second};
    }
    // Both waits are closed before the result is looked at, so success and failure leave none
    // behind.
    co_await forget(run, *receiver);
    co_await forget(run, *sender);
    if (failed) co_return failed;
  }

  // 5 percent comes before the range of the events, which begins at 10.
  co_await run.progress(State::Running, Phase::Receiving, 5);
  (void)co_await run.db([&](db::Tx& tx) { return vmdb::upsert_vm_status(tx, run.vm_id, 18, 5); });
  // Looked up here as well, since the storage block may have been skipped and its address ends
  // with it.
  auto address = co_await node_address(run, run.target);
  if (!address) co_return Failure{DbFailed{"target publicnet_inet not found"}};
  // Fitted to the target, with the VNC host set to the target's address where the item has a `vnc`
  // object.
  const json receive_item = co_await migration_item(run, **view, run.target);
  auto receive = co_await wait_for_reply(run, run.target);
  if (!receive) co_return Failure{DbFailed{receive.error()}};
  // The agents get the configured time-out, while this pipeline's own deadline comes from the
  // timeout_sec of the call.
  const auto timeout = static_cast<std::int64_t>(cfg.lm_default_timeout_sec);
  // The target is told before the source, so that the request to receive is out before anything is
  // sent.
  if (auto sent = co_await to_vm_agent(run, run.target, receive->id, "vms-receive",
                                       {{"item", receive_item}, {"port", **port}, {"timeout", timeout}});
      !sent) {
    co_await forget(run, *receive);
    co_return Failure{AmqpFailed{"vms-receive publish: " + sent.error()}};
  }
  // The plain form: the source gets the VM as it has it, without the target's VNC host.
  const json send_item = co_await migration_item(run, **view, std::nullopt);
  auto send = co_await wait_for_reply(run, source_node);
  if (!send) {
    co_await forget(run, *receive);
    co_return Failure{DbFailed{send.error()}};
  }
  // Port and time-out are the ones the target was given; only the source gets the switchover time.
  if (auto sent = co_await to_vm_agent(run, source_node, send->id, "vms-send",
                                       {{"item", send_item}, {"host", *address}, {"port", **port}, {"timeout", timeout},
                                        {"switchover", switchover_ms}});
      !sent) {
    co_await forget(run, *receive);
    co_await forget(run, *send);
    co_return Failure{AmqpFailed{"vms-send publish: " + sent.error()}};
  }

  // Command 3's reply first, then command 4's (until it came once), events last; one per pass.
  // What has arrived is read before the deadline decides.
  std::optional<Failure> ended;
  // Set by a good vms-receive reply alone. The source's confirmation and a Started event do not
  // end the transfer, since neither proves that the target has the VM.
  bool done = false;
  bool send_seen = false;
  while (!done && !ended) {
    if (auto [got, reply] = co_await poll_reply(*receive); got != Got::Nothing) {
      if (got == Got::Closed) ended = ReceiveFailed{-1, "vms-receive reply channel dropped"};
      else if (auto bad = check_agent_reply(reply, "vms-receive")) ended = ReceiveFailed{bad->first, bad->second};
      else done = true;
      // Back to the loop's condition, which ends the loop when this reply decided the outcome.
      continue;
    }
    // Its reply was taken already, so the waiter is not polled again; otherwise its closing could
    // be read as a failed send.
    if (!send_seen) {
      if (auto [got, reply] = co_await poll_reply(*send); got != Got::Nothing) {
        if (got == Got::Closed) ended = SendFailed{-1, "vms-send reply channel dropped"};
        else if (auto bad = check_agent_reply(reply, "vms-send")) ended = SendFailed{bad->first, bad->second};
        else send_seen = true;
        continue;
      }
    }
    // Events move the progress or report a failure, but none of them completes the migration.
    if (auto e = run.next_event()) {
      const std::int32_t p = e->progress;
      // Maps the agent's 0 to 100 onto 40 points, capped at 40: p = 50 gives 20, shown as 30 while
      // receiving and as 70 while sending. At p = 100 these are 50 and 90, below the 95 written by
      // record_new_place.
      const std::int32_t share = std::min(40 * p / 100, 40);
      switch (e->status) {
        // Offline is only noted on the send side; the overall progress stays.
        case 1:
          (void)co_await run.db([&](db::Tx& tx) {
            return mig::merge_controller_status(tx, run.id, "send", {{"status_id", 1}, {"status", "Offline"}, {"progress", p}});
          });
          break;
        case 18:
          (void)co_await run.db([&](db::Tx& tx) {
            return mig::merge_controller_status(tx, run.id, "receive",
                                                {{"status_id", 18}, {"status", "Receiving"}, {"progress", p}});
          });
          co_await run.progress(State::Running, Phase::Receiving, static_cast<std::int16_t>(10 + share));
          break;
        // The event carries no error code, so a fixed one is recorded.
        case 19: ended = ReceiveFailed{-15221, "Receive_failed event"}; break;
        case 20:
          (void)co_await run.db([&](db::Tx& tx) {
            return mig::merge_controller_status(tx, run.id, "send", {{"status_id", 20}, {"status", "Sending"}, {"progress", p}});
          });
          co_await run.progress(State::Running, Phase::Sending, static_cast<std::int16_t>(50 + share));
          break;
        case 21: ended = SendFailed{-15225, "Send_failed event"}; break;
        default:
          // Only logged: even Started at 100 percent waits for the vms-receive reply.
          if (e->status == 3 && p == 100)
            NLOG_DEBUG(kLogTarget, "migration {}: Started(100) event (vm_id={}) — awaiting vms-receive reply", run.id,
                       e->vm_id);
          else
            NLOG_DEBUG(kLogTarget, "migration {}: ignored event status={} progress={}", run.id, e->status, p);
      }
      // The next pass follows without a pause, so a backlog is worked off quickly; the channel and
      // the deadline are looked at once the queue is empty.
      continue;
    }
    if (run.channel_closed()) {
      // Another migration has taken the events over. Its kind hardly matters: if this migration's
      // record has ended as well, finalize_pipeline sees that and leaves the VM alone.
      ended = DbFailed{"event channel closed"};
      break;
    }
    if (run.expired()) {
      // The source's confirmation makes the difference. Before it, a time-out may be cleaned up on
      // the target; after it, the target may have the only running VM.
      ended = send_seen ? Failure{HandOverUnconfirmed{}} : Failure{TimedOut{}};
      break;
    }
    co_await pause(kPoll);
  }
  // Closed before the outcome is acted on, so a late reply finds no waiter and cannot change a
  // decision already made.
  co_await forget(run, *receive);
  co_await forget(run, *send);
  if (ended) co_return ended;
  // Passes the view read before the transfer, which is what the source still knows the VM as.
  co_return co_await record_new_place(run, **view, source_node);
}

// What finalize_pipeline writes about a failure: phase, code, message and source go into the
// migration's record, the status to the VM.
struct Record {
  std::string_view phase;
  // None leaves the VM's status as it is.
  std::optional<std::int32_t> status;  // written with progress 100
  std::int32_t code;
  std::string message;
  std::string_view source;
};

// Maps each kind of failure to what is recorded. Failures of an agent keep the agent's code and
// message, the others get fixed codes. PortExhausted has no status because the VM was not touched
// yet. The last branch is Unrecorded; a new kind without a `text` member would not compile there,
// which points to the missing case.
Record record_of(const Failure& f) {
  return std::visit(
      [](const auto& e) -> Record {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PortExhausted>)
          return {"preparing", std::nullopt, -1608, "VM_MIGRATE_LIVE_NOT_AVAILABLE", "dispatcher"};
        else if constexpr (std::is_same_v<E, ReceiveFailed>)
          return {"receive_failed", 19, e.code, e.message, "nivaro-vm"};
        else if constexpr (std::is_same_v<E, SendFailed>)
          return {"send_failed", 21, e.code, e.message, "nivaro-vm"};
        else if constexpr (std::is_same_v<E, StorageFailed>)
          return {"storage_failed", 19, e.code, e.message, "nivaro-storage"};
        else if constexpr (std::is_same_v<E, TimedOut>)
          return {"timeout", 19, -1611, "Live migration timeout", "dispatcher"};
        else if constexpr (std::is_same_v<E, DbFailed>)
          return {"cleanup_failed", 19, -78, e.text, "dispatcher"};
        else if constexpr (std::is_same_v<E, AmqpFailed>)
          return {"cleanup_failed", 19, -1, e.text, "dispatcher"};
        else if constexpr (std::is_same_v<E, HandOverUnconfirmed>)
          return {"timeout", std::nullopt, -1611,
                  "Live migration timeout after the source confirmed its send, before the destination did",
                  "dispatcher"};
        else
          return {"finalizing", std::nullopt, -78, e.text, "dispatcher"};
      },
      f);
}

// The failure as text for the log line; what is stored comes from record_of.
std::string debug_of(const Failure& f) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PortExhausted>) return "PortExhausted";
        else if constexpr (std::is_same_v<E, TimedOut>) return "Timeout";
        else if constexpr (std::is_same_v<E, ReceiveFailed>)
          return fmt::format("ReceiveFailed {{ code: {}, message: \"{}\" }}", e.code, e.message);
        else if constexpr (std::is_same_v<E, SendFailed>)
          return fmt::format("SendFailed {{ code: {}, message: \"{}\" }}", e.code, e.message);
        else if constexpr (std::is_same_v<E, StorageFailed>)
          return fmt::format("Storage {{ code: {}, message: \"{}\" }}", e.code, e.message);
        else if constexpr (std::is_same_v<E, DbFailed>) return fmt::format("Db(\"{}\")", e.text);
        else if constexpr (std::is_same_v<E, AmqpFailed>) return fmt::format("Amqp(\"{}\")", e.text);
        else if constexpr (std::is_same_v<E, HandOverUnconfirmed>) return "HandOverUnconfirmed";
        else return fmt::format("Unrecorded(\"{}\")", e.text);
      },
      f);
}

// Writes down how the migration ended and gives back what it held. There are four ways through:
// success, an outcome left for a person, a migration already ended by another, and an ordinary
// failure with its clean-up. Each database step runs even if an earlier one failed, so one error
// does not keep the lock or the port.
asio::awaitable<void> finalize_pipeline(Run& run, const Outcome& outcome) {
  // Each step below needs the database, so without a pool the record, the lock and the port stay
  // as they are.
  if (!run.pool.is_open()) {
    NLOG_ERROR(kLogTarget, "finalize_pipeline: no DB pool: {}", "Database error: PostgreSQL pool not initialized");
    co_return;
  }
  if (!outcome) {
    // The VM was unlocked and shown as started by record_new_place already; only the migration's
    // own record and port are left.
    auto done = co_await run.db([&](db::Tx& tx) { return mig::mark_terminal_done(tx, run.id); });
    if (!done) NLOG_ERROR(kLogTarget, "migration {}: mark_terminal_done: {}", run.id, done.error().text());
    auto released = co_await run.db([&](db::Tx& tx) { return mig::release_migration_ports(tx, run.id); });
    if (!released) NLOG_ERROR(kLogTarget, "migration {}: release port: {}", run.id, released.error().text());
    NLOG_INFO(kLogTarget, "migration {}: done vm_id={}", run.id, run.vm_id);
    co_return;
  }
  NLOG_WARN(kLogTarget, "migration {}: failed: {}", run.id, debug_of(*outcome));
  const Record r = record_of(*outcome);
  if (std::holds_alternative<Unrecorded>(*outcome) || std::holds_alternative<HandOverUnconfirmed>(*outcome)) {
    // The destination holds the VM (or may: the source handed it over): failing it would show a
    // running VM as failed, unlock it half-way or have the destination remove the only copy. It
    // stays locked and active, marked for a person to look at.
    (void)co_await run.db([&](db::Tx& tx) {
      // Adds the mark and returns further down, before the port is released, so the port stays
      // reserved along with the lock.
      return mig::merge_controller_status(tx, run.id, mig::kAttentionController, mig::attention_mark(r.message));
    });
    if (std::holds_alternative<Unrecorded>(*outcome))
      NLOG_ERROR(kLogTarget, "migration {}: the destination holds vm_id={} but its new place is not recorded: {} — left "
                 "locked for a person to look at", run.id, run.vm_id, r.message);
    else
      NLOG_ERROR(kLogTarget, "migration {}: out of time after node {} confirmed sending vm_id={}, node {} never "
                 "confirmed receiving it — nothing removed, left locked for a person to look at", run.id,
                 run.source_node.value_or(0), run.vm_id, run.target);
    co_return;
  }
  const json failure{{"code", r.code}, {"message", r.message}, {"source", r.source}, {"phase", r.phase}};
  // A phase text that the parser does not know is stored as CleanupFailed.
  const auto phase = mig::parse_migration_phase(r.phase).value_or(Phase::CleanupFailed);
  // Comes before any clean-up, because the number of records it changed tells whether this
  // migration was still active.
  auto marked = co_await run.db([&](db::Tx& tx) { return mig::mark_terminal_failed(tx, run.id, phase, failure); });
  if (!marked) NLOG_ERROR(kLogTarget, "migration {}: mark_terminal_failed: {}", run.id, marked.error().text());
  // Ended by another meanwhile (a newer migration of the VM may hold it now): its VM, its status
  // and the destination are not this pipeline's any more; only its port goes.
  if (marked && *marked == 0) {
    // Only a count of 0 leads here. When the write itself failed there is no count, and the
    // clean-up below goes on.
    NLOG_WARN(kLogTarget, "migration {}: already ended, vm_id={} left as it is", run.id, run.vm_id);
    auto released = co_await run.db([&](db::Tx& tx) { return mig::release_migration_ports(tx, run.id); });
    if (!released) NLOG_ERROR(kLogTarget, "migration {}: release port: {}", run.id, released.error().text());
    co_return;
  }
  // Without a status, as after PortExhausted, the VM keeps the one it had.
  if (r.status) {
    auto shown = co_await run.db([&](db::Tx& tx) { return vmdb::upsert_vm_status(tx, run.vm_id, *r.status, 100); });
    if (!shown) NLOG_ERROR(kLogTarget, "migration {}: upsert_vm_status({}): {}", run.id, *r.status, shown.error().text());
  }
  // What the destination may hold of the VM goes: after a failed receive, and after a time-out.
  if (std::holds_alternative<ReceiveFailed>(*outcome) || std::holds_alternative<TimedOut>(*outcome)) {
    // Set before the removal is sent, so it already holds when the target acts on it.
    run.stores().migration_watch().set_quiet_period(run.vm_id, std::chrono::steady_clock::now() + kQuietPeriod);
    co_await remove_on_target(run);
  }
  // The VM is unlocked only after the removal has been handed over; the other way round, a new
  // operation could take the VM while its removal is still being prepared.
  auto unlocked = co_await run.db([&](db::Tx& tx) { return vmdb::unlock_vm(tx, run.vm_id); });
  if (!unlocked) NLOG_ERROR(kLogTarget, "migration {}: unlock_vm: {}", run.id, unlocked.error().text());
  // Last, so the port is not offered to another migration while this one is still cleaning up.
  auto released = co_await run.db([&](db::Tx& tx) { return mig::release_migration_ports(tx, run.id); });
  if (!released) NLOG_ERROR(kLogTarget, "migration {}: release port: {}", run.id, released.error().text());
}

}  // namespace

// Runs a migration from start to end and returns nothing: the result is found in the migration's
// record, the VM's status and the log. The arguments are taken by value, so they stay valid over
// the suspensions.
asio::awaitable<void> run_compute_migration(frame::PortSource source, core::Uuid migration_id, std::int32_t vm_id,
                                            std::int32_t target_node_id, std::uint32_t timeout_sec,
                                            std::uint32_t switchover_ms) {
  NLOG_INFO(kLogTarget,
            "run_compute_migration start: migration_id={} vm_id={} target_node_id={} timeout_sec={} switchover_ms={}",
            migration_id, vm_id, target_node_id, timeout_sec, switchover_ms);
  // Without stores there are neither waiters nor events, so it stops before anything is changed.
  if (!source.stores()) co_return;
  Run run{.source = source,
          .id = migration_id,
          .vm_id = vm_id,
          .target = target_node_id,
          .pool = source.services().postgres,
          .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec)};
  // Subscribed before the first command goes out, so early events wait in the queue until the loop
  // reads them. The callbacks only queue an event or set the flag; the work is done in the
  // pipeline's own coroutine.
  run.stores().migration_watch().subscribe(
      vm_id, migration_id,
      [mutex = run.events_mutex, events = run.events](const stores::VmStatusEvent& e) {
        std::lock_guard lock(*mutex);
        events->push_back(e);
      },
      [closed = run.events_closed] { *closed = true; });
  Outcome outcome;
  // A closed pool still goes through finalize_pipeline, which logs it and writes nothing.
  if (!run.pool.is_open())
    outcome = Failure{DbFailed{"Database error: PostgreSQL pool not initialized"}};
  else
    outcome = co_await run_live_transfer(run, switchover_ms);
  // Runs for every outcome, and while the subscription still stands.
  co_await finalize_pipeline(run, outcome);
  // The migration's id goes along with the VM's, because another migration may have subscribed to
  // the same VM meanwhile.
  run.stores().migration_watch().unsubscribe(vm_id, migration_id);
}

}  // namespace ndd::domain::vm
