#include "db/entities/vm/completion.hpp"

#include <nivaro_observability/log.hpp>
#include <nlohmann/json.hpp>

#include "db/tx.hpp"
#include "core/integer.hpp"

namespace ndd::db::entities::vm {

constexpr std::string_view kSetCreateCompleted = "UPDATE vm.machine SET create_completed = true WHERE id = $1";

constexpr std::string_view kCompletionMapWrite =
    "INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES ($1, $2, 100, now(), now()) "
    "ON CONFLICT (vm_id) DO UPDATE SET status_id = $2, progress = 100, ts = now(), observed_at = now()";

// The history row names its columns and carries the status the map got.
constexpr std::string_view kCompletionHistoryAndImportArea =
    "WITH sh_insert AS ( INSERT INTO vm.status_history (ts, vm_id, status_id, progress) VALUES (now(), $1, $3, 100) ) "
    "DELETE FROM vm.import_area WHERE dataset = $2";

constexpr std::string_view kSqlstateForeignKeyViolation = "23503";
constexpr std::string_view kStatusMapVmFkey = "status_map_vm_id_fkey";

Result<void, DbError> update_vm_completion(Tx& tx, VmId vm_id, const std::optional<std::string>& dataset,
                                           std::optional<std::int32_t> status_id) {
  const std::int32_t status = status_id.value_or(kCompletionDefaultStatus);
  NLOG_DEBUG(kLogTarget, "Setting create_completed status for VM id={}", vm_id);
  if (auto r = tx.execute(kSetCreateCompleted, vm_id); !r) return unexpected(r.error());

  NLOG_DEBUG(kLogTarget, "Inserting status_map entry for VM id={}", vm_id);
  if (auto r = tx.execute(kCompletionMapWrite, vm_id, status); !r) {
    // No VM has this id: the map's foreign key refuses the row, which the caller expects.
    const bool vm_gone = r.error().sqlstate == kSqlstateForeignKeyViolation && r.error().constraint == kStatusMapVmFkey;
    if (!vm_gone) NLOG_DEBUG(kLogTarget, "DB error: {}", r.error());
    return unexpected(r.error());
  }

  if (dataset) {
    NLOG_DEBUG(kLogTarget, "Removing import area item {}", *dataset);
    if (auto r = tx.execute(kCompletionHistoryAndImportArea, vm_id, *dataset, status); !r) {
      return unexpected(r.error());
    }
  }
  NLOG_DEBUG(kLogTarget, "VM id={} marked as completed", vm_id);
  return {};
}

constexpr std::string_view kImportAreaOpen = R"sql(
            INSERT INTO vm.import_area
                (dataset, full_size, local_ip, peer_ip, start_ts)
            VALUES
                ($1, $2, COALESCE(NULLIF($3,''),'0.0.0.0')::inet, COALESCE(NULLIF($4,''),'0.0.0.0')::inet, now())
            ON CONFLICT (dataset) DO UPDATE
            SET duration=$5, transferred=$6, finish_ts=now(),
                pool_name=NULL, pool_guid=NULL, vm_item=NULL, finished=false,
                guid=NULL, disks=NULL, R_snapshot_name=NULL,
                R_snapshot_guid=NULL, GI_object=NULL
        )sql";

constexpr std::string_view kImportAreaComplete = R"sql(
            INSERT INTO vm.import_area
                (dataset, full_size, local_ip, peer_ip, start_ts, finish_ts,
                 duration, transferred, pool_name, pool_guid, vm_item, finished,
                 guid, disks, R_snapshot_name, R_snapshot_guid, GI_object)
            VALUES
                ($1, $2, COALESCE(NULLIF($3,''),'0.0.0.0')::inet,
                 COALESCE(NULLIF($4,''),'0.0.0.0')::inet, now(), now(),
                 $5, $6, $7, NULLIF($8,'')::numeric, $9::json, $10,
                 $11::numeric, $12::json, $13, NULLIF($14,'')::numeric, $15)
            ON CONFLICT (dataset) DO UPDATE
            SET duration=$5, transferred=$6, finish_ts=now(),
                pool_name=$7, pool_guid=NULLIF($8,'')::numeric, vm_item=$9::json, finished=$10,
                guid=$11::numeric, disks=$12::json, R_snapshot_name=$13,
                R_snapshot_guid=NULLIF($14,'')::numeric, GI_object=$15
        )sql";

namespace {

const nlohmann::json* member(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& data, const char* key) {
  const auto* v = member(data, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An integer within the signed 64-bit range; a float or a larger number is another type.
std::optional<std::int64_t> int_member(const nlohmann::json& data, const char* key) {
  const auto* v = member(data, key);
  if (!v) return std::nullopt;
  return core::json_integer<std::int64_t>(*v);
}

std::optional<std::string> dump_member(const nlohmann::json& data, const char* key) {
  const auto* v = member(data, key);
  if (!v) return std::nullopt;
  return v->dump();
}

}  // namespace

Result<void, DbError> update_import_area(Tx& tx, std::string_view event_kind, const nlohmann::json& data) {
  const std::string dataset = string_member(data, "dataset").value_or("");
  const std::int64_t full_size = int_member(data, "full_size").value_or(0);
  const std::string local_ip = string_member(data, "local_ip").value_or("");
  const std::string peer_ip = string_member(data, "peer_ip").value_or("");
  std::optional<std::int32_t> duration;
  if (auto d = int_member(data, "duration")) duration = static_cast<std::int32_t>(static_cast<std::uint32_t>(*d));
  const std::optional<std::int64_t> transferred = int_member(data, "transferred");

  Result<Rows, DbError> r;
  if (event_kind != "restore-done") {
    r = tx.execute(kImportAreaOpen, dataset, full_size, local_ip, peer_ip, duration, transferred);
  } else {
    const auto pool_name = string_member(data, "pool_name");
    const auto pool_guid = string_member(data, "pool_guid");
    const auto vm_item = dump_member(data, "vm");
    std::optional<std::string> guid = string_member(data, "guid");
    if (const auto* g = member(data, "guid"); !guid && g) {
      // ZFS GUIDs are unsigned 64-bit: a number above the signed range is written in decimal too.
      if (g->is_number_unsigned()) guid = std::to_string(g->get<std::uint64_t>());
      else if (g->is_number_integer()) guid = std::to_string(g->get<std::int64_t>());
    }
    const auto disks = dump_member(data, "disks");
    const auto snapshot = string_member(data, "snapshot");
    const auto snapshot_guid = string_member(data, "snapshot_guid");
    const bool gi_object = member(data, "GI_object") != nullptr;
    NLOG_DEBUG(kLogTarget, "Inserting GUID {}", guid.value_or(""));
    r = tx.execute(kImportAreaComplete, dataset, full_size, local_ip, peer_ip, duration, transferred, pool_name,
                   pool_guid, vm_item, true, guid, disks, snapshot, snapshot_guid, gi_object);
  }
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::vm
