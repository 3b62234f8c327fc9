/*
 * Creates a tenant volume in two stages: it reserves a row in the database, then relays a
 * volume-create request for it to the storage side. A first transaction reads the tenant, its root
 * dataset and its quota; a second one takes the locks, repeats the tenant check, tests names and
 * space and inserts the reservation. The names and sizes worked out between the two feed the
 * reservation, the job context and the agent request alike, so all three describe the same volume.
 * If the relay fails, the reservation is deleted again before the error is returned.
 */
#include "methods/vdc/vdc_create_volume.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/target/volume.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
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

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_create_volume";
// Bytes in one GiB (1024 * 1024 * 1024). Sizes and quotas are handled in these units, while the
// volume rows and the agent request use bytes.
constexpr std::int64_t kGiB = 1073741824;

// Accepts powers of two from 512 to 16777216: 4096 passes, 6144 does not. The range test comes
// first, so a negative number never reaches the unsigned cast.
bool is_volblocksize(std::int64_t v) {
  return v >= 512 && v <= 16777216 && std::has_single_bit(static_cast<std::uint64_t>(v));
}

// What the first transaction hands to the later steps. An empty quota_space_gb means no space
// limit, and vdisks_gb is space that counts against the quota in addition to the volumes.
struct Checked {
  RootDataset root;
  std::optional<std::int32_t> quota_space_gb;
  std::int64_t vdisks_gb = 0;
};

}  // namespace

Result<VdcCreateVolumeParams, DispatcherError> VdcCreateVolumeParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // A key the body gives twice is refused before anything is read.
  if (auto checked = params::check_repeated_keys<VdcCreateVolumeParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto p = decode_in_key_order<VdcCreateVolumeParams>(request);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  // Rule failures are gathered rather than returned at once: a vdc of -1 together with a size_gb
  // of 0 gives a report of two lines. Decoding failures above end the parse before this point.
  ValidationReport report;
  if (p->vdc < 0) report.add("vdc", "range", {{"min", 0}, {"value", p->vdc}});
  if (!is_storage_name(p->name)) report.add("name", "regex", {{"value", p->name}});
  if (p->size_gb < 1) report.add("size_gb", "range", {{"min", 1}, {"value", p->size_gb}});
  // An absent block_size passes here and is replaced by kDefaultVolBlockSize in the handler.
  if (p->block_size && !is_volblocksize(*p->block_size))
    report.add("block_size", "volblocksize", {{"value", *p->block_size}});
  if (!report.empty()) return unexpected(DispatcherError(TargetError::InvalidVolumeParameters(report.text())));
  return std::move(*p);
}

