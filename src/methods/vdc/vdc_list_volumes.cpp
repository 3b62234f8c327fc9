/*
 * Builds one JSON object from two chains of reads whose rows are joined in memory through hash
 * maps. The first chain goes from target assignments to targets, volume assignments, datasets and
 * pools; the second goes from completed volumes to pools, LUN mappings and initiator group names.
 * Each step collects the keys for a later one, so the order of the reads matters, and a failed
 * read ends the request without a partial reply. Only the first chain follows the objective
 * layout.
 */
#include "methods/vdc/vdc_list_volumes.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using nlohmann::json;
namespace target = db::entities::target;
namespace storage = db::entities::storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_list_volumes";
// 1024 * 1024 * 1024, the divisor for size_gb: a volsize of 10737418240 gives 10.
constexpr std::int64_t kGiB = 1073741824;

template <class T>
json opt(const std::optional<T>& v) {
  // Both arms are spelled as json because the conditional operator needs one common type.
  return v ? json(*v) : json(nullptr);
}
// Pool and parent guids leave as JSON numbers, while the lookup maps below keep guids as text
// keys.
json opt_number(const std::optional<db::entities::Decimal>& v) {
  return v ? display_to_json_number(*v) : json(nullptr);
}

// One read of the list: its rows, or VolumesDbError after the step's ERROR line.
template <class F>
auto read(frame::RouteContext& ctx, std::string_view what, F fn)
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<F&, db::Tx&>::value_type, DispatcherError>> {
  // The row type is taken from what fn returns, so a new query needs no change here. The error
  // lambda uses `what` after the suspension, so the text must outlive the read; the callers pass
  // literals. Each call runs its own method_tx, and the joins below therefore tolerate a key that
  // a later read did not return.
  auto r = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-list-volumes: failed to fetch {}: {}", what, e.text());
        return DispatcherError(error::VdcError::VolumesDbError(e.text()));
      },
      std::move(fn), frame::TxMode::Connection);
  if (!r) co_return unexpected(std::move(r.error()));
  co_return std::move(*r);
}

}  // namespace

// Returns nothing when the id is acceptable and the report text when it is not: 0 passes, -1 is
// reported as a "range" error with min 0.
std::optional<std::string> VdcListVolumesParams::validate() const {
  if (vdc_id >= 0) return std::nullopt;
  ValidationReport report;
  report.add("vdc_id", "range", {{"min", 0}, {"value", vdc_id}});
  return report.text();
}

// An existing entry is returned untouched, so a second call for the same target keeps the volumes
// already stored. The pointer leads into `reply` and is valid only while that entry stays there.
Result<json*, DispatcherError> objective_entry_for_target(json& reply, const std::string& qn, std::int32_t type) {
  auto it = reply.find(qn);
  if (it == reply.end()) {
    // The name appears twice on the path: for "q" and type 1 this stores {"q": {"target": {"q":
    // {"qn": "q", "type": 1, "volume": {}}}}}. nlohmann reads a braced list as an object only if
    // each element is a pair starting with a string, hence the nested braces.
    reply[qn] = {{"target", {{qn, {{"qn", qn}, {"type", type}, {"volume", json::object()}}}}}};
    return &reply[qn];
  }
  if (!it->is_object()) return unexpected(DispatcherError::SerializationError("objective map must be object"));
  return &*it;
}

