/*
 * Deletes a tenant in up to three stages: a locked transaction that checks it and marks its
 * storage, the removal of that storage through the agents, and a locked transaction that checks
 * again and deletes the records. The first two run only for a tenant with a root dataset
 * assignment. The stages must keep this order, because the last one refuses while that assignment
 * exists and the teardown is what deletes it. The mark in the database is the state that links the
 * stages, and the plan carries names and ids from the first to the second.
 */
#include "methods/vdc/vdc_delete.hpp"

#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "db/entities/storage/dataset.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/target/volume.hpp"
#include "db/entities/vdc/deletion.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/target.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_delete";

namespace vdcdb = db::entities::vdc;
namespace tgt = db::entities::target;
using error::DispatcherError;
using error::TargetError;
using error::VdcError;
using frame::TxFailure;

// A database failure of a deletion step: logged with the step's text, answered with its text.
VdcError step_failed(std::string_view what, const db::DbError& e) {
  NLOG_ERROR(kLogTarget, "vdc-delete: {}: {}", what, e.text());
  return VdcError::DeleteDbError(e.text());
}

// Wraps an error meant for the client, so that in_tx can tell it from a database failure and pass
// it on unchanged.
TxFailure refused(VdcError e) { return TxFailure(DispatcherError(std::move(e))); }
TxFailure refused(TargetError e) { return TxFailure(DispatcherError(std::move(e))); }

// The checks before the teardown, under the tenant's lock, and the teardown's mark written there:
// a second deletion while the first still tears the storage down is refused at once; then the
// completed volumes, the dependencies and the plan. What refuses here leaves the storage as it is.
Result<std::optional<VdcTeardownPlan>, TxFailure> precheck_locked(db::Tx& tx, std::int32_t vdc,
                                                                  const core::Uuid& request) {
  // The lock has to precede the reads, or what they find could change before the mark is written.
  // An error here leaves unwrapped, so in_tx logs it and answers DeleteDbError.
  if (auto locked = vdcdb::lock_vdc_tenancy(tx, vdc); !locked) return unexpected(std::move(locked.error()));
  auto running = tgt::teardown_request_open(tx, vdc);
  if (!running) return unexpected(std::move(running.error()));
  if (*running)
    return unexpected(refused(TargetError::Db(fmt::format("vdc-delete: storage teardown of vdc {} is in progress", vdc))));
  // Counted separately because check_vdc_deletable does not look at volumes; delete_vdc_records
  // repeats the same count.
  auto volumes = tgt::count_completed_volumes_by_vdc(tx, vdc);
  if (!volumes) return unexpected(refused(step_failed("failed to count VDC volumes", volumes.error())));
  if (*volumes > 0) return unexpected(refused(VdcError::DeleteVdcHasVolumes()));
  if (auto ok = check_vdc_deletable(tx, vdc); !ok) return unexpected(refused(std::move(ok.error())));
  auto plan = read_teardown_plan(tx, vdc);
  if (!plan) return unexpected(TxFailure(std::move(plan.error())));
  // The assignment seen before the lock has gone meanwhile: nothing is marked, and vdc_delete goes
  // straight on to the records.
  if (!*plan) return std::move(*plan);
  // The portal groups are known only through the target's maps, which go first: they are recorded
  // with the mark, so that a repeat of an interrupted teardown still finds them.
  std::vector<std::int32_t> exported;
  // Without a target there are no maps to read and the list stays empty, yet groups recorded by an
  // earlier teardown can still come back from the mark.
  if ((*plan)->target_qn) {
    auto read = vdcdb::list_target_portal_groups(tx, *(*plan)->target_qn);
    if (!read) return unexpected(refused(TargetError::Db(read.error().text())));
    exported = std::move(*read);
  }
  // Written last, so that no refusal above leaves a mark behind. It returns the merged list: with
  // 2 recorded earlier and 4 and 7 exported now, the plan gets 2, 4, 7.
  auto marked = tgt::mark_teardown_in_progress(tx, vdc, request, exported);
  if (!marked) return unexpected(refused(TargetError::Db(marked.error().text())));
  (*plan)->portal_groups = std::move(*marked);
  return std::move(*plan);
}

}  // namespace