boost::asio::awaitable<frame::MethodResult> vdc_create_volume(frame::RouteContext& ctx,
                                                                   VdcCreateVolumeParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  // The feature gate and the tenant scope are settled before any tenant data is read, so a caller
  // without the grant learns nothing about whether the tenant exists.
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (auto scoped = require_vdc_scope(ctx, params.vdc); !scoped) co_return unexpected(std::move(scoped.error()));
  NLOG_DEBUG(kLogTarget, "vdc-create-volume: uid={} params={}", ctx.caller.uid,
             json{{"vdc", params.vdc},
                  {"name", params.name},
                  {"size_gb", params.size_gb},
                  {"block_size", params.block_size ? json(*params.block_size) : json(nullptr)}}
                 .dump());
  const std::int32_t vdc = params.vdc;
  const auto area = storage_area(ctx);

  auto checked = co_await frame::method_tx(
      ctx.db, area, "vdc-create-volume",
      [&](db::Tx& tx) -> Result<Checked, frame::TxFailure> {
        auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
        auto root = resolve_root_dataset(tx, vdc);
        if (!root) return unexpected(std::move(root.error()));
        // The upper limit is tested here and not in the parse, so an unknown tenant or a missing
        // root dataset is answered first. It also has to precede the multiplication into bytes
        // below.
        if (params.size_gb > kMaxVolumeSizeGb)
          return unexpected(DispatcherError(TargetError::InvalidVolumeParameters("size_gb is too large")));
        auto usage = db::entities::vdc::fetch_vdc_quota_usage(tx, vdc);
        if (!usage) return unexpected(std::move(usage.error()));
        Checked out{std::move(*root)};
        // Without a usage row the defaults stay: no quota and no disk space, so the reservation
        // skips the quota test.
        if (*usage) {
          out.quota_space_gb = (*usage)->quota_space_gb;
          out.vdisks_gb = (*usage)->vdisks_gb;
        }
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!checked) co_return unexpected(std::move(checked.error()));

  const std::string volname = volume_volname(checked->root.pool_name, params.name);
  // The size in bytes: a size_gb of 10 becomes 10737418240.
  const std::int64_t volsize = params.size_gb * kGiB;
  const std::int64_t volblocksize = params.block_size.value_or(kDefaultVolBlockSize);
  // The same id is stored with the reservation and passed again when it is released, which ties
  // the deletion to the request that made the row.
  const auto request_id = ctx.request.id;

  // Name, controller name, quota and the reservation under the tenant's lock. The controller name
  // is shared by every tenant of the pool: a name another tenant holds is refused here (and by its
  // key when two tenants race), so no tenant's later destroy can reach another's volume.
  auto reserved = co_await frame::method_tx(
      ctx.db, area, "vdc-create-volume", [&](db::Tx& tx) -> Result<std::int32_t, frame::TxFailure> {
        // The tenant's lock first (the one its deletion marks the storage and removes the records
        // under: a tenant being deleted gets no volume), then its volumes' lock.
        if (auto locked = us::lock_tenant_for_new_objects(tx, vdc, ctx.method()); !locked)
          return unexpected(std::move(locked.error()));
        // The tenant was already found in the first transaction, but it may have been deleted
        // since. The answer counts only once the tenant's lock is held.
        auto still = db::entities::vdc::find_vdc_by_id(tx, vdc);
        if (!still) return unexpected(std::move(still.error()));
        if (!*still) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
        // Held from here through the name tests, the sum and the insert, so that two creations for
        // the same tenant do not both pass on the same free name or free space.
        if (auto locked = target::lock_vdc_volumes(tx, vdc); !locked) return unexpected(std::move(locked.error()));
        auto taken = target::volume_name_exists(tx, vdc, params.name);
        if (!taken) return unexpected(std::move(taken.error()));
        if (*taken) return unexpected(DispatcherError(TargetError::VolumeAlreadyExists(params.name)));
        // Unlike the test above, this one takes no tenant, because the name on the controller
        // contains the pool and not the tenant. The refusal shows the caller's own name, not the
        // controller's.
        auto shared = target::volname_exists(tx, volname);
        if (!shared) return unexpected(std::move(shared.error()));
        if (*shared) return unexpected(DispatcherError(TargetError::VolumeAlreadyExists(params.name)));
        if (checked->quota_space_gb) {
          auto bytes = target::sum_volume_bytes_by_vdc(tx, vdc);
          if (!bytes) return unexpected(std::move(bytes.error()));
          // For example, with a quota of 100, volumes of 32212254720 bytes (30 GiB) and 50 GB of
          // disks, used is 80. A request for 20 fits exactly; one for 21 is refused with 20
          // reported as left. If used is already 120, the remainder is raised from -20 to 0.
          const std::int64_t used = *bytes / kGiB + checked->vdisks_gb;
          const std::int64_t quota = *checked->quota_space_gb;
          if (used + params.size_gb > quota)
            return unexpected(DispatcherError(
                TargetError::QuotaExceeded(params.size_gb, std::max<std::int64_t>(quota - used, 0))));
        }
        auto id = target::insert_volume_reservation(tx, vdc, checked->root.pool_guid, params.name, volname, volsize,
                                                    volblocksize, request_id);
        // The insert can still meet a name taken by another tenant of the pool, whose creation
        // runs under a different volumes' lock. That case gets the same answer as the tests above;
        // other failures stay database errors.
        if (!id) {
          if (target::is_volume_name_taken(id.error()))
            return unexpected(DispatcherError(TargetError::VolumeAlreadyExists(params.name)));
          return unexpected(std::move(id.error()));
        }
        return *id;
      });
  if (!reserved) co_return unexpected(std::move(reserved.error()));
  const std::int32_t volume_id = *reserved;

  // Kept with the pending job, so it carries the ids and both names of the volume: the tenant's
  // own and the one on the controller.
  const stores::contexts::VolumeCreateContext context{vdc, volume_id, checked->root.pool_name, params.name, volname};
  const json body = publish::agent_request_body(
      rpc_id, "volume-create",
      json{{"name", volname}, {"properties", {{"volsize", volsize}, {"volblocksize", volblocksize}}}});
  // On the clean-up frame: a request past its deadline still releases its reservation.
  auto release = [&]() -> boost::asio::awaitable<void> {
    auto cleanup = ctx.cleanup();
    auto cleanup_db = cleanup.db();
    auto released = co_await cleanup_db.tx(
        [&](db::Tx& tx) { return target::delete_volume_reservation(tx, volume_id, request_id); });
    // A failed release is only logged: the caller still gets the relay's error, and the log line
    // names the volume whose row stayed behind.
    if (!released)
      NLOG_WARN(kLogTarget, "vdc-create-volume: rpc_id={} volume_id={} reservation not released: {}", rpc_id, volume_id,
                released.error().text());
  };
  stores::JobRecord job = us::san_relay_job(ctx, "vdc-create-volume", stores::pending::encode_context(context));
  // Set before the job is moved into the relay call; afterwards the local job must not be used.
  job.vdc_id = vdc;
  auto relayed = co_await us::relay_to_san(ctx, std::move(job), checked->root.pool_name, body);
  // The release is awaited before the answer, so a caller who retries at once does not find the
  // name and space held by this attempt.
  if (!relayed) {
    co_await release();
    co_return unexpected(std::move(relayed.error()));
  }
  NLOG_INFO(kLogTarget, "vdc-create-volume: rpc_id={} vdc={} pool_name={} volname={} volsize={} volume_id={} → relayed",
            rpc_id, vdc, checked->root.pool_name, volname, volsize, volume_id);
  // The relay's own result is the answer. The reservation stays in place on this path.
  co_return relayed;
}

const frame::RouteRow kVdcCreateVolumeRoute = frame::route<&vdc_create_volume>("vdc-create-volume", kLogTarget);

}  // namespace ndd::methods::vdc
