/*
 * Assembles a tenant's storage summary from two sources. One transaction collects the vDC's space
 * quota, its root dataset, the iSCSI target state and the completed volumes into a Read. After it
 * ends, the used space of those volumes is queried separately and matched to them by index. A
 * missing vDC or a failed read ends the call with an error, while missing usage figures merely
 * become null in the answer.
 */
#include "methods/vdc/vdc_storage_get.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/volume_used_space.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_storage_get";
// Bytes in one GiB; a volsize of 10737418240 is reported as an allocated_gb of 10.
constexpr std::int64_t kGiB = 1073741824;

// All that the answer needs from the database, so that no transaction is held while volume usage
// is queried.
struct Read {
  std::optional<std::int32_t> quota_space_gb;
  RootDataset root;
  std::string storage_name;
  json iscsi;
  std::vector<target::SanVolumeRow> volumes;
};

}  // namespace

// Builds its text with ValidationReport, the same form of report that vdc-storage-enable gives for
// a range failure.
std::optional<std::string> VdcStorageGetParams::validate() const {
  if (vdc >= 0) return std::nullopt;
  ValidationReport report;
  report.add("vdc", "range", {{"min", 0}, {"value", vdc}});
  return report.text();
}

boost::asio::awaitable<frame::MethodResult> vdc_storage_get(frame::RouteContext& ctx,
                                                                 VdcStorageGetParams params) {
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (auto scoped = require_vdc_scope(ctx, params.vdc); !scoped) co_return unexpected(std::move(scoped.error()));
  NLOG_DEBUG(kLogTarget, "vdc-storage-get: uid={} params={}", ctx.caller.uid, json{{"vdc", params.vdc}}.dump());
  const std::int32_t vdc = params.vdc;

  auto read = co_await frame::method_tx(
      ctx.db, storage_area(ctx), ctx.method(),
      [&](db::Tx& tx) -> Result<Read, frame::TxFailure> {
        auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
        auto root = resolve_root_dataset(tx, vdc, ctx.method());
        if (!root) return unexpected(std::move(root.error()));
        auto storage_name = storage_name_of(root->name);
        // A root dataset name that yields no storage name is bad stored data, not a bad request,
        // so it is answered as a database error.
        if (!storage_name)
          return unexpected(target_db(fmt::format("{}: malformed root dataset name: {}", ctx.method(), root->name)));
        // Positional initialisation: the values must follow the order of Read's first three
        // members.
        Read out{(*row)->quota_space_gb, std::move(*root), std::move(*storage_name)};
        // The answer for a vDC without a target. The keys are present in either case;
        // initiator_group and portal_group stay null even when a target exists.
        out.iscsi = {{"auth_group", nullptr}, {"configured", false}, {"initiator_group", nullptr},
                     {"luns", 0},             {"portal_group", nullptr}, {"target_iqn", nullptr}};
        auto assignment = target::find_target_assignment_by_vdc(tx, vdc);
        if (!assignment) return unexpected(std::move(assignment.error()));
        // No assignment is a normal state and leaves `configured` false with zero LUNs.
        if (*assignment) {
          const std::string& qn = (*assignment)->target;
          // The LUNs that exist: the target's mappings.
          auto luns = target::count_lun_mappings_of_target(tx, qn);
          if (!luns) return unexpected(std::move(luns.error()));
          out.iscsi["configured"] = true;
          out.iscsi["target_iqn"] = qn;
          out.iscsi["luns"] = *luns;
          auto tgt = target::find_target_by_qn(tx, qn);
          if (!tgt) return unexpected(std::move(tgt.error()));
          // `configured` depends on the assignment alone: if the target row is missing or names no
          // auth group, auth_group just stays null.
          if (*tgt && (*tgt)->auth_group) {
            const std::int32_t ag = *(*tgt)->auth_group;
            auto group = target::find_confirmed_auth_group(tx, ag);
            if (!group) return unexpected(std::move(group.error()));
            auto counts = target::count_auth_secrets_by_group(tx, {ag});
            if (!counts) return unexpected(std::move(counts.error()));
            // Only a confirmed group is shown; without one, auth_group remains null although the
            // target refers to an id.
            if (*group) {
              // A group absent from the counts has no secrets, so it shows 0 users.
              const auto c = counts->find(ag);
              out.iscsi["auth_group"] = {{"id", (*group)->id},
                                         {"name", (*group)->name ? json(*(*group)->name) : json(nullptr)},
                                         {"users_count", c == counts->end() ? 0 : c->second}};
            }
          }
        }
        auto volumes = target::list_completed_volumes_of_vdc(tx, vdc);
        if (!volumes) return unexpected(std::move(volumes.error()));
        out.volumes = std::move(*volumes);
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!read) co_return unexpected(std::move(read.error()));

  json capacity = json::array();
  // Without volumes no usage query is made, and volumes_capacity is an empty array.
  if (!read->volumes.empty()) {
    std::vector<us::VolumeSpaceQuery> queries;
    // Queries are pushed in the order of read->volumes, which is what lets the results be matched
    // by index below.
    for (const auto& v : read->volumes) queries.push_back({read->root.pool_name, v.volname, vdc});
    const auto used = co_await us::query_volumes_used_gib(ctx, std::move(queries));
    std::size_t reported = 0;
    for (std::size_t i = 0; i < read->volumes.size(); ++i) {
      const auto& v = read->volumes[i];
      // A result list shorter than the volume list is tolerated: with 3 volumes and 2 results, the
      // third gets a null used_gb. Its allocated_gb is still reported, as that comes from the
      // database.
      const std::optional<double> u = i < used.size() ? used[i] : std::nullopt;
      if (u) ++reported;
      capacity.push_back({{"allocated_gb", v.volsize / kGiB}, {"name", v.name}, {"used_gb", u ? json(*u) : json(nullptr)}});
    }
    // Missing figures are logged but don't fail the call; 3 volumes with 2 figures log "2 of 3".
    if (reported < read->volumes.size())
      NLOG_WARN(kLogTarget, "STORAGE_CAPACITY_BUDGET: vdc={} budget_secs={} — {} of {} volume(s) reported with used_gb", vdc,
                15, reported, read->volumes.size());
  }
  // A null capacity_gb means the vDC has no space quota set, which differs from a quota of 0.
  co_return json{{"capacity_gb", read->quota_space_gb ? json(*read->quota_space_gb) : json(nullptr)},
                 {"iscsi", std::move(read->iscsi)},
                 {"name", read->storage_name},
                 {"pool_guid", display_to_json_number(read->root.pool_guid)},
                 {"pool_name", read->root.pool_name},
                 {"protocol", json::array({"iscsi"})},
                 {"root_dataset", read->root.name},
                 {"root_dataset_guid", display_to_json_number(read->root.guid)},
                 {"teardown_state", read->root.teardown_state ? json(*read->root.teardown_state) : json(nullptr)},
                 {"vdc", vdc},
                 {"volumes_capacity", std::move(capacity)}};
}

const frame::RouteRow kVdcStorageGetRoute = frame::route<&vdc_storage_get>("vdc-storage-get", kLogTarget);

}  // namespace ndd::methods::vdc
