/*
 * Reads pools for lookups and for a detailed listing, records which node serves a pool, and writes
 * node reports given as JSON into the pool, capacity and dataset tables. A report is walked entry
 * by entry: lenient readers take numbers given as JSON numbers or as text, parse_decimal checks
 * the guid, and an entry without a usable guid is skipped, while a database error ends the run at
 * once. The writes go through the caller's transaction and nothing here commits, so keeping or
 * undoing a half-finished batch is up to the caller.
 */
#include "db/entities/storage/pool.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/storage/dataset.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "core/integer.hpp"

namespace ndd::db::entities::storage {

Result<StoragePoolRow, DbError> StoragePoolRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    StoragePoolRow r;
    r.guid = field<Decimal>(row, p, "guid");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.size = field<std::optional<std::int64_t>>(row, p, "size");
    r.current_node = field<std::optional<std::int32_t>>(row, p, "current_node");
    r.health = field<std::optional<std::string>>(row, p, "health");
    r.lif = field<std::optional<std::string>>(row, p, "lif");
    r.disks = field<std::int32_t>(row, p, "disks");
    r.redundancy = field<std::int32_t>(row, p, "redundancy");
    r.consuming = field<bool>(row, p, "consuming");
    r.scrubbing = field<std::optional<bool>>(row, p, "scrubbing");
    r.resilvering = field<std::optional<bool>>(row, p, "resilvering");
    r.nvmf_inet = field<std::optional<std::string>>(row, p, "nvmf_inet");
    return r;
  });
}

Result<StoragePoolCapacityRow, DbError> StoragePoolCapacityRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    StoragePoolCapacityRow r;
    r.guid = field<Decimal>(row, p, "guid");
    r.capacity_pct = field<std::int32_t>(row, p, "capacity_pct");
    r.ts = field<Timestamp>(row, p, "ts");
    r.used = field<std::optional<std::int64_t>>(row, p, "used");
    r.avail = field<std::optional<std::int64_t>>(row, p, "avail");
    return r;
  });
}

Result<PoolBriefRow, DbError> PoolBriefRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return PoolBriefRow{field<std::string>(row, p, "guid"), field<std::string>(row, p, "name"),
                        field<std::optional<std::string>>(row, p, "lif"),
                        field<std::optional<bool>>(row, p, "consuming"),
                        field<std::optional<std::int32_t>>(row, p, "current_node")};
  });
}

Result<PoolGuidNodeRow, DbError> PoolGuidNodeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return PoolGuidNodeRow{field<std::string>(row, p, "pool_guid"), field<std::int32_t>(row, p, "current_node")};
  });
}

Result<PoolDetailedRow, DbError> PoolDetailedRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    PoolDetailedRow r;
    r.guid = field<std::string>(row, p, "guid");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.size_raw = field<std::optional<std::int64_t>>(row, p, "size_raw");
    r.size = field<std::optional<std::int64_t>>(row, p, "size");
    r.used = field<std::optional<std::int64_t>>(row, p, "used");
    r.free = field<std::optional<std::int64_t>>(row, p, "free");
    r.capacity_pct = field<std::optional<std::int32_t>>(row, p, "capacity_pct");
    r.node_id = field<std::optional<std::int32_t>>(row, p, "node_id");
    r.health = field<std::optional<std::string>>(row, p, "health");
    r.lif = field<std::optional<std::string>>(row, p, "lif");
    r.provisioned = field<std::int64_t>(row, p, "provisioned");
    r.provisioned_pct = field<std::optional<std::int32_t>>(row, p, "provisioned_pct");
    r.consuming = field<std::optional<bool>>(row, p, "consuming");
    r.scrubbing = field<std::optional<bool>>(row, p, "scrubbing");
    r.resilvering = field<std::optional<bool>>(row, p, "resilvering");
    return r;
  });
}

// ---- Reads ------------------------------------------------------------------------------------

constexpr std::string_view kFetchPoolBrief =
    "SELECT p.guid::text AS guid, p.name, host(p.lif) AS lif, p.consuming, p.current_node FROM storage.pool p "
    "WHERE p.guid = $1";

Result<std::optional<PoolBriefRow>, DbError> fetch_pool_brief(Tx& tx, std::string_view guid) {
  return read_one<PoolBriefRow>(tx, kFetchPoolBrief, guid);
}

