/*
 * Changes one disk's label in the database first and tells the VM's agent afterwards. The checks
 * run from cheap to costly, and all of them end before the write. Once the write is committed, a
 * revert is registered on the request, so later steps simply return their error to have the old
 * label restored. The VM is then read again to build the agent's item, its node is looked up, and
 * the command is relayed with a pending record. That record carries the same previous-label value
 * as the revert, because the outcome arrives after this coroutine has ended.
 */
#include "methods/vm/vm_disk_set_label.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/view_json.hpp"
#include "db/entities/vm/views.hpp"
#include "db/entities/vm/vm_disk.hpp"
#include "db/pool.hpp"
#include "domain/vm/prev_vm_setting.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/pending.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/disk_relay.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_disk_set_label";

DispatcherError db_error(std::string text) { return VmError::DiskSetLabelDbError(std::move(text)); }
// Used once the label is written, for a failed read of the VM's view or a VM gone from it; the
// other database steps report through db_error.
DispatcherError item_error(std::string text) { return VmError::DiskSetLabelVmItemError(std::move(text)); }

// A cleared label stays JSON null in the pending record, distinct from an empty string.
json label_json(const std::optional<std::string>& label) { return label ? json(*label) : json(nullptr); }

// The VM as the client's view shows it, the new label in it, for its agent.
struct LabelledVm {
  // Kept beside the item because the pool and its name are still needed after the item has been
  // moved into the message.
  vmdb::VmGetV4Row row;
  json item;
};

// What the label's revert names in its line.
struct WrittenLabel {
  // A view, not a copy: the text behind it must outlive the revert, which may run later in the
  // task group.
  std::string_view method;
  std::int32_t vm_id = 0;
  std::string guid;
  stores::contexts::PrevVmSetting previous;
};

// Port and label are taken by value so that they live in the coroutine's own frame across the
// wait. The result tells the retry wrapper whether the attempt worked.
boost::asio::awaitable<bool> restore_label(frame::CleanupPort port, WrittenLabel w) {
  auto db = port.db();
  auto done = co_await db.with_connection(
      [&](db::Tx& tx) { return domain::vm::restore_prev_vm_setting(tx, w.previous, w.vm_id); });
  if (!done) {
    NLOG_ERROR(kLogTarget, "REVERT_SETTING: {} revert failed vm_id={} guid={}: {}", w.method, w.vm_id, w.guid,
               done.error().text());
    co_return false;
  }
  co_return true;
}

// The previous label back on every failure, only while the disk still carries this request's;
// a failed restore is tried once more in the task group.
void restore_label_on_failure(frame::RouteContext& ctx, WrittenLabel written) {
  // Captures a copy and hands each attempt its own, so a second try starts from the same values.
  // The request context is not captured.
  auto attempt = [written](frame::CleanupPort port) { return restore_label(std::move(port), written); };
  // The last callback restores nothing; it only logs that the revert found no task group.
  ctx.on_failure(frame::retried_once(ctx.cleanup(), "disk label revert", std::move(attempt), [written] {
    NLOG_ERROR(kLogTarget, "REVERT_SETTING: {} revert failed vm_id={} guid={}: {}", written.method, written.vm_id,
               written.guid, "no task group takes it");
  }));
}

}  // namespace

// Passes the value through unchanged. An empty string is accepted and is not the same as null: it
// sets a label of no characters, while null clears it.
params::Decoded<json> read_disk_label(const json& v) {
  if (v.is_null() || v.is_string()) return v;
  return unexpected(std::string("expected string or null"));
}