Result<VdcDeleteParams, error::DispatcherError> VdcDeleteParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // Handled before decoding, so that missing params get their own error rather than a complaint
  // about the field.
  if (!request.params || request.params->is_null()) return unexpected(VdcError::DeleteNoParams());
  auto decoded = params::decode_record<VdcDeleteParams>(&*request.params, kFields);
  if (!decoded) return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  // 0 passes; -1 is answered as a validation error on "id", the same kind as a malformed field.
  if (decoded->id < 0)
    return unexpected(error::DispatcherError::JsonRpcValidationError(params::range_failure("id", 0, decoded->id)));
  return std::move(*decoded);
}

Result<void, VdcError> check_vdc_deletable(db::Tx& tx, std::int32_t vdc) {
  auto row = vdcdb::find_vdc_by_id(tx, vdc);
  // An error means the statement failed; an empty result means there is no such tenant. The two
  // get different answers.
  if (!row) return unexpected(step_failed("failed to check VDC existence", row.error()));
  if (!*row) return unexpected(VdcError::DeleteVdcNotFound());
  // The order of the table decides which refusal the client sees: a tenant with 2 networks and 5
  // VMs is refused for its networks. Both kinds of port share one refusal, and only the logged
  // text tells them apart.
  const struct {
    Result<std::int64_t, db::DbError> (*count)(db::Tx&, std::int32_t);
    std::string_view what;
    VdcError (*refusal)();
  } counts[] = {
      {&vdcdb::count_vdc_networks, "failed to count VDC networks", &VdcError::DeleteVdcHasNetworks},
      {&vdcdb::count_vdc_ports, "failed to count VDC ports", &VdcError::DeleteVdcHasPorts},
      {&vdcdb::count_vdc_vm_ports, "failed to count VDC VM ports", &VdcError::DeleteVdcHasPorts},
      {&vdcdb::count_vdc_vms, "failed to count VDC VMs", &VdcError::DeleteVdcHasVms},
      {&vdcdb::count_vdc_datasets, "failed to count VDC datasets", &VdcError::DeleteVdcHasDatasets},
  };
  for (const auto& c : counts) {
    auto n = c.count(tx, vdc);
    if (!n) return unexpected(step_failed(c.what, n.error()));
    if (*n > 0) return unexpected(c.refusal());
  }
  auto images = vdcdb::fetch_vdc_owned_images(tx, vdc);
  if (!images) return unexpected(step_failed("failed to fetch owned images", images.error()));
  if (!images->empty()) {
    nlohmann::json list = nlohmann::json::array();
    // The client gets the images themselves, not just a refusal; an image without a per-pool
    // status is listed with null.
    for (const auto& i : *images)
      list.push_back({{"id", i.id}, {"name", i.name}, {"per_pool_status", i.per_pool_status.value_or(nullptr)}});
    return unexpected(VdcError::DeleteVdcHasImages(std::move(list)));
  }
  return {};
}

Result<void, VdcError> delete_vdc_records(db::Tx& tx, std::int32_t vdc) {
  // VM creation counts and inserts under this lock: a VM it added is seen here, and one it is
  // adding waits until this transaction ends.
  if (auto locked = vdcdb::lock_vdc_tenancy(tx, vdc); !locked)
    return unexpected(step_failed("failed to lock VDC", locked.error()));
  if (auto ok = check_vdc_deletable(tx, vdc); !ok) return ok;
  // Storage enabled or a volume completed since the checks before the teardown.
  auto storage = vdcdb::find_root_dataset_assignment(tx, vdc);
  if (!storage) return unexpected(step_failed("failed to check VDC storage", storage.error()));
  // After a completed teardown this finds nothing, since the teardown's last transaction deletes
  // the assignment.
  if (*storage) return unexpected(VdcError::DeleteVdcHasDatasets());
  auto volumes = tgt::count_completed_volumes_by_vdc(tx, vdc);
  if (!volumes) return unexpected(step_failed("failed to count VDC volumes", volumes.error()));
  if (*volumes > 0) return unexpected(VdcError::DeleteVdcHasVolumes());

  auto roles = vdcdb::clear_vdc_role_assignments(tx, vdc);
  if (!roles) return unexpected(step_failed("failed to clear VDC roles", roles.error()));
  // Completed volumes were refused above, so what remains to release here is reservations still
  // pending.
  auto released = tgt::delete_pending_volumes_by_vdc(tx, vdc);
  if (!released) return unexpected(step_failed("failed to release pending volume reserves", released.error()));
  if (*released > 0)
    NLOG_WARN(kLogTarget,
              "vdc-delete: released {} pending volume reservation(s) of vdc={} — a zvol may be left on the controller "
              "if its reply was lost",
              *released, vdc);
  auto deleted = vdcdb::delete_vdc_by_id(tx, vdc);
  if (!deleted) return unexpected(step_failed("failed to delete VDC", deleted.error()));
  // Returned as an error, so that the role and reservation deletions above are not committed on
  // their own.
  if (!*deleted) return unexpected(VdcError::DeleteVdcNotFound());
  return {};
}