boost::asio::awaitable<frame::MethodResult> vdc_list_volumes(frame::RouteContext& ctx,
                                                                  VdcListVolumesParams params) {
  NLOG_DEBUG(kLogTarget, "vdc-list-volumes: uid={}", ctx.caller.uid);
  // The scope check comes before the first read, so a refused caller causes no query here.
  if (auto scoped = require_vdc_scope(ctx, params.vdc_id); !scoped) co_return unexpected(std::move(scoped.error()));
  // An explicit null counts as absent; any other value, even false, selects the grouped layout.
  const bool objective = params.objective && !params.objective->is_null();
  const std::int32_t vdc = params.vdc_id;
  NLOG_DEBUG(kLogTarget, "vdc-list-volumes: vdc_id={}", vdc);
  json reply = json::object();

  auto assignments = co_await read(ctx, "target assignments",
                                   [&](db::Tx& tx) { return target::list_target_assignments_by_vdc(tx, vdc); });
  if (!assignments) co_return unexpected(std::move(assignments.error()));
  std::vector<std::string> names;
  for (const auto& a : *assignments) names.push_back(a.target);
  // With no target assignments the reply is the empty object and none of the later reads run,
  // those of the second chain included.
  if (names.empty()) co_return reply;

  auto targets = co_await read(ctx, "targets", [&](db::Tx& tx) { return target::list_targets_by_qns(tx, names); });
  if (!targets) co_return unexpected(std::move(targets.error()));
  // The map points into `targets`, which must not be changed or moved while the map is in use.
  std::unordered_map<std::string, const target::SanTargetRow*> target_by_qn;
  for (const auto& t : *targets) target_by_qn.emplace(t.qn, &t);

  auto volume_assignments = co_await read(
      ctx, "volume assignments", [&](db::Tx& tx) { return target::list_target_volume_assignments_by_targets(tx, names); });
  if (!volume_assignments) co_return unexpected(std::move(volume_assignments.error()));
  std::unordered_map<std::string, std::vector<const target::SanTargetVolumeAssignmentRow*>> groups;
  std::vector<db::entities::Decimal> guids;
  std::unordered_set<std::string> seen_guids;
  // Each assignment stays in its target's group, but a guid is queried once: guid 5 on two targets
  // gives two group entries and one element in `guids`.
  for (const auto& va : *volume_assignments) {
    groups[va.target].push_back(&va);
    if (seen_guids.insert(va.guid).second) guids.push_back(va.guid);
  }

  std::unordered_map<std::string, const storage::StorageDatasetRow*> dataset_by_guid;
  // Declared outside the branch because dataset_by_guid holds pointers into it that are followed
  // in the join loop. The rows are moved in before they are indexed; indexing first would tie the
  // pointers to the local result.
  std::vector<storage::StorageDatasetRow> datasets;
  if (!guids.empty()) {
    auto read_datasets =
        co_await read(ctx, "datasets", [&](db::Tx& tx) { return target::list_datasets_by_guids(tx, guids); });
    if (!read_datasets) co_return unexpected(std::move(read_datasets.error()));
    datasets = std::move(*read_datasets);
    for (const auto& d : datasets) dataset_by_guid.emplace(d.guid, &d);
  }
  std::vector<db::entities::Decimal> pool_guids;
  std::unordered_set<std::string> seen_pools;
  for (const auto& d : datasets)
    if (d.pool && seen_pools.insert(*d.pool).second) pool_guids.push_back(*d.pool);
  // The name is optional, so a pool without a name and a pool that was not returned both end as a
  // null pool_name.
  std::unordered_map<std::string, std::optional<std::string>> pool_names;
  if (!pool_guids.empty()) {
    auto pools = co_await read(ctx, "pools", [&](db::Tx& tx) { return target::list_pools_by_guids(tx, pool_guids); });
    if (!pools) co_return unexpected(std::move(pools.error()));
    for (const auto& p : *pools) pool_names[p.guid] = p.name;
  }

  // Joins the first chain in assignment order. A target without a row or without volume
  // assignments is left out of both layouts.
  for (const auto& a : *assignments) {
    const auto t = target_by_qn.find(a.target);
    if (t == target_by_qn.end()) continue;
    const auto g = groups.find(a.target);
    if (g == groups.end()) continue;
    const auto& tgt = *t->second;
    // The entry is made before the datasets are looked at, so a target whose assignments match no
    // dataset still appears with an empty "volume" object.
    if (objective) {
      if (auto entry = objective_entry_for_target(reply, tgt.qn, tgt.type); !entry)
        co_return unexpected(std::move(entry.error()));
    }
    if (dataset_by_guid.empty()) continue;
    for (const auto* va : g->second) {
      const auto d = dataset_by_guid.find(va->guid);
      if (d == dataset_by_guid.end()) continue;
      const auto& ds = *d->second;
      json pool_name = nullptr;
      if (ds.pool)
        if (auto p = pool_names.find(*ds.pool); p != pool_names.end() && p->second) pool_name = *p->second;
      const json pool = opt_number(ds.pool);
      if (!objective) {
        // The flat layout is keyed by guid alone, so a dataset bound to two targets shows the one
        // written last; the grouped layout lists it under each.
        reply[va->guid] = {{"guid", va->guid},          {"name", opt(ds.name)},     {"pool", pool},
                           {"volsize", opt(ds.volsize)}, {"pool_name", pool_name},   {"pool_guid", pool},
                           {"target_qn", tgt.qn},        {"target_type", tgt.type},  {"parent", opt_number(ds.parent)},
                           {"volume_type", opt(ds.type)}};
      } else {
        auto entry = objective_entry_for_target(reply, tgt.qn, tgt.type);
        if (!entry) co_return unexpected(std::move(entry.error()));
        json* inner = *entry;
        // Walks "target", the target name and "volume" down to the map that takes the dataset.
        // contains() is tested first because operator[] on a non-const object would insert a null
        // for a missing key.
        for (const std::string& key : {std::string("target"), tgt.qn, std::string("volume")}) {
          if (!inner->is_object() || !inner->contains(key) || !(*inner)[key].is_object())
            co_return unexpected(DispatcherError::SerializationError("objective target volume map missing"));
          inner = &(*inner)[key];
        }
        (*inner)[va->guid] = {{"guid", va->guid},         {"name", opt(ds.name)},
                              {"volsize", opt(ds.volsize)}, {"pool_name", pool_name},
                              {"pool_guid", pool},          {"parent", opt_number(ds.parent)},
                              {"volume_type", opt(ds.type)}};
      }
    }
  }

  // The second chain starts here and adds to the same reply; without completed volumes the result
  // of the first chain is returned as it stands.
  auto volumes = co_await read(ctx, "san.volume rows",
                               [&](db::Tx& tx) { return target::list_completed_volumes_of_vdc(tx, vdc); });
  if (!volumes) co_return unexpected(std::move(volumes.error()));
  if (volumes->empty()) co_return reply;
  std::vector<db::entities::Decimal> volume_pools;
  std::unordered_set<std::string> seen_volume_pools;
  std::vector<std::int32_t> ids;
  for (const auto& v : *volumes) {
    if (seen_volume_pools.insert(v.pool).second) volume_pools.push_back(v.pool);
    ids.push_back(v.id);
  }
  // At least one volume exists at this point, so `volume_pools` and `ids` are not empty and need
  // no guard like the one around the group read.
  auto pools = co_await read(ctx, "volume pools",
                             [&](db::Tx& tx) { return target::list_pools_by_guids(tx, volume_pools); });
  if (!pools) co_return unexpected(std::move(pools.error()));
  std::unordered_map<std::string, std::optional<std::string>> volume_pool_names;
  for (const auto& p : *pools) volume_pool_names[p.guid] = p.name;
  auto mappings =
      co_await read(ctx, "lun mappings", [&](db::Tx& tx) { return target::list_lun_mappings_by_volumes(tx, ids); });
  if (!mappings) co_return unexpected(std::move(mappings.error()));
  std::unordered_map<std::int32_t, const target::SanLunMappingRow*> mapping_by_volume;
  std::vector<std::int32_t> igs;
  for (const auto& m : *mappings) {
    // emplace keeps the first mapping returned for a volume, so a volume with two mappings shows
    // only that one.
    mapping_by_volume.emplace(m.volume, &m);
    igs.push_back(m.ig);
  }
  std::unordered_map<std::int32_t, std::optional<std::string>> group_names;
  if (!igs.empty()) {
    auto groups_read = co_await read(ctx, "initiator group names",
                                     [&](db::Tx& tx) { return target::find_initiator_groups_by_ids(tx, igs); });
    if (!groups_read) co_return unexpected(std::move(groups_read.error()));
    for (const auto& g : *groups_read) group_names[g.id] = g.name;
  }

  for (const auto& v : *volumes) {
    json pool_name = nullptr;
    if (auto p = volume_pool_names.find(v.pool); p != volume_pool_names.end() && p->second) pool_name = *p->second;
    const auto m = mapping_by_volume.find(v.id);
    const bool mapped = m != mapping_by_volume.end();
    json group = nullptr;
    if (mapped)
      if (auto g = group_names.find(m->second->ig); g != group_names.end() && g->second) group = *g->second;
    // Keyed by volume id at the top level in both layouts, beside the guid or target keys. The
    // mapping iterator is followed only when `mapped` is true; otherwise protocol, lun_id,
    // target_qn and the group are null. initial_group_id carries the group's name, not its number.
    reply[std::to_string(v.id)] = {{"id", v.id},
                                   {"vdc", v.vdc},
                                   {"name", v.name},
                                   {"volname", v.volname},
                                   {"volsize", v.volsize},
                                   {"volblocksize", opt(v.volblocksize)},
                                   {"pool", display_to_json_number(v.pool)},
                                   {"pool_name", pool_name},
                                   {"size_gb", v.volsize / kGiB},
                                   {"block_size", opt(v.volblocksize)},
                                   {"mapped", mapped},
                                   {"protocol", mapped ? json("iscsi") : json(nullptr)},
                                   {"initial_group_id", group},
                                   {"lun_id", mapped ? json(m->second->lun_id) : json(nullptr)},
                                   {"target_qn", mapped ? json(m->second->target) : json(nullptr)}};
  }
  co_return reply;
}

const frame::RouteRow kVdcListVolumesRoute = frame::route<&vdc_list_volumes>("vdc-list-volumes", kLogTarget);

}  // namespace ndd::methods::vdc
