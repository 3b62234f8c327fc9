/*
 * Builds a clone in three stages: read_source checks and collects without locks, write_clone
 * writes the rows in one transaction, and publish_clone_create sends the command. Source carries
 * the first stage's findings to the other two, and Written carries the new ids, disks and ports to
 * the last. What other requests can change in between (lock, run state, quota) is checked twice,
 * and the second check, made under the locks, is the one that counts. The rollback has to be
 * registered between the commit and the publish, because from the commit on the clone's rows exist
 * and the source is locked.
 */
#include "methods/vm/vms_clone.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/network/ports.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/clone.hpp"
#include "db/entities/vm/console.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/status.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/clone_support.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;
namespace netdb = db::entities::network;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_clone";
// Compared with the status id of the first reading and again with the observed status once the
// source is locked.
constexpr std::int32_t kStopped = 1;
// Written to every clone's machine row; it is not taken from the source.
constexpr std::int32_t kCloneHwVersion = 4;

// What the checks read of the source, handed to the transaction and the command.
struct Source {
  vmdb::VmGetV4InternalRow vm;
  // The parsed form of vm.guest_json, used in the command. The clone's row gets the original text
  // instead, so it is not reformatted on the way.
  json guest;
  vmdb::OsProfileDetailsRow profile;
  // Not empty once read_source has succeeded; ports, in contrast, may be.
  std::vector<vmdb::VmV4DiskRow> disks;
  std::vector<vmdb::VmV4PortRow> ports;
  vmdb::VmPoolRefRow pool;
  std::string lif;  // empty when the pool has none
};

// What the transaction wrote.
struct Written {
  std::int32_t vm_id = 0;
  // Objects for the command, in the order of the source's disks; an object's index here is its
  // sequence number.
  std::vector<json> disks;
  std::vector<netdb::CreatedVmPort> ports;
  std::int32_t vnc_port = 0;
  std::int32_t text_port = 0;
};

bool blank(const std::string& text) {
  // An empty name counts as blank too, since all_of is true for an empty range. The unsigned char
  // parameter matters: isspace is undefined for negative values, which bytes of non-ASCII text can
  // be where char is signed.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Digits with an optional sign and one decimal point: the pool guid as a decimal number.
bool decimal_text(const std::string& text) {
  // "12", "-12." and "+.5" pass. "1.2.3" fails at its second point, "1e5" at the letter, and "+-1"
  // at the second sign because only one is stripped.
  std::string_view s = text;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  bool digit = false;
  bool point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !point) point = true;
    else return false;
  }
  // Without this an empty text, a lone sign or a lone point would pass, as none of them holds a
  // refused character.
  return digit;
}

std::int64_t incarnation_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch would give negative seconds; these become 0.
  return std::max<std::int64_t>(secs, 0);
}

// read_source already wraps its own query errors as CloneDbError, so the second branch serves
// errors of the transaction itself. Both roads end in the same error kind.
DispatcherError read_failure(TxFailure failure) {
  if (auto* refused = std::get_if<DispatcherError>(&failure.what)) return std::move(*refused);
  return VmError::CloneDbError(std::get<db::DbError>(failure.what).text());
}

