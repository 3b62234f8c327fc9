/*
 * Has a tenant's SAN controller create its iSCSI target, once one transaction has checked that the
 * tenant may have it. That transaction hands out the root dataset and the target name, and these
 * two feed both the command sent to the controller and the context stored with the job. The
 * handler does not wait for the controller: it returns what the relay gives and writes no target
 * row itself. Any check that fails ends the request before anything is sent.
 */
#include "methods/vdc/vdc_storage_iscsi_configure.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/tenant_lock.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/san.hpp"
#include "stores/job.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_storage_iscsi_configure";

// What the transaction hands to the relay step, which runs after the transaction has ended.
struct Checked {
  RootDataset root;
  std::string qn;
};

}  // namespace

// Gathers both range errors in one report, so vdc -1 with auth_group_id 0 is answered with the two
// together. Tenant 0 is accepted, and an absent auth group is not checked. Whether the ids exist
// is left to the transaction.
std::optional<std::string> VdcStorageIscsiConfigureParams::validate() const {
  ValidationReport report;
  if (vdc < 0) report.add("vdc", "range", {{"min", 0}, {"value", vdc}});
  if (auth_group_id && *auth_group_id < 1) report.add("auth_group_id", "range", {{"min", 1}, {"value", *auth_group_id}});
  if (report.empty()) return std::nullopt;
  return report.text();
}

boost::asio::awaitable<frame::MethodResult> vdc_storage_iscsi_configure(frame::RouteContext& ctx,
                                                                             VdcStorageIscsiConfigureParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "vdc-storage-iscsi-configure: uid={} params={}", ctx.caller.uid,
             json{{"vdc", params.vdc},
                  {"auth_group_id", params.auth_group_id ? json(*params.auth_group_id) : json(nullptr)}}
                 .dump());
  // Comes before the transaction, so a caller refused here is not told whether the tenant exists
  // or has storage.
  if (auto scoped = require_vdc_scope(ctx, params.vdc); !scoped) co_return unexpected(std::move(scoped.error()));
  const std::int32_t vdc = params.vdc;

  // Under the tenant's lock: a tenant being deleted gets no target.
  auto checked = co_await frame::method_tx(
      ctx.db, storage_area(ctx), ctx.method(),
      [&](db::Tx& tx) -> Result<Checked, frame::TxFailure> {
        // Taken before the reads below, so that their answers are judged with the lock already
        // held.
        if (auto locked = us::lock_tenant_for_new_objects(tx, vdc, ctx.method()); !locked)
          return unexpected(std::move(locked.error()));
        auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
        auto assignment = target::find_root_dataset_assignment(tx, vdc);
        if (!assignment) return unexpected(std::move(assignment.error()));
        // An assignment row without a guid counts as storage not enabled, the same as having no
        // row.
        if (!*assignment || !(*assignment)->guid)
          return unexpected(DispatcherError(TargetError::StorageNotEnabled(vdc)));
        auto configured = target::find_target_assignment_by_vdc(tx, vdc);
        if (!configured) return unexpected(std::move(configured.error()));
        if (*configured) return unexpected(DispatcherError(TargetError::IscsiAlreadyConfigured(vdc)));
        auto root = resolve_root_dataset(tx, vdc, ctx.method());
        if (!root) return unexpected(std::move(root.error()));
        // The target name is built from the storage name inside the dataset name, so a name that
        // does not yield one has to stop here.
        auto storage_name = storage_name_of(root->name);
        if (!storage_name)
          return unexpected(target_db(fmt::format("{}: malformed root dataset name: {}", ctx.method(), root->name)));
        Checked out{std::move(*root), target_iqn(ctx.config(), *storage_name)};
        // The earlier lookup was by tenant, this one is by name: a target that already bears the
        // name is refused even when no assignment ties it to this tenant.
        auto existing = target::find_target_by_qn(tx, out.qn);
        if (!existing) return unexpected(std::move(existing.error()));
        if (*existing) return unexpected(DispatcherError(TargetError::TargetAlreadyExists(out.qn)));
        if (params.auth_group_id) {
          auto group = target::find_confirmed_auth_group(tx, *params.auth_group_id);
          if (!group) return unexpected(std::move(group.error()));
          // Another tenant's group gets the same error as a missing one, so the answer does not
          // reveal that the id is in use.
          if (!*group || (*group)->vdc != vdc)
            return unexpected(DispatcherError(TargetError::UnknownAuthGroup(*params.auth_group_id)));
        }
        return out;
      });
  if (!checked) co_return unexpected(std::move(checked.error()));

  // Saved in the job record because the locals of this coroutine are gone once it returns.
  const stores::contexts::IscsiConfigureContext context{vdc, checked->qn, checked->root.pool_name,
                                                        checked->root.pool_guid, params.auth_group_id};
  json command_params{{"target_iqn", checked->qn}};
  // Without a group the "auth" key is left out altogether rather than sent as null. With group 7
  // it is {"chap_group": 7, "mutual_chap": true}.
  if (params.auth_group_id)
    command_params["auth"] = {{"chap_group", *params.auth_group_id}, {"mutual_chap", true}};
  const json body = publish::agent_request_body(rpc_id, "iscsi-create-target", std::move(command_params));
  stores::JobRecord job = us::san_relay_job(ctx, std::string(ctx.method()), stores::pending::encode_context(context));
  job.vdc_id = vdc;
  auto relayed = co_await us::relay_to_san(ctx, std::move(job), checked->root.pool_name, body);
  // A failed relay goes back to the client as it is, so the line below is logged only for requests
  // that were relayed.
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "vdc-storage-iscsi-configure: rpc_id={} vdc={} pool_name={} qn={} auth_group={} → relayed", rpc_id,
            vdc, checked->root.pool_name, checked->qn,
            params.auth_group_id ? std::to_string(*params.auth_group_id) : std::string("-"));
  co_return relayed;
}

const frame::RouteRow kVdcStorageIscsiConfigureRoute = frame::route<&vdc_storage_iscsi_configure>("vdc-storage-iscsi-configure", kLogTarget);

}  // namespace ndd::methods::vdc
