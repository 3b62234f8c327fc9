/*
 * Maps a tenant's volume to a LUN number on the tenant's iSCSI target for one initiator group,
 * existing or new. The request is checked against the database, the mapping is reserved as a
 * pending row, the controller is led through its steps one after another, and the row is confirmed
 * last. A failed step ends the handler with an error, and the undo steps registered on the context
 * by then take back what they cover. Rows and controller cannot change in one transaction, so the
 * pending state marks work under way and the request id ties the mapping row to its request.
 */
#include "methods/vdc/vdc_volume_map.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/target/volume.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "domain/unified_storage/tenant_lock.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_volume_map";

// What the checking transaction hands to the later steps, held by value so that it outlasts the
// rows it was read from. An empty existing_ig means that the group is still to be created.
struct Checked {
  RootDataset root;
  std::string target_iqn;
  std::string volname;
  std::optional<std::int32_t> existing_ig;
};

// A step's outcome as the client sees it: done, the controller's refusal, or the exchange's failure.
Result<void, DispatcherError> judge(const Result<stores::CallbackOutcome, DispatcherError>& r, std::string_view step) {
  // No outcome at all: the exchange itself failed. A wait that ran out or was closed becomes
  // TeardownTimeout, naming just the step; other failures become TeardownFailed and carry the
  // error's text.
  if (!r) {
    const auto kind = r.error().kind();
    if (kind == DispatcherError::Kind::WaitTimeout || kind == DispatcherError::Kind::WaitClosed)
      return unexpected(DispatcherError(TargetError::TeardownTimeout(fmt::format("vdc-volume-map: {}", step))));
    return unexpected(
        DispatcherError(TargetError::TeardownFailed(fmt::format("vdc-volume-map: {}: {}", step, r.error().to_string()))));
  }
  // The controller answered and refused. The client learns which step it was, without the
  // controller's own message.
  if (!r->ok)
    return unexpected(
        DispatcherError(TargetError::TeardownFailed(fmt::format("vdc-volume-map: {} step failed on controller", step))));
  return {};
}

// Reads an unsigned decimal that fills the whole text and is at most max. Empty text, a sign,
// trailing characters and a number too large for 32 bits all give none; with max 255, "255" passes
// and "256" does not.
std::optional<std::uint32_t> read_octet_number(std::string_view text, std::uint32_t max) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Takes back a reservation: the pending mapping row of `volume` this request made, and the rows
// of a group `group` whose creation the controller has not confirmed.
boost::asio::awaitable<void> release_reservation(frame::CleanupPort port, std::string rpc_id, core::Uuid request,
                                                 std::int32_t volume, std::optional<std::int32_t> group) {
  // Works from the cleanup port rather than the request's context, since it may run after the
  // handler is gone.
  auto db = port.db();
  // The request id goes along with the volume, so that the release is aimed at this request's own
  // reservation and not at a row another request made for the same volume. A failure is logged and
  // the group is still dealt with.
  auto gone = co_await db.tx([&](db::Tx& tx) { return target::release_lun_mapping(tx, volume, request); });
  if (!gone)
    NLOG_ERROR(kLogTarget, "vdc-volume-map: rpc_id={} volume={} reserved lun_mapping not released: {}", rpc_id, volume,
               gone.error().text());
  // Empty for a group the client named by id, so an existing group is not deleted when its mapping
  // fails.
  if (!group) co_return;
  auto dropped = co_await target::delete_initiator_group_cascade(db.pool(), *group);
  if (!dropped)
    NLOG_ERROR(kLogTarget, "vdc-volume-map: rpc_id={} initiator_group {} not released: {}", rpc_id, *group,
               dropped.error().text());
}