// Steps that read the source, in order; the first refusal wins. Nothing is written or locked.
Result<Source, TxFailure> read_source(db::Tx& tx, const frame::RouteContext& ctx, std::int32_t source_id) {
  const auto db_error = [](const db::DbError& e) { return TxFailure(DispatcherError(VmError::CloneDbError(e.text()))); };
  const auto refuse = [](DispatcherError e) { return unexpected(TxFailure(std::move(e))); };
  Source s;

  auto row = vmdb::fetch_vm_get_v4_internal(tx, ctx.caller.uid, source_id, ctx.grants.is_global);
  if (!row) return unexpected(db_error(row.error()));
  if (!*row) return refuse(VmError::CloneSourceNotFound(source_id));
  s.vm = std::move(**row);
  // The grant check comes before the checks on lock, state and origin, so a caller without the vDC
  // learns none of these from the refusal.
  if (!power::grants_allow_vdc(ctx.grants, s.vm.vdc)) return refuse(error::AccessDenied{});

  auto parent = vmdb::fetch_vm_cloned_from(tx, source_id);
  if (!parent) return unexpected(db_error(parent.error()));
  // A clone cannot serve as a source here, so this method does not build chains of clones. The
  // link that write_clone sets on the new VM is what a later request finds at this point.
  if (*parent) {
    NLOG_DEBUG(kLogTarget, "vms-clone: source {} is itself a clone of {}; rejecting", source_id, **parent);
    return refuse(VmError::CloneSourceIsClone(source_id));
  }
  // The lock and the stopped state are read here without holding anything, which spares a doomed
  // request the write transaction. write_clone settles both again.
  auto locked = vmdb::fetch_vm_locked(tx, source_id);
  if (!locked) return unexpected(db_error(locked.error()));
  if (*locked) return refuse(VmError::CloneSourceLocked(source_id));
  if (s.vm.status_id != kStopped) return refuse(VmError::CloneSourceMustBeStopped(source_id));
  if (s.vm.service != 0) return refuse(VmError::CloneSourceIsServiceVm(source_id));

  // write_clone dereferences guest_json without a test of its own and relies on this refusal.
  if (!s.vm.guest_json) return refuse(VmError::CloneVmGenerationFailed("source VM has no guest section"));
  try {
    // The parser throws on bad text; caught here, it becomes an ordinary refusal instead of an
    // exception leaving the transaction body.
    s.guest = json::parse(*s.vm.guest_json);
  } catch (const json::exception& e) {
    return refuse(VmError::CloneVmGenerationFailed(fmt::format("bad guest json: {}", e.what())));
  }

  // A source with no profile is not refused at once: the lookup runs with a default-constructed
  // id, and finding no row gives the not-found error with that id.
  const core::Uuid profile_id = s.vm.os_profile.value_or(core::Uuid{});
  auto profile = vmdb::fetch_os_profile_details(tx, profile_id);
  if (!profile) return unexpected(db_error(profile.error()));
  if (!*profile) return refuse(VmError::CreateOsProfileNotFound(profile_id));
  s.profile = std::move(**profile);

  auto disks = vmdb::fetch_vm_v4_disks(tx, source_id);
  if (!disks) return unexpected(db_error(disks.error()));
  // A clone needs at least one disk to copy. A source without ports is not refused.
  if (disks->empty())
    return refuse(VmError::CloneVmGenerationFailed(fmt::format("source VM id={} has no disks", source_id)));
  s.disks = std::move(*disks);
  auto ports = vmdb::fetch_vm_v4_ports(tx, source_id);
  if (!ports) return unexpected(db_error(ports.error()));
  s.ports = std::move(*ports);

  // Storage only: the clone is created stopped, so memory and vCPUs count for nothing yet.
  auto quota = db::entities::vdc::fetch_vdc_quota_usage(tx, s.vm.vdc);
  // A missing quota row or an empty quota_space_gb means no limit. With a quota of 100, 70 used
  // and a clone of 30 the check passes, and with 31 it refuses. Space held by creations still
  // under way is not counted here, only in check_quota_locked.
  if (!quota) return refuse(VmError::CreateQuotaInternalError());
  if (*quota && (*quota)->quota_space_gb &&
      *(*quota)->quota_space_gb < (*quota)->space_used_gb + clone_disk_gib(s.disks))
    return refuse(VmError::CreateStorageQuotaDepleted());

  auto pool = vmdb::fetch_vm_pool(tx, source_id);
  if (!pool) return unexpected(db_error(pool.error()));
  // The guid is text and has to read as a number before it goes into the pool lookup and the new
  // row. Malformed text gets the same answer as a missing pool.
  if (!*pool || !decimal_text((*pool)->pool_guid)) return refuse(VmError::CreatePoolNotFound());
  s.pool = std::move(**pool);
  auto brief = db::entities::storage::fetch_pool_brief(tx, s.pool.pool_guid);
  if (!brief) return unexpected(db_error(brief.error()));
  if (!*brief) return refuse(VmError::CreatePoolNotFound());
  // An unset consuming flag counts as false, so such a pool takes no clone.
  if (!(*brief)->consuming.value_or(false)) return refuse(VmError::CreatePoolNotConsuming((*brief)->guid));
  s.lif = (*brief)->lif.value_or("");
  return s;
}