// The usable size multiplies before it divides (numeric, so size x disks cannot overflow) and
// truncates like integer division; a pool without disks has none, instead of failing the whole
// statement. The provisioned sum joins on the pool alone, whether or not a capacity sample exists.
constexpr std::string_view kFetchPoolsDetailedMap =
    "WITH pool_provisioned AS ("
    " SELECT pool, sum(volsize)::bigint AS provisioned FROM storage.dataset GROUP BY pool"
    "), pool_usable AS ("
    " SELECT guid, CASE WHEN disks > 0 THEN div(size::numeric * (disks - redundancy), disks)::bigint END AS usable"
    " FROM storage.pool"
    ") "
    "SELECT p.guid::text AS guid, p.name, p.size AS size_raw, u.usable AS size, pc.used,"
    " u.usable - pc.used AS free, pc.capacity_pct, p.current_node AS node_id, p.health, host(p.lif) AS lif,"
    " COALESCE(pp.provisioned, 0)::bigint AS provisioned,"
    " COALESCE(round(pp.provisioned::numeric * 100 / NULLIF(u.usable, 0))::integer, 0) AS provisioned_pct,"
    " p.consuming, p.scrubbing, p.resilvering "
    "FROM storage.pool p "
    "JOIN pool_usable u ON u.guid = p.guid "
    "LEFT OUTER JOIN storage.pool_capacity pc ON pc.guid = p.guid "
    "LEFT OUTER JOIN pool_provisioned pp ON pp.pool = p.guid";

// With size 1000, 3 disks and redundancy 1, usable is 1000 * 2 / 3 = 666; with 200 used, free is
// 466, and 999 provisioned bytes give 150 percent, so volumes may add up to more than the pool
// holds. A pool without disks has NULL size and free but 0 as provisioned_pct, and one without a
// capacity sample has NULL used, free and capacity_pct. The rows come in no promised order.
Result<std::vector<PoolDetailedRow>, DbError> fetch_pools_detailed_map(Tx& tx) {
  return read_all<PoolDetailedRow>(tx, kFetchPoolsDetailedMap);
}

namespace {
std::string select_pool_where(std::string_view column) {
  // The column name becomes part of the SQL text, so each column needs its own statement, kept in
  // the calling function's static.
  const Where where[] = {{column}};
  return build_select(kStoragePool, where, {}, true);
}
std::string set_pool_flag(std::string_view column) {
  // The flag is assigned and the guid is the condition, so callers bind the flag first although
  // their own parameters start with the guid.
  const Assign set[] = {{column}};
  const Where where[] = {{"guid"}};
  return build_update(kStoragePool, set, where);
}
}  // namespace

Result<std::optional<StoragePoolRow>, DbError> find_pool_by_guid(Tx& tx, std::string_view guid) {
  static const std::string kFindPoolByGuid = select_pool_where("guid");
  return read_one<StoragePoolRow>(tx, kFindPoolByGuid, guid);
}

Result<std::optional<StoragePoolRow>, DbError> find_pool_by_name(Tx& tx, std::string_view name) {
  static const std::string kFindPoolByName = select_pool_where("name");
  return read_one<StoragePoolRow>(tx, kFindPoolByName, name);
}

Result<std::optional<StoragePoolRow>, DbError> find_pool_served_by(Tx& tx, std::string_view name,
                                                                   std::int32_t node_id) {
  static const std::string kFindPoolServedBy = [] {
    // Nothing found means either that no pool has this name or that another node, or none, serves
    // it.
    const Where where[] = {{"name"}, {"current_node"}};
    return build_select(kStoragePool, where, {}, true);
  }();
  return read_one<StoragePoolRow>(tx, kFindPoolServedBy, name, node_id);
}

Result<std::vector<StoragePoolRow>, DbError> list_pools(Tx& tx) {
  static const std::string kListPools = [] {
    const OrderBy order[] = {{"guid"}};
    return build_select(kStoragePool, {}, order);
  }();
  return read_all<StoragePoolRow>(tx, kListPools);
}

Result<std::uint64_t, DbError> set_pool_scrubbing(Tx& tx, std::string_view guid, bool scrubbing) {
  static const std::string kSetPoolScrubbing = set_pool_flag("scrubbing");
  return rows_affected(tx, kSetPoolScrubbing, scrubbing, guid);
}

Result<std::uint64_t, DbError> set_pool_resilvering(Tx& tx, std::string_view guid, bool resilvering) {
  static const std::string kSetPoolResilvering = set_pool_flag("resilvering");
  return rows_affected(tx, kSetPoolResilvering, resilvering, guid);
}

// Pools that no node serves are left out, so PoolGuidNodeRow can hold the node as a plain integer,
// and a guid absent from the map means no serving node or no such pool.
constexpr std::string_view kFetchPoolCurrentNodes =
    "SELECT guid::text AS pool_guid, current_node FROM storage.pool WHERE current_node IS NOT NULL";

