/*
 * Starts the copy of a VM's dataset to another pool by sending one command to the storage agent of
 * each node, and clears up after a copy that is over. start_vm_send_receive reads the source,
 * claims the VM if asked to, leases a port on the destination, stores the records and only then
 * publishes, the receiver's command before the sender's. Until publishing begins, Holdings undoes
 * what was taken; from then on the routine compensates by itself. remove_copy_leftovers depends on
 * the operation's record, whose params tell it both nodes and the destination dataset.
 */
#include "domain/vm/dataset_transfer.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/uuid.hpp"
#include "db/entities/migration/transfer.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/cleanup.hpp"
#include "frame/request_db.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace ndd::domain::vm {

namespace {

constexpr std::string_view kLogTarget = kDatasetTransferLogTarget;

namespace mig = db::entities::migration;
namespace vmdb = db::entities::vm;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;

constexpr std::int32_t kMigrating = 18;
// Written when a command could not be published. Failures before that point do not use it: they
// put the earlier status back if this request had claimed the VM.
constexpr std::int32_t kMigrationFailed = 19;
constexpr std::int32_t kTransferTimeout = 30;

using Outcome = Result<void, DispatcherError>;

// What the routine took so far, given back on a failure.
struct Taken {
  // The status and progress the VM had before the claim; empty when this request did not claim it.
  std::optional<vmdb::VmPrevStatusRow> claimed;
  bool locked = false;
  // The records stored for the copy: the operation's (its rpc_id) and the sender's.
  std::optional<std::pair<std::string, std::string>> records;
};

// The results are dropped on purpose: one removal that fails must not keep the others from being
// tried, and after a half-finished store some of the records may not exist.
boost::asio::awaitable<void> remove_records(const stores::RequestStores& stores, const std::string& rpc_id,
                                            const std::string& sender_id) {
  (void)co_await stores.vi().remove(sender_id);
  (void)co_await stores.vi().remove(rpc_id);
  (void)co_await stores.jobs().remove(rpc_id);
}

// On a bound of its own: the request's deadline may be what made the routine fail.
boost::asio::awaitable<void> give_back(frame::CleanupPort port, const stores::RequestStores* stores,
                                       std::int32_t vm_id, Taken taken) {
  // Records go first and the lock last, so the VM's status is already restored when another
  // request can lock it.
  if (taken.records && stores) co_await remove_records(*stores, taken.records->first, taken.records->second);
  auto db = port.db();
  if (taken.claimed) {
    // kMigrating is passed as the status the VM is expected to have. A result of 0 means that
    // something else has changed it since, and that newer status is left alone.
    auto restored = co_await db.with_connection([&](db::Tx& tx) {
      return vmdb::restore_vm_status_map(tx, vm_id, taken.claimed->prev_status, taken.claimed->prev_progress, kMigrating);
    });
    if (!restored)
      NLOG_ERROR(kLogTarget, "vm-migration: restore_vm_status_map failed vm_id={}: {}", vm_id, restored.error().text());
    else if (*restored > 0)
      NLOG_DEBUG(kLogTarget, "vm-migration: claim released, oper status restored vm_id={} to={}", vm_id,
                 taken.claimed->prev_status);
    else
      NLOG_DEBUG(kLogTarget, "vm-migration: oper status already changed, left as is vm_id={}", vm_id);
  }
  if (taken.locked) {
    auto unlocked = co_await db.with_connection([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
    if (!unlocked)
      NLOG_ERROR(kLogTarget, "vm-migration: compensating unlock_vm failed vm_id={}: {}", vm_id, unlocked.error().text());
  }
}

// What the routine holds until its commands go out. A failure gives it back at once; a routine
// abandoned half-way (its request cancelled) leaves the same to the services' task group.
class Holdings {
 public:
  // The stores are borrowed, not owned: they must outlive this object and also a give-back started
  // by its destructor.
  Holdings(frame::CleanupPort port, const stores::RequestStores* stores, std::int32_t vm_id)
      : port_(std::move(port)), stores_(stores), vm_id_(vm_id) {}
  // A copy would hold the same claim and lock, and both objects would give them back.
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;
  // A destructor cannot wait for a coroutine, so the work is handed over as a task, with its port
  // and the taken state passed by value because this object is about to go. After give_back or
  // release nothing is held, and no task is started.
  ~Holdings() {
    if (held()) (void)port_.spawn("vm-migration: give back", vm::give_back(port_, stores_, vm_id_, release()));
  }

  Taken taken;

  // release() empties the holdings before the first wait, so the destructor that runs later does
  // not start a second give-back.
  boost::asio::awaitable<void> give_back() { co_await vm::give_back(port_, stores_, vm_id_, release()); }
  // Nothing left to give back: the caller takes over what was held.
  Taken release() { return std::exchange(taken, Taken{}); }

 private:
  bool held() const { return taken.claimed || taken.locked || taken.records; }

  frame::CleanupPort port_;
  const stores::RequestStores* stores_;
  std::int32_t vm_id_;
};

// The side becomes the only key of the params: for "sender" they are {"sender": {...}}, which is
// how one method name serves both ends of the copy.
json request(const std::string& id, std::string_view side, json params) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "vm-send-receive"}, {"params", {{side, std::move(params)}}}};
}