// The store layer's own texts stand alone; the server's come in their frame.
std::string db_text(const db::DbError& e) { return e.kind == db::DbErrorKind::Custom ? e.display : e.text(); }

// The quota check that counts: under the vDC's creation lock, with the space of the vDC's other
// creations still waiting for their disks, the clone's own hold written in the same transaction.
// Equal passes.
Result<void, TxFailure> check_quota_locked(db::Tx& tx, std::int32_t vdc, std::int64_t clone_gib) {
  const auto refuse = [](DispatcherError e) { return unexpected(TxFailure(std::move(e))); };
  auto quota = db::entities::vdc::fetch_vdc_quota_usage(tx, vdc);
  if (!quota) return refuse(VmError::CreateQuotaInternalError());
  // No row or no space limit means nothing to compare, so the pending space is not even read.
  if (!*quota || !(*quota)->quota_space_gb) return {};
  // write_clone places the clone's own hold after this check, which is why clone_gib is added by
  // hand below. With the hold placed first, the clone's space could count twice.
  auto pending = vmdb::fetch_vdc_space_in_creation(tx, vdc);
  if (!pending) return refuse(VmError::CreateQuotaInternalError());
  // With a quota of 100, 60 used and 25 pending, a clone of 15 just fits and one of 16 is refused,
  // although the first check, blind to the 25, would have let it through.
  if (*(*quota)->quota_space_gb < (*quota)->space_used_gb + *pending + clone_gib)
    return refuse(VmError::CreateStorageQuotaDepleted());
  return {};
}

// The source's checks that a start may overturn, again now that the source is locked: still
// stopped, and no start claimed it (wanted running) after the first reading.
Result<void, TxFailure> check_still_stopped(db::Tx& tx, std::int32_t source_id) {
  const auto db_error = [](const db::DbError& e) {
    return unexpected(TxFailure(DispatcherError(VmError::CloneDbError(e.text()))));
  };
  auto observed = vmdb::fetch_vm_observed_status(tx, source_id);
  if (!observed) return db_error(observed.error());
  auto wanted = vmdb::fetch_vm_wanted_state(tx, source_id);
  if (!wanted) return db_error(wanted.error());
  // The observed status alone is not enough: a VM whose start was requested but has not happened
  // yet is still seen as stopped, and only the wanted state shows it. A missing wanted row also
  // refuses.
  if (*observed != kStopped || !*wanted || (*wanted)->status == vmdb::kStatusRunning)
    return unexpected(TxFailure(DispatcherError(VmError::CloneSourceMustBeStopped(source_id))));
  return {};
}