Result<std::map<std::string, std::int32_t>, DbError> fetch_pool_current_nodes(Tx& tx) {
  auto rows = read_all<PoolGuidNodeRow>(tx, kFetchPoolCurrentNodes);
  if (!rows) return unexpected(std::move(rows.error()));
  std::map<std::string, std::int32_t> out;
  for (auto& r : *rows) out[std::move(r.pool_guid)] = r.current_node;
  return out;
}

// ---- Serving node -----------------------------------------------------------------------------

Result<std::uint64_t, DbError> set_pool_current_node(Tx& tx, std::string_view pool_name, std::int32_t node_id) {
  // The second node parameter serves the extra condition, numbered after the name.
  static const std::string kSetPoolCurrentNode = [] {
    const Assign set[] = {{"current_node"}};
    // IS DISTINCT FROM also matches a pool whose current_node is NULL, which a plain unequal
    // comparison would miss. A pool already on that node is not written, so 0 rows means either no
    // pool of that name or no change.
    const Where where[] = {{"name"}, {"current_node", Where::Op::IsDistinctFrom}};
    return build_update(kStoragePool, set, where);
  }();
  return rows_affected(tx, kSetPoolCurrentNode, node_id, pool_name, node_id);
}

// The guid is compared as text because $1 may be a name, which would not convert to a number. A
// guid must therefore be spelled as the database prints it: an added plus sign or leading zero
// does not match. Here the parameters are numbered by hand, so $2 serves both the assignment and
// the condition and node_id is bound once.
constexpr std::string_view kSetPoolCurrentNodeByNameOrGuid =
    "UPDATE storage.pool SET current_node = $2 WHERE (name = $1 OR guid::text = $1) "
    "AND current_node IS DISTINCT FROM $2";

Result<std::uint64_t, DbError> set_pool_current_node_by_name_or_guid(Tx& tx, std::string_view pool,
                                                                     std::int32_t node_id) {
  return rows_affected(tx, kSetPoolCurrentNodeByNameOrGuid, pool, node_id);
}

// ---- Payload readers --------------------------------------------------------------------------

namespace {

// The pointer leads into the given object and is valid no longer than it. A key whose value is
// JSON null is found and gives a pointer; only a missing key or a non-object gives nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string json_text(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::int64_t> json_lenient_i64(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v) return std::nullopt;
  // Numbers may arrive as text; get_ref reads the string in place, without a copy.
  if (v->is_string()) {
    return core::parse_int_or_none<std::int64_t>(v->get_ref<const std::string&>());
  }
  return core::json_integer<std::int64_t>(*v);
}

std::string json_guid_text(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  // The unsigned test must come first, since is_number_integer is true for unsigned values too. A
  // guid above the int64 range, such as 9223372036854775808, would otherwise be read as a negative
  // number.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  // Other kinds, floating-point numbers included, give empty text, which parse_decimal then
  // refuses.
  return {};
}

// Accepts an optional sign, at least one digit and, after a point, at least one more. The text
// -12.5 passes with 2 digits and 1 fraction digit; .5, 5. and a lone sign fail the count check,
// and 1e5 fails at e, position 1. Only the form is checked, not the length, and the text goes to
// Decimal unchanged, sign included.
Result<Decimal, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse a decimal from empty text"));
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') ++i;
  std::size_t digits = 0, fraction = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      (point ? fraction : digits) += 1;
    } else if (c == '.' && !point) {
      // A second point falls through to the error branch, since the flag is then already set.
      point = true;
    } else {
      return unexpected(fmt::format("invalid character '{}' at position {}", c, i));
    }
  }
  if (digits == 0 || (point && fraction == 0)) return unexpected(std::string("invalid decimal text"));
  return Decimal(text);
}

// ---- Capacity batch ---------------------------------------------------------------------------