Result<std::optional<VdcTeardownPlan>, DispatcherError> read_teardown_plan(db::Tx& tx, std::int32_t vdc) {
  using Out = Result<std::optional<VdcTeardownPlan>, DispatcherError>;
  const auto failed = [](const db::DbError& e) { return Out(unexpected(DispatcherError(TargetError::Db(e.text())))); };
  auto row = vdcdb::find_root_dataset_assignment(tx, vdc);
  if (!row) return failed(row.error());
  if (!*row) return Out(std::nullopt);
  if (!(*row)->guid)
    return Out(unexpected(TargetError::Db(
        fmt::format("vdc-delete: storage reservation for vdc {} is pending, retry after enable completes", vdc))));
  // The lookups form a chain: the assignment gives the guid, the dataset its name and pool, the
  // pool its name and node. The SAN steps need the pool's name, the storage step the dataset's
  // name and the node, so a gap in the chain refuses before anything is dismantled.
  const std::string guid = *(*row)->guid;
  auto dataset = db::entities::storage::find_dataset_by_guid(tx, guid);
  if (!dataset) return failed(dataset.error());
  if (!*dataset) return Out(unexpected(TargetError::Db(fmt::format("root dataset {} not found", guid))));
  if (!(*dataset)->name) return Out(unexpected(TargetError::Db(fmt::format("root dataset {} has no name", guid))));
  if (!(*dataset)->pool) return Out(unexpected(TargetError::Db(fmt::format("root dataset {} has no pool", guid))));
  auto pool = db::entities::storage::find_pool_by_guid(tx, *(*dataset)->pool);
  if (!pool) return failed(pool.error());
  // The tests run left to right, so the name and node are read only from a pool that was found.
  if (!*pool || !(*pool)->name || !(*pool)->current_node)
    return Out(unexpected(TargetError::UnknownPool(*(*dataset)->pool)));
  // Having no target is not an error; the teardown then skips its target stage.
  auto target = vdcdb::find_target_of_vdc(tx, vdc);
  if (!target) return failed(target.error());
  // portal_groups stays empty here; precheck_locked fills it from the mark.
  return Out(VdcTeardownPlan{.fs_name = *(*dataset)->name,
                             .pool_name = *(*pool)->name,
                             .target_qn = std::move(*target),
                             .root_dataset_guid = guid,
                             .node_id = *(*pool)->current_node});
}

