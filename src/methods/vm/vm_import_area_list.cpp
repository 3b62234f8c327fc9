/*
 * Lists the import area's datasets as a JSON object keyed by dataset name. It first loads the ids
 * of existing VMs and vDCs and the known pools, then reads the rows the caller may see. For a
 * finished transfer it parses the stored VM description and compares its ids with those sets, to
 * tell whether the original VM, vDC and pool still exist. Descriptions are untyped JSON, so the
 * helpers accept any shape and yield nothing, or null, where a member does not fit.
 */
#include "methods/vm/vm_import_area_list.hpp"

#include <map>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/json_bounded.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/import_area.hpp"
#include "db/entities/vm/metrics.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_import_area_list";
namespace vmdb = db::entities::vm;
using nlohmann::json;

// Keeps an unknown figure apart from a real zero in the reply.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The description's member as an id: a JSON integer in the signed 64-bit range, narrowed.
std::optional<std::int32_t> id_member(const json& item, const char* key) {
  // A description can be valid JSON without being an object, such as an array or a number; it then
  // has no members to look up.
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  // is_number_integer() also holds for unsigned values, hence the extra bound: 42 gives 42,
  // 9223372036854775808 gives none, and so does 42.0, which is a floating-point number.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
    return static_cast<std::int32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Gives text because the known pools are keyed by text; a numeric pool 12 becomes "12" and can
// still match.
std::optional<std::string> pool_member(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("pool");
  if (it == item.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Copies a fixed set of members, so the reply has the same keys for every description: a missing
// one is null, and members not named here are left out.
json vm_object(const json& item) {
  static constexpr const char* kKeys[] = {"cpus",        "created", "modified", "description", "hw_version",
                                          "id",          "incarnation", "name", "vdc",         "ram",
                                          "vcpu_class",  "os_name", "os_type",  "GI_object"};
  json vm = json::object();
  for (const char* key : kKeys) {
    json value = nullptr;
    if (item.is_object())
      if (auto it = item.find(key); it != item.end()) value = *it;
    vm[key] = std::move(value);
  }
  // Handled apart from the other keys because only a string is let through; a number or object
  // here is shown as null.
  json profile = nullptr;
  if (item.is_object())
    if (auto it = item.find("os_profile"); it != item.end() && it->is_string()) profile = *it;
  vm["os_profile"] = std::move(profile);
  return vm;
}

// One snapshot taken before the list and used for every row, so the lookups in the loop need no
// further queries.
struct Known {
  std::unordered_set<std::int32_t> vms;
  std::unordered_set<std::int32_t> vdcs;
  std::map<std::string, std::int32_t> pools;
};

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_import_area_list(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "vm-import-area-list: uid={}", ctx.caller.uid);
  const auto db_error = frame::text_as<&error::VmError::ImportAreaListDbError>;
  // The three sets are read in this order on one connection: the first failure ends the method
  // before the list is read.
  auto known = co_await frame::method_tx(
      ctx.db, db_error,
      [](db::Tx& tx) -> Result<Known, db::DbError> {
        Known k;
        auto vms = vmdb::fetch_all_vm_ids(tx);
        if (!vms) return unexpected(vms.error());
        auto vdcs = db::entities::vdc::fetch_vdc_ids(tx);
        if (!vdcs) return unexpected(vdcs.error());
        auto pools = db::entities::storage::fetch_pool_current_nodes(tx);
        if (!pools) return unexpected(pools.error());
        return Known{std::move(*vms), std::move(*vdcs), std::move(*pools)};
      },
      frame::TxMode::Connection);
  if (!known) co_return unexpected(std::move(known.error()));

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // Unlike the sets above, this read is scoped by user, unless the grants are global.
  auto rows = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_import_area_list(tx, uid, unrestricted); },
      frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));

  json result = json::object();
  for (const auto& r : *rows) {
    // An unset flag counts as unfinished.
    const bool finished = r.finished.value_or(false);
    // Not every absent figure is null: a missing duration is sent as 0, while sizes and times stay
    // null. The finish time goes out as update_ts.
    json item{{"dataset", r.dataset},
              {"duration", r.duration.value_or(0)},
              {"full_size", or_null(r.full_size)},
              {"transferred", or_null(r.transferred)},
              {"local_ip", r.local_ip},
              {"peer_ip", r.peer_ip},
              {"start_ts", or_null(r.start_ts)},
              {"update_ts", or_null(r.finish_ts)},
              {"finished", finished ? 1 : 0}};
    // An unfinished transfer lacks the pool and VM keys altogether, where a finished one with an
    // unknown pool has them as null.
    if (finished) {
      item["pool_name"] = or_null(r.pool_name);
      item["pool_guid"] = or_null(r.pool_guid);
      if (r.vm_item) {
        // The storage agent's text: one nested deeper than a reply may be is shown as none.
        auto parsed = core::parse_json_bounded(*r.vm_item);
        // Text that does not parse drops only the vm and original_* keys; the dataset itself is
        // still listed.
        if (parsed) {
          const json& description = *parsed;
          const auto pool = pool_member(description);
          const auto vm_id = id_member(description, "id");
          const auto vdc = id_member(description, "vdc");
          item["vm"] = vm_object(description);
          // A member that is missing or of the wrong kind counts as not existing: with no usable
          // pool the test stops before the lookup and gives 0.
          item["original_pool_exists"] = pool && known->pools.contains(*pool) ? 1 : 0;
          item["original_vm_exists"] = vm_id && known->vms.contains(*vm_id) ? 1 : 0;
          item["original_vdc_exists"] = vdc && known->vdcs.contains(*vdc) ? 1 : 0;
        }
      }
    }
    // Keyed by dataset, so a later row with the same name would replace an earlier one, and the
    // object's key order replaces the order of the rows.
    result[r.dataset] = std::move(item);
  }
  // With no visible rows this is an empty object, not null.
  co_return result;
}

// The parameter type is named here because the handler takes only the context, so it cannot be
// deduced from its signature.
const frame::RouteRow kVmImportAreaListRoute =
    frame::route<&vm_import_area_list, VmImportAreaListParams>("vm-import-area-list", kLogTarget);

}  // namespace ndd::methods::vm