// The storage agent of `node` asked to run `method` under a fresh id, its answer not awaited.
boost::asio::awaitable<void> ask_storage_agent(const frame::PortSource& source, std::int32_t node, std::int32_t vm_id,
                                               const char* method, json params) {
  // No record is stored under this id, and a failed publish is only logged, so callers carry on
  // with their remaining steps either way.
  const std::string id = core::Uuid::random_v4().to_string();
  const json body{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto asked = co_await publish::publish_to_storage_node(source.services(), node, id, body, source.deadline());
      !asked)
    NLOG_ERROR(kLogTarget, "STOR_REPLY_MIGRATION: publish {} failed vm_id={}: {}", method, vm_id,
               asked.error().to_string());
}

// What a destination received of a copy, asked removed.
boost::asio::awaitable<void> remove_received(const frame::PortSource& source, std::int32_t node, std::int32_t vm_id,
                                             std::string_view pool, std::string_view dataset) {
  co_await ask_storage_agent(
      source, node, vm_id, "vms-remove",
      json{{"id", vm_id}, {"pool_name", pool}, {"root_dataset_name", dataset}, {"root_dataset", "0"}});
}

}  // namespace

// Swaps the pool in front of a dataset name. With pool "z02", "z01/vm-5" becomes "z02/vm-5". The
// prefix must be a z, two or three digits and a slash at the very start; "z1/vm-5" or "tank/vm-5"
// comes back unchanged.
std::string destination_dataset_name(std::string_view source, std::string_view pool) {
  static const re2::RE2 kPoolPrefix(R"(z\d{2,3}/)");
  re2::StringPiece rest(source.data(), source.size());
  if (!re2::RE2::Consume(&rest, kPoolPrefix)) return std::string(source);
  return fmt::format("{}/{}", pool, std::string_view(rest.data(), rest.size()));
}