// The clone's rows, the vDC's creations serialised and the source locked first: one
// transaction, so a failure leaves none of them and the source as it was.
Result<Written, TxFailure> write_clone(db::Tx& tx, const frame::RouteContext& ctx, const VmsCloneParams& p,
                                       const Source& s, const std::vector<netdb::NetworkPortInput>& inputs,
                                       std::int64_t incarnation) {
  // Gives most failures of this transaction one error kind with their text. Refusals the client
  // should tell apart (locked, not stopped, quota) are returned around it.
  const auto failed = [](std::string text) {
    return unexpected(TxFailure(DispatcherError(VmError::CloneVmGenerationFailed(std::move(text)))));
  };
  // Has to come before the quota check. Otherwise two clones of 15 with 20 left could both read
  // the same usage and both pass; serialised, the second one sees the first one's hold.
  if (auto serialised = vmdb::lock_vdc_creation(tx, s.vm.vdc); !serialised) return failed(serialised.error().text());
  // A vDC whose deletion has begun tearing its storage down takes no VM, a clone neither.
  auto deleting = db::entities::target::storage_teardown_marked(tx, s.vm.vdc);
  if (!deleting) return failed(deleting.error().text());
  if (*deleting) return failed(fmt::format("vDC {} is being deleted", s.vm.vdc));
  // False means another request locked the source after read_source looked. The stopped check
  // follows the lock on purpose, as a start could slip in between if they were swapped.
  auto taken = vmdb::try_lock_vm(tx, p.vm_id);
  if (!taken) return failed(taken.error().text());
  if (!*taken) return unexpected(TxFailure(DispatcherError(VmError::CloneSourceLocked(p.vm_id))));
  if (auto stopped = check_still_stopped(tx, p.vm_id); !stopped) return unexpected(stopped.error());
  // One figure feeds both the quota check and the hold, so the space reserved is exactly the space
  // that was checked.
  const std::int64_t space_gb = clone_disk_gib(s.disks);
  if (auto quota = check_quota_locked(tx, s.vm.vdc, space_gb); !quota) return unexpected(quota.error());

  Written w;
  // Yields the id that every later write in this function hangs on. Sizes, priority and guest text
  // come from the first reading of the source, not from a fresh one under the lock.
  auto id = vmdb::insert_vm_machine(tx, {.name = p.name,
                                            .description = p.description,
                                            .os_type = s.vm.os_type,
                                            .os_profile = s.profile.id,
                                            .memory_count = s.vm.memory_count,
                                            .cpu_count = s.vm.cpu_count,
                                            .pool = s.pool.pool_guid,
                                            .vdc = s.vm.vdc,
                                            .hw_version = kCloneHwVersion,
                                            .service = s.vm.service,
                                            .cpu_priority = s.vm.cpu_priority,
                                            .guest = *s.vm.guest_json,
                                            .gi_object = s.vm.gi_object.value_or(false)});
  if (!id) return failed(db_text(id.error()));
  w.vm_id = *id;
  NLOG_DEBUG(kLogTarget, "vms-clone: new VM_ID obtained: {}", w.vm_id);
  if (auto linked = vmdb::set_vm_cloned_from(tx, w.vm_id, p.vm_id); !linked) return failed(linked.error().text());
  // Reserves the clone's space before its disks exist, so that later creations in the vDC count it
  // in their own locked check.
  if (auto hold = vmdb::hold_creation_space(tx, w.vm_id, s.vm.vdc, space_gb); !hold) return failed(hold.error().text());

  for (std::size_t i = 0; i < s.disks.size(); ++i) {
    const auto& disk = s.disks[i];
    // Disks are numbered by their position in the list, not by the source's slots: slots 0 and 2
    // become sequences 0 and 1. The sequencer is set to the number after the current disk, so it
    // ends at 2 in this case.
    const auto sequence = static_cast<std::int32_t>(i);
    if (auto n = vmdb::set_vm_disk_sequencer(tx, w.vm_id, sequence + 1); !n)
      return failed(fmt::format("Disk sequence update: {}", n.error().text()));
    // A nameless disk gives the storage agent nothing to clone from. The failure undoes the whole
    // transaction, including the machine row and the steps of earlier disks.
    if (!disk.name) return failed(fmt::format("source disk slot {} has no dataset name", disk.slot));
    w.disks.push_back(clone_disk_object(disk, *disk.name, sequence, incarnation));
    NLOG_DEBUG(kLogTarget, "vms-clone: using volume {} as a clone source", *disk.name);
  }

  auto ports = netdb::create_vm_ports(tx, ctx.config().cluster_id, w.vm_id, s.vm.vdc, inputs);
  if (!ports) return failed(ports.error().to_string());
  w.ports = std::move(*ports);

  // Ports are allocated for the pool's lif, which may be empty, and are stored below under that
  // same lif in the same transaction. The pair comes back with the VNC port first and the text
  // port second.
  auto console = vmdb::allocate_console_port(tx, s.lif, w.vm_id);
  if (!console) return failed(db_text(console.error()));
  std::tie(w.vnc_port, w.text_port) = *console;
  NLOG_INFO(kLogTarget, "vms-clone: console ports allocated: {}; {}", w.vnc_port, w.text_port);
  if (auto set = vmdb::set_vm_console_ports(tx, w.vm_id, s.lif, w.vnc_port, w.text_port); !set)
    return failed(set.error().text());
  return w;
}

}  // namespace

Result<VmsCloneParams, DispatcherError> VmsCloneParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // A request without params hands the decoder a null pointer, leaving it to the decoder to report
  // what is missing.
  auto decoded = params::decode_record<VmsCloneParams>(request.params ? &*request.params : nullptr, kFields);
  if (!decoded) return unexpected(DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  if (blank(decoded->name)) return unexpected(VmError::CreateBadName("name param is empty or whitespace-only"));
  if (decoded->vm_id < 1)
    return unexpected(DispatcherError::JsonRpcValidationError(params::range_failure("vm_id", 1, decoded->vm_id)));
  return std::move(*decoded);
}