namespace {

// The teardown of a tenant marked in progress.
boost::asio::awaitable<Result<void, DispatcherError>> run_storage_teardown(frame::RouteContext& ctx,
                                                                          const VdcTeardownPlan& plan,
                                                                          std::int32_t vdc) {
  // A teardown that stops half way says so: the mark is written even when the request's deadline
  // has passed (the teardown's wait ends there), on the clean-up frame's short bound.
  auto interrupted = ctx.on_failure([port = ctx.cleanup(), vdc]() mutable -> boost::asio::awaitable<void> {
    // The port and the tenant's id were captured by value, so this does not lean on the locals of
    // the coroutine that registered it.
    auto db = port.db();
    auto written = co_await db.with_connection([&](db::Tx& tx) { return tgt::set_teardown_state(tx, vdc, true); });
    if (written)
      NLOG_WARN(kLogTarget,
                "TEARDOWN_STATE: vdc={} teardown interrupted — storage partially dismantled, repeat vdc-delete to "
                "finish",
                vdc);
    else
      NLOG_ERROR(kLogTarget, "vdc-delete: failed to mark teardown as interrupted for vdc={}: {}", vdc,
                 written.error().text());
  });
  // The handler is registered before this wait and dismissed only on success, so an error returned
  // from any stage still records the interruption.
  auto done = co_await teardown_vdc_storage(ctx, plan, vdc);
  if (done) interrupted.dismiss();
  co_return done;
}

// A transaction of this method: its refusal as it stands, a failed statement as DeleteDbError
// (a transaction that cannot begin or commit logged with the step).
template <class F, class T = typename std::invoke_result_t<F&, db::Tx&>::value_type>
boost::asio::awaitable<Result<T, DispatcherError>> in_tx(frame::RouteContext& ctx, F body) {
  // These tell apart where a database error arose: both false, the transaction never began; only
  // `ran` set, a statement in the body failed; both set, the body succeeded and the commit failed.
  bool ran = false, finished = false;
  auto r = co_await ctx.db.tx([&](db::Tx& tx) -> Result<T, TxFailure> {
    ran = true;
    auto out = body(tx);
    finished = out.has_value();
    return out;
  });
  if (r) {
    if constexpr (std::is_void_v<T>) co_return Result<T, DispatcherError>{};
    else co_return std::move(*r);
  }
  // A refusal goes back as it is and is not logged here; what is left after this line is a
  // database error.
  if (auto* stopped = std::get_if<DispatcherError>(&r.error().what)) co_return unexpected(std::move(*stopped));
  const auto& e = std::get<db::DbError>(r.error().what);
  if (!ran) NLOG_ERROR(kLogTarget, "vdc-delete: failed to start transaction: {}", e.text());
  else if (finished) NLOG_ERROR(kLogTarget, "vdc-delete: commit failed: {}", e.text());
  else NLOG_ERROR(kLogTarget, "vdc-delete: {}", e.text());
  co_return unexpected(VdcError::DeleteDbError(e.text()));
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> vdc_delete(frame::RouteContext& ctx, VdcDeleteParams params) {
  NLOG_DEBUG(kLogTarget, "VDC delete REQ: UID == {}", ctx.caller.uid);
  const std::int32_t vdc = params.id;
  // Tested before any database read, so the answer is the same whether or not the tenant exists.
  if (!auth::grants_cover_vdc(ctx.grants, vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));

  // This look is taken without the tenant's lock and only chooses the path; both locked
  // transactions read the assignment again.
  auto storage = co_await frame::method_tx(
      ctx.db, frame::text_as<&VdcError::DeleteDbError>,
      [&](db::Tx& tx) { return vdcdb::find_root_dataset_assignment(tx, vdc); }, frame::TxMode::Connection);
  if (!storage) co_return unexpected(std::move(storage.error()));
  if (*storage) {
    // Concerns only tenants with storage: one without is deleted even when the option is 0. It
    // precedes the mark, so this refusal leaves none.
    if (ctx.cluster_options().unified_storage == 0) co_return unexpected(TargetError::UnifiedStorageDisabled());
    // Checked and marked under the tenant's lock, so that nothing the checks refuse is on its way
    // in: a tenant that would be refused keeps its storage, and from the mark on nothing is added.
    auto plan = co_await in_tx(ctx, [&](db::Tx& tx) { return precheck_locked(tx, vdc, ctx.request.id); });
    if (!plan) co_return unexpected(std::move(plan.error()));
    if (*plan) {
      // On failure the tenant's records stay, which is what lets a repeated vdc-delete find the
      // tenant and carry on.
      if (auto torn = co_await run_storage_teardown(ctx, **plan, vdc); !torn)
        co_return unexpected(std::move(torn.error()));
    }
  }
  // Reached by tenants with and without storage alike. Its checks are not redundant after a
  // teardown, because the lock was released while the agents worked.
  auto deleted = co_await in_tx(ctx, [&](db::Tx& tx) -> Result<void, TxFailure> {
    if (auto r = delete_vdc_records(tx, vdc); !r) return unexpected(refused(std::move(r.error())));
    return {};
  });
  if (!deleted) co_return unexpected(std::move(deleted.error()));
  co_return nlohmann::json::object();
}

// 20 waits of 60 seconds give the route 1200 seconds for agents; changing either constant changes
// this bound.
const frame::RouteRow kVdcDeleteRoute =
    frame::route<&vdc_delete>("vdc-delete", kLogTarget).waiting_for_agents(kTeardownStepsBounded * kTeardownStepWait);

}  // namespace ndd::methods::vdc