// The mapping row reserved ahead of the controller's steps, and a new group's rows until the
// controller created the group (`group`, cleared once it is confirmed): released by the undo step
// registered with the reservation, so that a failed step releases them before the answer and a
// cancelled handler leaves that to the service's task group.
frame::UndoToken release_on_failure(frame::RouteContext& ctx, std::string rpc_id, std::int32_t volume,
                                    std::shared_ptr<std::optional<std::int32_t>> group) {
  // The captures are copies, as the step can outlive the handler's locals. The group is read
  // through the shared pointer when the step runs, not when it is registered, so it sees what the
  // handler set in between.
  return ctx.on_failure([port = ctx.cleanup(), rpc_id = std::move(rpc_id), request = ctx.request.id, volume,
                         group = std::move(group)]() -> boost::asio::awaitable<void> {
    co_await release_reservation(port, rpc_id, request, volume, *group);
  });
}

}  // namespace

std::optional<std::string> normalized_ipv4_network(std::string_view text) {
  if (!us::is_cidr_text(text)) return std::nullopt;
  // The slash is used without a check for npos; the is_cidr_text test above has to stay ahead of
  // it.
  const auto slash = text.find('/');
  std::uint32_t address = 0;
  std::string_view rest = text.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    const auto dot = rest.find('.');
    // For the last octet there is no dot left, and substr with npos takes all of the rest.
    auto octet = read_octet_number(rest.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    // The first octet ends up in the top byte: 10, 1, 2, 3 build 0x0A, 0x0A01, 0x0A0102,
    // 0x0A010203.
    address = (address << 8) | *octet;
    // After the last dot-separated part the rest is empty, so an address with too few octets fails
    // at the next read instead of being filled with zeros.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  auto prefix = read_octet_number(text.substr(slash + 1), 32);
  if (!prefix) return std::nullopt;
  // Prefix 0 needs its own case, because shifting a 32-bit value by 32 is undefined in C++. For 24
  // the shift is 8; for 32 it is 0 and the mask keeps the whole address.
  const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  address &= mask;
  return fmt::format("{}.{}.{}.{}/{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255,
                     *prefix);
}

// Params that cannot be decoded give a JSON-RPC validation error; values out of range give
// InvalidVolumeMapParameters with the findings gathered in one report. Rules that join several
// fields, such as a LUN number being required, are left to vdc_volume_map.
Result<VdcVolumeMapParams, DispatcherError> VdcVolumeMapParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto p = params::decode_record<VdcVolumeMapParams>(request.params ? &*request.params : nullptr, kFields);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  ValidationReport report;
  if (p->vdc_id < 0) report.add("vdc_id", "range", {{"min", 0}, {"value", p->vdc_id}});
  if (p->volume_id < 1) report.add("volume_id", "range", {{"min", 1}, {"value", p->volume_id}});
  if (p->portal_group_id && *p->portal_group_id < 1)
    report.add("portal_group_id", "range", {{"min", 1}, {"value", *p->portal_group_id}});
  if (p->initiator_group_id && *p->initiator_group_id < 1)
    report.add("initiator_group_id", "range", {{"min", 1}, {"value", *p->initiator_group_id}});
  // The limits hold for a group given inline; an existing one is checked by its id alone. Name and
  // iqn lengths are counted in bytes.
  if (const auto& g = p->new_initiator_group) {
    if (g->name.empty() || g->name.size() > 63)
      report.add("new_initiator_group.name", "length", {{"max", 63}, {"min", 1}, {"value", g->name}});
    if (!is_storage_name(g->name)) report.add("new_initiator_group.name", "regex", {{"value", g->name}});
    if (g->initiators.empty())
      report.add("new_initiator_group.initiators", "length", {{"min", 1}, {"value", g->initiators}});
    // Stops at the first bad iqn, so a long list adds one finding to the report and not one for
    // each entry. The networks below are handled the same way.
    for (const auto& iqn : g->initiators) {
      if (iqn.empty() || iqn.size() > 223 || !us::is_iqn(iqn)) {
        report.add("new_initiator_group.initiators", "iqn", {{"value", iqn}});
        break;
      }
    }
    if (g->networks.empty()) report.add("new_initiator_group.networks", "length", {{"min", 1}, {"value", g->networks}});
    for (const auto& net : g->networks) {
      if (!normalized_ipv4_network(net)) {
        report.add("new_initiator_group.networks", "cidr", {{"value", net}});
        break;
      }
    }
  }
  if (!report.empty()) return unexpected(DispatcherError(TargetError::InvalidVolumeMapParameters(report.text())));
  return std::move(*p);
}