Result<std::uint64_t, DbError> update_pool_capacity_batch(Tx& tx, std::int32_t node_id,
                                                          const nlohmann::json& payload) {
  static const std::string kUpdateCapacity = [] {
    // ts is marked true and gets no bound value: the call below passes only capacity, avail, used
    // and the guid.
    const Assign set[] = {{"capacity_pct"}, {"avail"}, {"used"}, {"ts", true}};
    const Where where[] = {{"guid"}};
    return build_update(kStoragePoolCapacity, set, where);
  }();
  static const std::string kUpdatePoolNodeHealth = [] {
    const Assign set[] = {{"current_node"}, {"health"}};
    const Where where[] = {{"guid"}};
    return build_update(kStoragePool, set, where);
  }();

  // A payload that is not an object counts as an empty report, not as an error.
  if (!payload.is_object()) return 0;
  std::uint64_t processed = 0;
  for (const auto& [key, value] : payload.items()) {
    if (!value.is_object()) continue;
    auto guid = parse_decimal(key);
    // Keys are pool guids; a bad one is logged and skipped so that the other pools in the report
    // are still updated.
    if (!guid) {
      NLOG_WARN(kLogTarget, "update_pool_capacity_batch: invalid guid '{}': {}", key, guid.error());
      continue;
    }
    // A missing capacity becomes 0, as capacity_pct is a plain integer in StoragePoolCapacityRow,
    // while a missing avail or used stays nothing, as those two are optional there.
    const auto capacity = json_lenient_i64(value, "capacity").value_or(0);
    const auto avail = json_lenient_i64(value, "avail");
    const auto used = json_lenient_i64(value, "used");
    const auto health = json_text(value, "health");

    auto cap = rows_affected(tx, kUpdateCapacity, static_cast<std::int32_t>(capacity), avail, used, *guid);
    if (!cap) return unexpected(std::move(cap.error()));
    NLOG_DEBUG(kLogTarget, "nodeID: {}; pool={}; health={}", node_id, key, health);
    // The node reporting a pool's capacity is the node serving it.
    auto pool = rows_affected(tx, kUpdatePoolNodeHealth, node_id, health, *guid);
    if (!pool) return unexpected(std::move(pool.error()));
    // Counts handled entries, not changed rows: a guid with no matching row still adds 1.
    ++processed;
  }
  if (processed == 0) NLOG_DEBUG(kLogTarget, "No pools has been processed from nodeID {}", node_id);
  return processed;
}

// ---- Snapshot sizes ---------------------------------------------------------------------------

Result<void, DbError> update_vm_snapshot_sizes(Tx& tx, std::int32_t node_id, const nlohmann::json& payload) {
  static const std::string kUpdateSnapshotSize = [] {
    // A snapshot is a dataset row too, and its size goes into volsize.
    const Assign set[] = {{"volsize"}};
    const Where where[] = {{"guid"}};
    return build_update(kStorageDataset, set, where);
  }();
  static const std::string kUpdateDatasetSpace = [] {
    const Assign set[] = {{"usedbydataset"}, {"usedbychildren"}, {"usedbysnapshots"}};
    const Where where[] = {{"guid"}};
    return build_update(kStorageDataset, set, where);
  }();

  if (!payload.is_object()) return {};
  NLOG_DEBUG(kLogTarget, "Starting to process");
  std::uint64_t datasets = 0;
  std::uint64_t snapshots = 0;
  // The key of an entry is not used. Its value may hold two independent parts: snap, with one
  // entry per snapshot giving size and guid, and top, with a guid and the space figures for that
  // dataset row. Either may be missing.
  for (const auto& [key, value] : payload.items()) {
    if (!value.is_object()) continue;
    if (const auto* snap = member(value, "snap"); snap && snap->is_object()) {
      ++datasets;
      for (const auto& [snap_name, entry] : snap->items()) {
        const auto size = json_lenient_i64(entry, "size").value_or(0);
        const auto guid_text = json_guid_text(entry, "guid");
        NLOG_DEBUG(kLogTarget, "nodeId: {}; snap {}: {} ({})", node_id, snap_name, size, guid_text);
        auto guid = parse_decimal(guid_text);
        // A snapshot entry that is not an object ends up here with an empty guid and is skipped
        // without a warning.
        if (!guid) continue;
        auto r = rows_affected(tx, kUpdateSnapshotSize, size, *guid);
        if (!r) return unexpected(std::move(r.error()));
        ++snapshots;
      }
    }
    if (const auto* top = member(value, "top"); top && top->is_object()) {
      auto guid = parse_decimal(json_guid_text(*top, "guid"));
      if (guid) {
        // A figure missing from the report is passed as nothing, not as 0.
        auto r = rows_affected(tx, kUpdateDatasetSpace, json_lenient_i64(*top, "dataset"),
                               json_lenient_i64(*top, "children"), json_lenient_i64(*top, "snapshots"), *guid);
        if (!r) return unexpected(std::move(r.error()));
      }
    }
  }
  // The dataset count covers only entries with a snap object, so one with just top is updated but
  // not counted.
  NLOG_DEBUG(kLogTarget, "nodeID: {}; {} snapshots of {} datasets has been processed", node_id, snapshots,
             datasets);
  return {};
}

}  // namespace ndd::db::entities::storage