boost::asio::awaitable<frame::MethodResult> vms_clone(frame::RouteContext& ctx, VmsCloneParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-clone: uid={} src_vm_id={} name={}", ctx.caller.uid, p.vm_id, p.name);

  auto source = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return read_failure(e); },
      [&](db::Tx& tx) { return read_source(tx, ctx, p.vm_id); }, frame::TxMode::Connection);
  if (!source) co_return unexpected(std::move(source.error()));

  // Taken once, ahead of the transaction, because both the disk objects and the command carry it;
  // two readings of the clock could differ by a second.
  const std::int64_t incarnation = incarnation_now();
  // Converted before the write transaction opens, so source ports that cannot be turned into
  // inputs fail the request while nothing is locked or written.
  auto inputs = clone_port_inputs(source->ports);
  if (!inputs) co_return unexpected(VmError::CloneVmGenerationFailed(std::move(inputs.error())));

  // The error callback below receives just the database error, not the phase it came from. The
  // stage tells it: not started means the begin failed, body done means the commit failed, and
  // otherwise the error text stands without a prefix.
  enum class Stage : std::uint8_t { NotStarted, BodyFailed, BodyDone } stage = Stage::NotStarted;
  auto written = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        const std::string text = e.text();
        return VmError::CloneVmGenerationFailed(stage == Stage::NotStarted ? fmt::format("txn begin: {}", text)
                                                : stage == Stage::BodyDone ? fmt::format("txn commit: {}", text)
                                                                           : text);
      },
      [&](db::Tx& tx) {
        auto r = write_clone(tx, ctx, p, *source, *inputs, incarnation);
        // Set after write_clone returns and before the commit, which is what lets a later error be
        // told apart as a commit failure.
        stage = r ? Stage::BodyDone : Stage::BodyFailed;
        return r;
      });
  if (!written) co_return unexpected(std::move(written.error()));
  // Registered before anything else is awaited: from here every way out that does not hand the
  // command over deletes the clone and unlocks the source.
  roll_back_clone_on_failure(ctx, written->vm_id, p.vm_id);

  const Source& s = *source;
  // The ports and disks are moved out of the transaction's result, so its two vectors must not be
  // read after this; the ids and console ports are plain copies. A request without reply_to sends
  // an empty one.
  CloneCreate clone{.rpc_id = ctx.request.id.to_string(),
                    .reply_to = ctx.reply_to.value_or(""),
                    .sync = ctx.message_context.sync,
                    .vm_id = written->vm_id,
                    .source_id = p.vm_id,
                    .name = p.name,
                    .description = p.description,
                    .memory = s.vm.memory_count,
                    .cpus = s.vm.cpu_count,
                    .vdc = s.vm.vdc,
                    .os_type = s.vm.os_type,
                    .os_profile = s.profile.id,
                    .service = s.vm.service,
                    .cpu_priority = s.vm.cpu_priority,
                    .guest = s.guest,
                    .pool_guid = s.pool.pool_guid,
                    .pool_name = s.pool.pool_name,
                    .lif = s.lif,
                    .vnc_port = written->vnc_port,
                    .text_port = written->text_port,
                    .profile = s.profile,
                    .ports = std::move(written->ports),
                    .disks = std::move(written->disks),
                    .incarnation = incarnation};
  auto sent = co_await publish_clone_create(ctx, clone);
  // Returning the error is all that is needed here, as the rollback registered above does the
  // cleaning up.
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vms-clone: rpc_id={} src_vm_id={} vm_id={} pool={} incarnation={} → relayed", clone.rpc_id,
            p.vm_id, clone.vm_id, clone.pool_name, incarnation);
  // The client gets the new id now, while the disks are still to be cloned, so the id alone does
  // not mean the VM is usable.
  co_return frame::MethodValue::relayed_with({{"vm_id", clone.vm_id}});
}

const frame::RouteRow kVmsCloneRoute = frame::route<&vms_clone>("vms-clone", kLogTarget);

}  // namespace ndd::methods::vm