boost::asio::awaitable<frame::MethodResult> vdc_volume_map(frame::RouteContext& ctx,
                                                                VdcVolumeMapParams params) {
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  {
    // Optional values that were not given are logged as null, while new_initiator_group is left
    // out of the line altogether.
    json shown{{"vdc_id", params.vdc_id},
               {"volume_id", params.volume_id},
               {"protocol", params.protocol},
               {"lun_id", params.lun_id ? json(*params.lun_id) : json(nullptr)},
               {"portal_group_id", params.portal_group_id ? json(*params.portal_group_id) : json(nullptr)},
               {"initiator_group_id", params.initiator_group_id ? json(*params.initiator_group_id) : json(nullptr)}};
    if (params.new_initiator_group)
      shown["new_initiator_group"] = {{"name", params.new_initiator_group->name},
                                      {"initiators", params.new_initiator_group->initiators},
                                      {"networks", params.new_initiator_group->networks}};
    NLOG_DEBUG(kLogTarget, "vdc-volume-map: uid={} params={}", ctx.caller.uid, shown.dump());
  }
  // Answered ahead of the field checks, so an nvme request is told that its protocol is out of
  // scope and not that an iSCSI field is missing.
  if (params.protocol == "nvme")
    co_return unexpected(DispatcherError(TargetError::VolumeMapProtocolOutOfScope("nvme")));
  if (!params.lun_id)
    co_return unexpected(DispatcherError(TargetError::InvalidVolumeMapParameters("lun_id is required for protocol=iscsi")));
  // The cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused like 256,
  // while 0 and 255 pass.
  if (static_cast<std::uint32_t>(*params.lun_id) > 255)
    co_return unexpected(DispatcherError(TargetError::InvalidVolumeMapParameters("lun_id must be between 0 and 255")));
  if (!params.portal_group_id)
    co_return unexpected(
        DispatcherError(TargetError::InvalidVolumeMapParameters("portal_group_id is required for protocol=iscsi")));
  // The two flags are equal when both groups are given or neither is, and both cases are refused.
  // Later code relies on this when it dereferences new_initiator_group because no id was given.
  if (params.initiator_group_id.has_value() == params.new_initiator_group.has_value())
    co_return unexpected(DispatcherError(TargetError::InvalidVolumeMapParameters(
        "exactly one of initiator_group_id / new_initiator_group is required")));
  if (auto scoped = require_vdc_scope(ctx, params.vdc_id); !scoped) co_return unexpected(std::move(scoped.error()));

  const std::string rpc_id = ctx.request.id.to_string();
  const std::int32_t vdc = params.vdc_id;
  const std::int32_t volume_id = params.volume_id;
  const std::int32_t lun_id = *params.lun_id;
  const std::int32_t pg = *params.portal_group_id;
  const auto area = storage_area(ctx);

  // Checks everything that can be known beforehand and writes nothing, so a refusal here leaves
  // nothing to undo. The order of the checks sets which error a client sees when several apply.
  // The results can be outdated by the time the rows are written, which is why the inserts below
  // translate key violations into the same errors.
  auto checked = co_await frame::method_tx(
      ctx.db, area, ctx.method(),
      [&](db::Tx& tx) -> Result<Checked, frame::TxFailure> {
        auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
        auto root = resolve_root_dataset(tx, vdc);
        if (!root) return unexpected(std::move(root.error()));
        auto assignment = target::find_target_assignment_by_vdc(tx, vdc);
        if (!assignment) return unexpected(std::move(assignment.error()));
        if (!*assignment) return unexpected(DispatcherError(TargetError::IscsiNotConfigured(vdc)));
        auto volume = target::find_volume_by_id(tx, volume_id);
        if (!volume) return unexpected(std::move(volume.error()));
        // A volume of another tenant or one whose creation is not completed gets the same answer
        // as a missing one, so the error does not reveal that it exists.
        if (!*volume || (*volume)->vdc != vdc || !(*volume)->completed)
          return unexpected(DispatcherError(TargetError::UnknownVolume(volume_id)));
        auto mapping = target::find_lun_mapping(tx, volume_id);
        if (!mapping) return unexpected(std::move(mapping.error()));
        if (*mapping) return unexpected(DispatcherError(TargetError::VolumeAlreadyMapped(volume_id)));
        auto portal = target::find_portal_group_by_id(tx, pg);
        if (!portal) return unexpected(std::move(portal.error()));
        // The portal group has to belong to the pool that holds the tenant's root dataset,
        // compared by GUID. A group without a pool is refused too.
        if (!*portal || !(*portal)->pool || *(*portal)->pool != root->pool_guid)
          return unexpected(DispatcherError(TargetError::UnknownPortalGroup(pg)));
        const std::string& qn = (*assignment)->target;
        auto lun = target::find_lun_mapping_by_target_lun(tx, qn, lun_id);
        if (!lun) return unexpected(std::move(lun.error()));
        if (*lun) return unexpected(DispatcherError(TargetError::LunIdInUse(qn, lun_id)));
        // The root is moved out here, so the pool comparison has to stay above this line.
        Checked out{std::move(*root), qn, (*volume)->volname, std::nullopt};
        if (params.initiator_group_id) {
          auto group = target::find_confirmed_initiator_group(tx, *params.initiator_group_id);
          if (!group) return unexpected(std::move(group.error()));
          // As with the volume, a group of another tenant is reported as unknown.
          if (!*group || (*group)->vdc != vdc)
            return unexpected(DispatcherError(TargetError::UnknownInitiatorGroup(*params.initiator_group_id)));
          out.existing_ig = *params.initiator_group_id;
        } else {
          // An early answer for the common case. Two requests with the same name can both pass it;
          // the insert of the pending group then decides between them.
          auto taken = target::initiator_group_name_exists(tx, vdc, params.new_initiator_group->name);
          if (!taken) return unexpected(std::move(taken.error()));
          if (*taken)
            return unexpected(DispatcherError(TargetError::InitiatorGroupAlreadyExists(params.new_initiator_group->name)));
        }
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!checked) co_return unexpected(std::move(checked.error()));
  // References into checked, which stays in the coroutine frame. The undo steps below copy these
  // strings instead, as they can run once the frame is gone.
  const std::string& qn = checked->target_iqn;
  const std::string& pool = checked->root.pool_name;
  const std::string& volname = checked->volname;

  // The group's id first (a new group's is reserved from its sequence), then the mapping row: its
  // keys settle a race for the volume or the LUN number before the controller is asked anything,
  // and the tenant's lock keeps it from a tenant being deleted.
  std::int32_t ig = checked->existing_ig.value_or(0);
  if (!checked->existing_ig) {
    // The mapping row is written before the group's row and has to name the group, so its id is
    // drawn first, in a transaction of its own.
    auto reserved = co_await frame::method_tx(ctx.db, area, ctx.method(),
                                                   [&](db::Tx& tx) -> Result<std::int32_t, frame::TxFailure> {
                                                     auto id = target::reserve_initiator_group_id(tx);
                                                     if (!id) return unexpected(std::move(id.error()));
                                                     return *id;
                                                   });
    if (!reserved) co_return unexpected(std::move(reserved.error()));
    ig = *reserved;
  }
  auto mapped = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        if (target::is_lun_number_taken(e)) return DispatcherError(TargetError::LunIdInUse(qn, lun_id));
        if (target::is_volume_already_mapped(e)) return DispatcherError(TargetError::VolumeAlreadyMapped(volume_id));
        return frame::area_db_error(area, ctx.method(), e);
      },
      [&](db::Tx& tx) -> Result<std::int32_t, frame::TxFailure> {
        // Lock and insert share one transaction; taken in a separate one, the lock would no longer
        // cover the moment the row is written.
        if (auto locked = us::lock_tenant_for_new_objects(tx, vdc, ctx.method()); !locked)
          return unexpected(std::move(locked.error()));
        // Pending: until the controller has the LUN masked, readers take it for a mapping in progress.
        auto inserted = target::insert_lun_mapping(
            tx, {.volume = volume_id, .target = qn, .lun_id = lun_id, .ig = ig, .rpc_id = ctx.request.id});
        if (!inserted) return unexpected(std::move(inserted.error()));
        return *inserted;
      });
  if (!mapped) co_return unexpected(std::move(mapped.error()));
  // Starts empty, so that a failure now releases the mapping row alone. It holds the group's id
  // from the insert of the pending group until its confirmation, and is shared because the undo
  // step is registered before either happens.
  auto unconfirmed_group = std::make_shared<std::optional<std::int32_t>>();
  release_on_failure(ctx, rpc_id, volume_id, unconfirmed_group);

  if (const auto& g = params.new_initiator_group) {
    std::vector<std::string> initiators;
    std::set<std::string> seen;
    for (const auto& i : g->initiators)
      if (seen.insert(i).second) initiators.push_back(i);
    std::vector<std::string> networks;
    std::set<std::string> seen_networks;
    for (const auto& n : g->networks)
      if (auto normal = normalized_ipv4_network(n); normal && seen_networks.insert(*normal).second)
        networks.push_back(*normal);
    // The group is reserved pending (no reader takes it, the name key holds its name) until the
    // controller has created it; its members come with the confirmation.
    auto recorded = co_await frame::method_tx(
        ctx.db,
        [&](const db::DbError& e) -> error::DispatcherError {
          if (target::is_duplicate_initiator_group_error(e))
            return DispatcherError(TargetError::InitiatorGroupAlreadyExists(g->name));
          return frame::area_db_error(area, ctx.method(), e);
        },
        [&](db::Tx& tx) { return target::insert_pending_initiator_group(tx, ig, vdc, g->name, ctx.request.id); });
    // On this return unconfirmed_group is still empty, so a name already taken leads to the
    // release of the mapping row and no group deletion.
    if (!recorded) co_return unexpected(std::move(recorded.error()));
    *unconfirmed_group = ig;
    auto created = co_await us::call_san_and_wait(
        ctx, pool, "iscsi-create-initiator-group", vdc, us::kSanCallTimeout,
        [&](const std::string& id) { return us::build_iscsi_create_initiator_group(id, ig, initiators, networks); });
    if (auto step = judge(created, "create-initiator-group"); !step) co_return unexpected(std::move(step.error()));
    // Members and confirmation go in one transaction: a failed member insert leaves the group
    // pending, so no reader finds a confirmed group without its members.
    auto confirmed = co_await ctx.db.tx([&](db::Tx& tx) -> Result<std::uint64_t, db::DbError> {
      if (auto members = target::insert_initiator_group_members(tx, ig, initiators, networks); !members)
        return unexpected(std::move(members.error()));
      return target::confirm_pending_initiator_group(tx, ig, vdc, g->name);
    });
    // Zero confirmed rows means the pending group vanished while the controller was working. That
    // counts as a failure just like a database error, and the undo step still has the group's id
    // to clear what rows remain.
    if (!confirmed || *confirmed == 0) {
      const std::string why = confirmed ? std::string("its reservation is gone") : confirmed.error().text();
      NLOG_ERROR(kLogTarget,
                 "vdc-volume-map: rpc_id={} initiator_group {} created on controller but not recorded: {} — drift "
                 "(group on controller only)",
                 rpc_id, ig, why);
      co_return unexpected(target_db(fmt::format("vdc-volume-map: initiator group registration failed: {}", why)));
    }
    // From here on the group exists on both sides and outlives a later failure, which releases
    // just the mapping. The client can then use the group again through initiator_group_id.
    unconfirmed_group->reset();
  }

  // The link of target, portal group and initiator group is shared by the volumes that use the
  // same three. Its row stands for a link the controller already has, so a second volume mapped
  // the same way skips the exchange.
  auto map_known = co_await frame::method_tx(ctx.db, area, ctx.method(),
                                                  [&](db::Tx& tx) -> Result<bool, frame::TxFailure> {
                                                    auto e = target::target_group_map_exists(tx, qn, pg, ig);
                                                    if (!e) return unexpected(std::move(e.error()));
                                                    return *e;
                                                  });
  if (!map_known) co_return unexpected(std::move(map_known.error()));
  if (!*map_known) {
    auto added = co_await us::call_san_and_wait(ctx, pool, "iscsi-add-target-pg-ig-maps", vdc, us::kSanCallTimeout,
                                                [&](const std::string& id) {
                                                  return us::san_request(
                                                      id, "iscsi-add-target-pg-ig-maps",
                                                      json{{"target_iqn", qn},
                                                           {"pg_ig_maps", json::array({{{"pg_tag", pg}, {"ig_tag", ig}}})}});
                                                });
    // The row is written after the controller has accepted the link, never before; otherwise a
    // refused link would be taken as present by the next request. No undo step removes the link,
    // so it stays when a later step fails.
    if (auto step = judge(added, "add-target-pg-ig-maps"); !step) co_return unexpected(std::move(step.error()));
    auto stored = co_await ctx.db.tx([&](db::Tx& tx) { return target::insert_target_group_map(tx, qn, pg, ig); });
    // A racing request that wrote the same map first is no failure: the controller has it.
    if (!stored && !db::entities::is_unique_violation_of(stored.error(), "target_group_maps_pkey"))
      co_return unexpected(frame::area_db_error(area, ctx.method(), stored.error()));
  }

  auto lun = co_await us::call_san_and_wait(ctx, pool, "iscsi-add-target-lun", vdc, us::kSanCallTimeout,
                                            [&](const std::string& id) {
                                              return us::san_request(
                                                  id, "iscsi-add-target-lun",
                                                  json{{"target_iqn", qn}, {"volname", volname}, {"lun_id", lun_id}});
                                            });
  // A refusal returns before the step that removes the LUN is registered, so the failure path asks
  // the controller for no removal here.
  if (auto step = judge(lun, "add-target-lun"); !step) co_return unexpected(std::move(step.error()));
  // The LUN is on the controller: a mask that fails takes it back.
  auto lun_back = ctx.on_failure([san = ctx.port<us::SanExchange>(), pool, qn, volname, vdc, rpc_id,
                                  volume_id]() -> boost::asio::awaitable<void> {
    auto removed = co_await san.call(pool, "iscsi-remove-target-lun", vdc, us::kSanCallTimeout,
                                     [&](const std::string& id) { return us::build_iscsi_remove_target_lun(id, qn, volname); });
    if (!removed)
      NLOG_ERROR(kLogTarget,
                 "vdc-volume-map: rpc_id={} volume={} compensation remove-target-lun failed: {} — possible drift "
                 "(unmasked LUN on controller)",
                 rpc_id, volume_id, removed.error().to_string());
    NLOG_ERROR(kLogTarget, "vdc-volume-map: rpc_id={} volume={} lun-mask step failed — LUN rolled back, volume left unmapped",
               rpc_id, volume_id);
  });

  // The mask ties the LUN to the one initiator group. It names the LUN by target and volume, so
  // the LUN has to be on the target first.
  auto mask = co_await us::call_san_and_wait(ctx, pool, "iscsi-add-target-lun-mask", vdc, us::kSanCallTimeout,
                                             [&](const std::string& id) {
                                               return us::san_request(
                                                   id, "iscsi-add-target-lun-mask",
                                                   json{{"target_iqn", qn}, {"volname", volname}, {"ig_tag", ig}});
                                             });
  if (auto step = judge(mask, "add-target-lun-mask"); !step) co_return unexpected(std::move(step.error()));
  // The step registered next removes the mask and the LUN together. Left in place, this one would
  // ask for the same LUN's removal a second time if the confirmation failed.
  lun_back.dismiss();

  // The mapping is complete on the controller; it is complete here once its own pending row is
  // confirmed. A row that went meanwhile (or a confirmation that failed) takes the LUN back there,
  // so that the controller exports nothing no row names.
  ctx.on_failure([san = ctx.port<us::SanExchange>(), pool, qn, volname, vdc, rpc_id, volume_id,
                  ig]() -> boost::asio::awaitable<void> {
    // Taken back in the reverse order of creation, mask before LUN. The second request is sent
    // whatever became of the first, and if both fail the log shows the first error.
    auto unmasked = co_await san.call(pool, "iscsi-remove-target-lun-mask", vdc, us::kSanCallTimeout,
                                      [&](const std::string& id) {
                                        return us::build_iscsi_remove_target_lun_mask(id, qn, volname, ig);
                                      });
    auto removed = co_await san.call(pool, "iscsi-remove-target-lun", vdc, us::kSanCallTimeout,
                                     [&](const std::string& id) { return us::build_iscsi_remove_target_lun(id, qn, volname); });
    if (!unmasked || !removed)
      NLOG_ERROR(kLogTarget,
                 "vdc-volume-map: rpc_id={} volume={} LUN of an unrecorded mapping not taken back: {} — possible "
                 "drift (LUN on controller without row)",
                 rpc_id, volume_id, (!unmasked ? unmasked.error() : removed.error()).to_string());
    else
      NLOG_WARN(kLogTarget, "vdc-volume-map: rpc_id={} volume={} mapping not recorded — LUN taken back", rpc_id,
                volume_id);
  });
  // Volume and request id together pick the row, so a mapping that another request has since
  // reserved for this volume is not confirmed by mistake.
  auto confirmed = co_await ctx.db.tx(
      [&](db::Tx& tx) { return target::confirm_lun_mapping(tx, volume_id, ctx.request.id); });
  // Both a database error and zero rows count as failure although the controller did its part.
  // Returning the error sets off the undo steps: the LUN and mask are taken back and the
  // reservation is released.
  if (!confirmed || *confirmed == 0) {
    const std::string why = confirmed ? std::string("its reservation is gone") : confirmed.error().text();
    NLOG_ERROR(kLogTarget, "vdc-volume-map: rpc_id={} volume={} lun_mapping not confirmed after controller success: {}",
               rpc_id, volume_id, why);
    co_return unexpected(target_db(fmt::format("vdc-volume-map: lun_mapping write failed: {}", why)));
  }

  NLOG_INFO(kLogTarget, "vdc-volume-map: rpc_id={} vdc={} pool_name={} volume={} target={} lun_id={} ig={} → mapped", rpc_id,
            vdc, pool, volume_id, qn, lun_id, ig);
  // The answer carries no data; a client reads the resulting mapping with vdc-volume-get, which
  // shows it now that the row is no longer pending.
  co_return json::object();
}

// Up to six exchanges in a row: the new group, the portal group map, the LUN, its mask, and the
// mask and the LUN taken back when the mapping's row cannot be confirmed.
const frame::RouteRow kVdcVolumeMapRoute =
    frame::route<&vdc_volume_map>("vdc-volume-map", kLogTarget).waiting_for_agents(6 * us::kSanCallTimeout);

}  // namespace ndd::methods::vdc