// The port is taken by reference and used across the waits, so it must live until the coroutine
// ends. With `claim` the routine sets the status and takes the lock itself; without it no lock is
// taken, and the status is written only once the records are stored.
boost::asio::awaitable<Outcome> start_vm_send_receive(const TransferPort& transfer_port, DatasetTransfer t) {
  const frame::PortSource& source = transfer_port.source_;
  auto stores_of = source.request_stores();
  if (!stores_of) co_return unexpected(std::move(stores_of.error()));
  const stores::RequestStores& stores = **stores_of;
  db::PgPool pool = source.services().postgres;
  frame::RequestDb db(pool, source.deadline());
  const std::int32_t vm_id = t.vm_id;

  auto info = co_await db.with_connection([vm_id](db::Tx& tx) { return mig::fetch_vm_migration_source_info(tx, vm_id); });
  if (!info) {
    NLOG_ERROR(kLogTarget, "fetch_vm_migration_source_info failed: {}", info.error().text());
    co_return unexpected(VmError::MigrationVmNotFound());
  }
  // Checked before anything is claimed, leased or stored, so this refusal has nothing to give
  // back.
  if (t.migration_pool == info->src_pool_name) co_return unexpected(VmError::MigrationSamePool());

  // Set up ahead of the claim, so that each thing taken from here on has an owner if the request
  // is cancelled during a wait.
  Holdings held(frame::CleanupPort(pool, source.services().tasks), &stores, vm_id);
  if (t.claim) {
    // The claim and the lock together: a copy never runs on a VM another request changes. A VM
    // another request holds is refused, the claim rolled back with the lock.
    bool held_by_another = false;
    // There are three ways out: an error rolls the transaction back, an empty optional means the
    // VM was not in a status that allows the claim, and a row holds the status to restore later.
    auto claimed = co_await db.tx([vm_id, &held_by_another](db::Tx& tx) -> Result<std::optional<vmdb::VmPrevStatusRow>, db::DbError> {
      auto prev = vmdb::transition_vm_status(tx, vm_id, kMigrating, 10, {1, 10});
      if (!prev) return unexpected(std::move(prev.error()));
      if (!*prev) return std::optional<vmdb::VmPrevStatusRow>();
      auto was_locked = vmdb::lock_vm_with_previous(tx, vm_id);
      if (!was_locked) return unexpected(std::move(was_locked.error()));
      // Only a definite "was not locked" passes. A previous value of true and a missing one are
      // both treated as held by somebody else.
      if (*was_locked != std::optional<bool>(false)) {
        held_by_another = true;
        // The error is there to make the transaction roll back. Its text does not reach the
        // caller, because held_by_another is tested before the error is.
        return unexpected(db::DbError::custom("VM locked by another request"));
      }
      return std::move(*prev);
    });
    if (held_by_another) co_return unexpected(VmError::VmMigrationInProgress());
    if (!claimed) co_return unexpected(VmError::MigrationDbError(claimed.error().text()));
    if (!*claimed) co_return unexpected(VmError::MigrationVmNotOffline());
    // Noted only after the transaction has succeeded; a rolled-back claim must not be "restored"
    // over the status of whoever holds the VM.
    held.taken.claimed = std::move(*claimed);
    held.taken.locked = true;
  }

  // Where the copy goes: the destination pool's node and a port there.
  const std::string pool_name = t.migration_pool;
  auto target = co_await db.with_connection([&pool_name](db::Tx& tx) { return mig::fetch_migration_pool_info(tx, pool_name); });
  if (!target) {
    NLOG_ERROR(kLogTarget, "fetch_migration_pool_info failed: {}", target.error().text());
    co_await held.give_back();
    co_return unexpected(VmError::MigrationPoolNotFound());
  }
  auto ports = stores.snd_rcv_ports();
  if (!ports) {
    co_await held.give_back();
    co_return unexpected(std::move(ports.error()));
  }
  // The lease is tied to rpc_id, the same id that release() is given further down. keep() is
  // called only after the receiver's command has gone out, so the earlier returns leave the lease
  // unkept.
  auto lease = (*ports)->allocate_lease(target->dst_node_id, t.rpc_id);
  if (!lease) {
    co_await held.give_back();
    co_return unexpected(std::move(lease.error()));
  }
  const std::uint16_t port = lease->port();
  const std::string dst_dataset = destination_dataset_name(info->src_ds_name, t.migration_pool);
  // The two commands need separate ids: the receiver's carries the operation's rpc_id, the
  // sender's this one. The sender's record points back to the operation through upper_id.
  const std::string sender_id = core::Uuid::random_v4().to_string();
  // The host is the destination's address and the port is the one the receiver is given below. The
  // two commands must name the same port, or the ends would not meet.
  const json sender = request(sender_id, "sender",
                              {{"dataset_name", info->src_ds_name},
                               {"host", target->dst_node_ip},
                               {"port", port},
                               {"timeout", kTransferTimeout}});
  const json receiver =
      request(t.rpc_id, "receiver", {{"dataset_name", dst_dataset}, {"port", port}, {"timeout", kTransferTimeout}});

  // The records the storage agents' reply area follows the copy with.
  stores::ViRecord sender_row{.rpc_id = sender_id, .method = "vm-migration", .vm_id = vm_id, .upper_id = t.rpc_id};
  // remove_copy_leftovers reads dst_node_id, dst_pool_name, dst_dataset_name and src_node_id back
  // from these params. A key renamed or given another type here must change there too, since a
  // missing one only leads to a warning and a skipped removal.
  stores::ViRecord operation{.rpc_id = t.rpc_id,
                             .method = "vm-migration",
                             .vm_id = vm_id,
                             .params = json{{"dst_dataset_name", dst_dataset},
                                            {"src_dataset_name", info->src_ds_name},
                                            {"src_dataset_guid", info->src_ds_guid},
                                            {"src_node_id", info->src_node_id},
                                            {"dst_node_id", target->dst_node_id},
                                            {"src_pool_name", info->src_pool_name},
                                            {"dst_pool_name", t.migration_pool},
                                            {"dst_pool_guid", target->pool_guid},
                                            {"dst_pool_lif", target->pool_lif}},
                             .snd_rcv_port = stores::SndRcvPort{target->dst_node_id, port}};
  stores::JobRecord job{.rpc_id = t.rpc_id, .method = "vm-migration", .reply_to = t.reply_to, .sync = t.sync,
                        .required = 1};
  // The lock this request took goes with its job, for the completion and the time-out.
  if (held.taken.locked) {
    // Without a claim the job carries neither field, so a lock that the caller may hold is not
    // attributed to this job.
    job.vm_id = vm_id;
    job.vm_locked = true;
  }
  // Noted before the first record is written, so that a failure or a cancellation between two
  // writes still removes those already stored.
  held.taken.records = std::pair{t.rpc_id, sender_id};
  // Each write runs only if the one before it succeeded, and the first error is the one returned.
  // All three come before publishing, because a reply may arrive as soon as a command is out.
  Outcome stored = co_await stores.vi().upsert(std::move(sender_row));
  if (stored) stored = co_await stores.vi().upsert(std::move(operation));
  if (stored) stored = co_await stores.jobs().upsert(std::move(job));
  if (!stored) {
    co_await held.give_back();
    co_return stored;
  }

  // A claimed VM has had this status since the transaction above. Here no earlier status was
  // saved, so a failure gives back the records alone.
  if (!t.claim) {
    auto set = co_await db.with_connection([vm_id](db::Tx& tx) { return vmdb::upsert_vm_status(tx, vm_id, kMigrating, 10); });
    if (!set) {
      co_await held.give_back();
      co_return unexpected(VmError::MigrationDbError(set.error().text()));
    }
  }

  // From here on the commands' own compensation (below) and, should the request be abandoned
  // while they go out, the job's time-out take care of the records and the lock.
  const Taken taken = held.release();
  // The holdings are empty from here, so their destructor no longer undoes anything. The local
  // copy remains to tell the compensation below whether the lock is this request's to release.
  const auto& services = source.services();
  // The receiver is told first, so that the destination hears of the copy before the source is
  // asked to send. If this fails, the sender's command is not published at all.
  Outcome sent = co_await publish::publish_to_storage_node(services, target->dst_node_id, t.rpc_id, receiver,
                                                           source.deadline());
  // Kept apart because `sent` is overwritten by the second publish; the compensation must know
  // whether the destination has been asked for anything.
  const bool receiver_told = bool(sent);
  if (sent)
    sent = co_await publish::publish_to_storage_node(services, info->src_node_id, sender_id, sender, source.deadline());
  // Unlike the failures before publishing, this one leaves the VM marked as failed, even where a
  // claim had saved an earlier status.
  if (!sent) {
    auto failed = co_await db.with_connection(
        [vm_id](db::Tx& tx) { return vmdb::upsert_vm_status(tx, vm_id, kMigrationFailed, 100); });
    if (!failed)
      NLOG_ERROR(kLogTarget, "vm-migration: compensating upsert_vm_status(MIGRATION_FAILED) failed vm_id={}: {}", vm_id,
                 failed.error().text());
    // Needed whichever command failed: the records were stored before the first publish.
    co_await remove_records(stores, t.rpc_id, sender_id);
    if (receiver_told) {
      // The receiver may already listen: it is asked to remove what it received, and the port
      // cools down before another copy takes it.
      lease->keep();
      (void)(*ports)->release(t.rpc_id);
      co_await remove_received(source, target->dst_node_id, vm_id, t.migration_pool, dst_dataset);
    }
    // Only a lock taken by this request is released. A caller that came without `claim` keeps
    // whatever it holds.
    if (taken.locked) {
      auto unlocked = co_await db.with_connection([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
      if (!unlocked)
        NLOG_ERROR(kLogTarget, "vm-migration: compensating unlock_vm failed vm_id={}: {}", vm_id, unlocked.error().text());
    }
    // The caller gets the publish error; trouble during the compensation shows only in the log.
    co_return sent;
  }
  // Success means that both commands were published, not that the copy is done. The port, the
  // records and any lock stay in place for the replies to finish with.
  lease->keep();
  NLOG_INFO(kLogTarget, "vm-migration: rpc_id={} vm_id={} src_pool={} dst_pool={} sender_id={} port={}", t.rpc_id, vm_id,
            info->src_pool_name, t.migration_pool, sender_id, port);
  co_return Outcome{};
}

// Returns nothing and stops at no failure: each step that goes wrong is logged and the next one is
// still tried. It must run while the operation's record exists, as the nodes and the dataset are
// known from there alone.
boost::asio::awaitable<void> remove_copy_leftovers(const TransferPort& port, std::string rpc_id, std::int32_t vm_id,
                                                   std::optional<SentSnapshot> snapshot) {
  const frame::PortSource& source = port.source_;
  const auto* records = source.stores();
  std::optional<stores::ViRecord> operation;
  if (records) {
    auto got = co_await records->vi().get(rpc_id);
    if (!got)
      NLOG_ERROR(kLogTarget, "vm-migration: the copy's record of rpc_id={} not read: {}", rpc_id, got.error().to_string());
    else
      operation = std::move(*got);
  }
  // Missing stores, a failed read, an absent record and params that are no object all end up as an
  // empty object, so the lookups below need no cases of their own.
  const json params = operation && operation->params && operation->params->is_object() ? *operation->params : json::object();
  // A missing key and a value that is not an integer both count as "node not known".
  const auto node = [&params](const char* key) -> std::optional<std::int32_t> {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int32_t>();
  };
  // The empty text stands for a missing or non-text value, which is why the destination's dataset
  // is tested for emptiness before its removal is asked.
  const auto text = [&params](const char* key) {
    const auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Both the node and the dataset must be known, as the request would otherwise have no receiver
  // or no object. Being without them does not end the routine: the snapshot is still dealt with.
  if (const auto destination = node("dst_node_id"); destination && !text("dst_dataset_name").empty())
    co_await remove_received(source, *destination, vm_id, text("dst_pool_name"), text("dst_dataset_name"));
  else
    NLOG_WARN(kLogTarget, "vm-migration: no record of the copy rpc_id={} vm_id={}, its destination is not asked to "
              "remove what it received", rpc_id, vm_id);
  // Without a snapshot there is nothing to clear on the source, and the database is left
  // untouched.
  if (!snapshot) co_return;
  // The snapshot sits on the source's side of the copy, so this request goes to the sending node,
  // not to the one asked above.
  if (const auto sender = node("src_node_id")) {
    co_await ask_storage_agent(
        source, *sender, vm_id, "vms-snapshot-remove",
        json{{"id", vm_id}, {"snapshot_guid", snapshot->guid}, {"snapshot_name", snapshot->name}});
  } else {
    NLOG_WARN(kLogTarget, "vm-migration: no record of the copy rpc_id={} vm_id={}, snapshot {} is left on its pool",
              rpc_id, vm_id, snapshot->name);
  }
  // Reached whether or not the source could be asked to remove the snapshot, so the database's
  // entry does not depend on the agent's answer.
  db::PgPool pool = source.services().postgres;
  frame::RequestDb db(pool, source.deadline());
  auto forgotten = co_await db.tx(
      [&](db::Tx& tx) { return mig::forget_migration_snapshot(tx, vm_id, snapshot->guid); });
  if (!forgotten)
    NLOG_ERROR(kLogTarget, "vm-migration: forget_migration_snapshot failed vm_id={} guid={}: {}", vm_id, snapshot->guid,
               forgotten.error().text());
}

}  // namespace ndd::domain::vm
