/*
 * Changes a VM's vCPU class in the database first and only then tells the node, so a change that
 * cannot be delivered has to be undone. One transaction checks access, reads the class being
 * replaced and writes the new one, then hands out that old class with the VM's rhost. The old
 * class feeds the revert registration, which must stand before the relay is awaited. The relay
 * either yields a finished answer for an offline VM or names the node the item went to.
 */
#include "methods/vm/vms_vcpu_class.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/runtime_settings.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "domain/vm/speculative_setting.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_vcpu_class";

// A transaction fails either with a ready client error, passed on as it is, or with a database
// error, which is wrapped here. A further alternative in TxFailure would make std::get throw.
DispatcherError failure(const TxFailure& f) {
  if (const auto* refused = std::get_if<DispatcherError>(&f.what)) return *refused;
  return VmError::VcpuClassDbError(std::get<db::DbError>(f.what).text());
}

DispatcherError item_error(std::string text) { return VmError::VcpuClassVmItemError(std::move(text)); }

// What must outlive the transaction: the class to put back on failure and the host value the relay
// is given.
struct Written {
  std::int32_t prev = 0;
  std::optional<std::int32_t> rhost;
};

}  // namespace

// Both rules are evaluated before joining, so vm_id 0 with class 6 hands over two failure texts,
// not just the first.
std::optional<std::string> VmsVcpuClassParams::validate() const {
  return joined_failures(
      {vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
       vcpu_class < 0 || vcpu_class > 5 ? std::optional(range_failure("vcpu_class", 0, 5, vcpu_class))
                                        : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vms_vcpu_class(frame::RouteContext& ctx, VmsVcpuClassParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-vcpu-class: uid={}, vm_id={}, vcpu_class={}", ctx.caller.uid, p.vm_id, p.vcpu_class);
  const bool zero_allowed = ctx.grants.has_privilege(kVcpuClassZeroPrivilege);
  if (!zero_allowed && !ctx.grants.has_privilege(kVcpuClassPrivilege)) co_return unexpected(error::AccessDenied{});
  // The bounds check lets 0 through for everyone, so this is what keeps class 0 from callers
  // holding only the ordinary privilege.
  const std::int32_t lowest = zero_allowed ? 0 : 1;

  // Visible, its vDC granted, a class the caller may set; then the previous class and the new
  // one in one transaction, so the value kept is the one replaced.
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  // The lambda captures by reference, which holds because the coroutine keeps its locals alive
  // while it awaits the transaction.
  auto written = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<Written, TxFailure> {
        auto row = vmdb::fetch_vm_vcpu_class_access(tx, uid, p.vm_id, unrestricted);
        if (!row) return unexpected(std::move(row.error()));
        // The lookups have two layers: an empty outer result is a database error, an empty inner
        // one a missing row.
        if (!*row) return unexpected(DispatcherError(VmError::VcpuClassVmNotFound(p.vm_id)));
        auto vdc = vmdb::fetch_vm_vdc(tx, p.vm_id);
        if (!vdc) return unexpected(std::move(vdc.error()));
        if (!*vdc) return unexpected(DispatcherError(VmError::VcpuClassVmNotFound(p.vm_id)));
        if (!power::grants_allow_vdc(grants, **vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        // Tested after visibility and the vDC grant, so a caller asking for class 0 on a VM they
        // cannot see learns only that it was not found.
        if (p.vcpu_class < lowest) return unexpected(DispatcherError(VmError::VcpuClassBelowMinimum(lowest)));
        // Must be read before the update below, or the value kept for the revert would be the new
        // class.
        auto prev = vmdb::fetch_vm_vcpu_class(tx, p.vm_id);
        if (!prev) return unexpected(std::move(prev.error()));
        if (!*prev) return unexpected(DispatcherError(VmError::VcpuClassVmNotFound(p.vm_id)));
        if (auto done = vmdb::update_vm_vcpu_class(tx, p.vm_id, p.vcpu_class); !done)
          return unexpected(std::move(done.error()));
        return Written{**prev, (*row)->rhost};
      });
  if (!written) co_return unexpected(std::move(written.error()));
  // Only the database change is done at this point; a failed relay can still put the old class
  // back.
  NLOG_INFO(kLogTarget, "VM id=={} updated with no errors", p.vm_id);
  // Registered before anything else is awaited: from here every failure puts the class back.
  const stores::contexts::PrevVmSetting previous{
      stores::contexts::PrevVmSetting::VcpuClass{.applied = p.vcpu_class, .prev = written->prev}};
  domain::vm::revert_setting_on_failure(ctx, p.vm_id, previous);
  auto sent = co_await relay_setting(
      ctx,
      {.vm_id = p.vm_id,
       .item_error = &item_error,
       .rhost = written->rhost,
       .unpooled_item_when_bound = true,
       .node_id_when_bound = true,
       .offline_message = fmt::format("VM id=={} has been modified vcpu_class to {} in-place since the VM is offline",
                                      p.vm_id, p.vcpu_class)},
      previous, false);
  if (!sent) co_return unexpected(std::move(sent.error()));
  // No node means that nothing was sent, and the prepared offline message is the whole answer.
  if (!sent->node) co_return std::move(sent->offline_result);
  NLOG_INFO(kLogTarget, "vms-vcpu-class: rpc_id={} vm_id={} → relayed to node={}", ctx.request.id.to_string(),
            p.vm_id, *sent->node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsVcpuClassRoute = frame::route<&vms_vcpu_class>("vms-vcpu-class", kLogTarget);

}  // namespace ndd::methods::vm