std::optional<std::string> VmDiskSetLabelParams::validate() const {
  // Both checks are evaluated whatever the other finds, so vm_id 0 with an empty guid yields two
  // failures to join.
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          guid.empty() ? std::optional(empty_text_failure("guid")) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vm_disk_set_label(frame::RouteContext& ctx, VmDiskSetLabelParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  // The decimal form is what the queries take; the text as the client sent it stays in use for
  // logs, errors and the pending record.
  const auto guid = disk_guid_decimal(p.guid);
  if (!guid) co_return unexpected(DispatcherError(VmError::DiskSetLabelBadGuid(p.guid)));
  // The decoder let through only a string or null, so anything that is not a string here means
  // clear the label.
  const std::optional<std::string> label =
      p.label.is_string() ? std::optional(p.label.get<std::string>()) : std::nullopt;
  NLOG_DEBUG(kLogTarget, "vm-disk-set-label: uid={}, vm_id={}, guid={}, label={}", ctx.caller.uid, p.vm_id, p.guid,
             label ? *label : std::string("<NULL>"));
  // size() counts bytes, not characters: 127 ASCII letters pass, while 64 two-byte UTF-8
  // characters make 128 bytes and are refused.
  if (label && label->size() > kLongestDiskLabel)
    co_return unexpected(DispatcherError(VmError::DiskSetLabelBadLabelLength()));

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // Visibility is asked for this user, VM and disk together, so a disk that does not match is
  // answered as a VM not found.
  auto visible = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::vm_disk_label_visible(tx, uid, p.vm_id, *guid, unrestricted); });
  if (!visible) co_return unexpected(db_error(visible.error().text()));
  if (!*visible) co_return unexpected(DispatcherError(VmError::DiskSetLabelVmNotFound(p.vm_id)));
  auto vdc = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_vdc(tx, p.vm_id); });
  if (!vdc) co_return unexpected(db_error(vdc.error().text()));
  if (!*vdc) co_return unexpected(DispatcherError(VmError::DiskSetLabelVmNotFound(p.vm_id)));
  // Being visible is not enough: the VM's vDC must also be covered by the grants held for this
  // request.
  if (!power::grants_allow_vdc(ctx.grants, **vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  // Read before the write, since the update replaces the only value a revert could use. An empty
  // result means there is no disk to label.
  auto prev = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_disk_label(tx, *guid); });
  if (!prev) co_return unexpected(db_error(prev.error().text()));
  if (!*prev) co_return unexpected(DispatcherError(VmError::DiskSetLabelVmNotFound(p.vm_id)));

  // The label and the VM's modified time together. A failure names where it stopped.
  enum class Stage { Begin, Body, Commit } stage = Stage::Begin;
  auto written = co_await ctx.db.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    // Reaching this line proves the transaction began; if the stage is still Begin after a
    // failure, the body never ran.
    stage = Stage::Body;
    if (auto r = vmdb::update_disk_label(tx, *guid, label); !r) return r;
    if (auto r = vmdb::touch_vm_modified(tx, p.vm_id); !r) return r;
    // Set only after both updates succeed, so an error seen with this stage came from after the
    // body and is reported as a commit failure.
    stage = Stage::Commit;
    return {};
  });
  if (!written) {
    const std::string text = written.error().text();
    if (stage == Stage::Begin) co_return unexpected(db_error("txn begin: " + text));
    if (stage == Stage::Commit) co_return unexpected(db_error("txn commit: " + text));
    co_return unexpected(db_error(text));
  }
  NLOG_INFO(kLogTarget, "Disk label has been updated: vm_id={}, guid={}", p.vm_id, p.guid);
  // From here every failure puts the previous label back, while the disk still carries this one.
  const stores::contexts::PrevVmSetting previous{
      stores::contexts::PrevVmSetting::DiskLabel{.applied = label, .guid = p.guid, .prev = **prev}};
  // Registered right after the commit: earlier failures have nothing to put back, and a later
  // registration would leave the steps between without a revert.
  restore_label_on_failure(ctx, {ctx.method(), p.vm_id, p.guid, previous});

  // Read after the commit so that the item holds the new label and modified time.
  auto view = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return item_error(e.text()); },
      [&](db::Tx& tx) -> Result<std::optional<LabelledVm>, db::DbError> {
        auto row = vmdb::fetch_vm_get_v4(tx, uid, p.vm_id, unrestricted);
        if (!row) return unexpected(std::move(row.error()));
        // A missing row is a success with no value, which keeps it apart from a database error;
        // the caller turns it into its own message.
        if (!*row) return std::optional<LabelledVm>();
        auto ports = vmdb::fetch_vm_v4_ports(tx, p.vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        auto disks = vmdb::fetch_vm_v4_disks(tx, p.vm_id);
        if (!disks) return unexpected(std::move(disks.error()));
        // The item must be built before the next line moves the row away.
        json item = vmdb::build_vm_get_v4_json(**row, vmdb::effective_hw_version(**row), *ports, *disks, std::nullopt);
        return std::optional(LabelledVm{std::move(**row), std::move(item)});
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));
  if (!*view) co_return unexpected(item_error(fmt::format("VM id={} not found after update", p.vm_id)));
  // Refers into the view, which stays alive to the end; only the item is moved out of it below.
  const vmdb::VmGetV4Row& vm = (*view)->row;

  auto rhost = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_rhost(tx, p.vm_id); });
  if (!rhost) co_return unexpected(db_error(rhost.error().text()));
  auto node = co_await ctx.port<VmTargets>().pool_node(*rhost, vm.pool_name.value_or(""));
  if (!node) co_return unexpected(std::move(node.error()));

  const std::string rpc_id = ctx.request.id.to_string();
  // Built before the relay is asked to record anything, so a message that cannot be built leaves
  // no pending record.
  auto message = publish::vi_node_message(
      ctx.config(), *node, rpc_id,
      publish::agent_request_body(rpc_id, "vm-set", json{{"id", p.vm_id}, {"item", std::move((*view)->item)}}));
  if (!message) co_return unexpected(std::move(message.error()));
  json carrier = {{"vm_id", p.vm_id}, {"guid", p.guid}, {"label", label_json(label)}};
  // The reply area needs the previous label from the record, as the revert held by this request is
  // gone by the time the agent answers.
  stores::contexts::attach_prev_vm_setting(carrier, previous);
  auto sent = co_await ctx.relay(
      frame::Pending{disk_job(ctx, p.vm_id, false),
                     disk_vi(ctx, p.vm_id, std::move(carrier), vm.pool, vm.pool_name.value_or(""))},
      frame::AgentCommand{frame::AgentPool::Vm, std::move(*message), publish::kViNodeTexts});
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vm-disk-set-label: rpc_id={} vm_id={} → relayed to node={}", rpc_id, p.vm_id, *node);
  // Tells the frame that no result is given here; the client's answer waits for the agent's reply.
  co_return frame::Relayed{};
}

const frame::RouteRow kVmDiskSetLabelRoute = frame::route<&vm_disk_set_label>("vm-disk-set-label", kLogTarget);

}  // namespace ndd::methods::vm
