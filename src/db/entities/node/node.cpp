/*
 * Reads and writes node rows, per-core load and the device event journal through the transaction
 * handle the caller passes in. Record reads run a statement and hand each row to the decode of its
 * row type, while the aggregate and key results use small row types private to this code.
 * Statements built from the table declarations are made once and kept; the others are fixed text.
 * Nothing here commits, and every database error goes back to the caller as it came.
 */
#include "db/entities/node/node.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::node {

// The braces fill the members by position, so the fields must stay in the order the struct
// declares them. A null hostname is kept as an empty optional.
Result<NodeNodeRow, DbError> NodeNodeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NodeNodeRow{field<std::int32_t>(row, p, "id"), field<std::optional<std::string>>(row, p, "hostname"),
                       field<IpNetwork>(row, p, "publicnet_inet")};
  });
}

Result<NodeDevdEventsRow, DbError> NodeDevdEventsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NodeDevdEventsRow{field<core::Uuid>(row, p, "id"), field<std::string>(row, p, "method"),
                             field<std::optional<nlohmann::json>>(row, p, "params"),
                             field<Timestamp>(row, p, "receive_ts")};
  });
}

Result<std::optional<NodeNodeRow>, DbError> find_node_by_id(Tx& tx, std::int32_t id) {
  // Built on the first call and reused by later ones; the initialisation of a function-local
  // static is thread-safe.
  static const std::string kFindNodeById = [] {
    const Where where[] = {{"id"}};
    return build_select(kNodeNode, where, {}, true);
  }();
  return read_one<NodeNodeRow>(tx, kFindNodeById, id);
}

Result<std::vector<NodeNodeRow>, DbError> find_nodes_by_hostname(Tx& tx, std::string_view hostname) {
  static const std::string kFindNodesByHostname = [] {
    const Where where[] = {{"hostname"}};
    // Host names can repeat, so ordering by id keeps the result the same from call to call.
    const OrderBy order[] = {{"id"}};
    return build_select(kNodeNode, where, order);
  }();
  return read_all<NodeNodeRow>(tx, kFindNodesByHostname, hostname);
}

// The four values are bound twice, as $1 to $4 for the insert and $5 to $8 for the update. Without
// a column list, the insert depends on the order of the table's columns.
constexpr std::string_view kUpsertNodeCore =
    "INSERT INTO node.node_cores VALUES ($1, $2, $3, $4, now()) ON CONFLICT (node_id, core_id) DO UPDATE SET "
    "node_id = $5, core_id = $6, numa_domain = $7, utilization = $8, last_seen = now()";

Result<void, DbError> upsert_node_core(Tx& tx, std::int32_t node_id, std::int16_t core_id, std::int16_t numa_domain,
                                       std::int16_t utilization) {
  // The count of affected rows is dropped: inserted and updated look the same to the caller.
  auto r = tx.execute(kUpsertNodeCore, node_id, core_id, numa_domain, utilization, node_id, core_id, numa_domain,
                   utilization);
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

namespace {
// The alias "cnt" in the count statement must match the name read here.
struct CountRow {
  std::int64_t cnt = 0;
  static Result<CountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return CountRow{field<std::int64_t>(row, p, "cnt")}; });
  }
};

// Holds just the key column that the journal insert returns.
struct DevdEventKeyRow {
  core::Uuid id;
  static Result<DevdEventKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return DevdEventKeyRow{field<core::Uuid>(row, p, "id")}; });
  }
};
}  // namespace

constexpr std::string_view kCountNodes = "SELECT count(*) AS cnt FROM node.node";

Result<std::int64_t, DbError> count_nodes(Tx& tx) {
  auto row = read_one<CountRow>(tx, kCountNodes);
  if (!row) return unexpected(std::move(row.error()));
  // No row at all reads as 0, although count(*) without grouping gives one row even for an empty
  // table.
  return *row ? (*row)->cnt : 0;
}

namespace {
struct AddressRow {
  std::string address;
  static Result<AddressRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return AddressRow{field<std::string>(row, p, "address")}; });
  }
};
}  // namespace

constexpr std::string_view kFetchNodePublicAddresses =
    "SELECT host(publicnet_inet) AS address FROM node.node WHERE publicnet_inet IS NOT NULL ORDER BY id";

Result<std::vector<std::string>, DbError> fetch_node_public_addresses(Tx& tx) {
  auto rows = read_all<AddressRow>(tx, kFetchNodePublicAddresses);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  // Moves each text out of its row; the rows are discarded afterwards.
  for (auto& row : *rows) out.push_back(std::move(row.address));
  return out;
}

Result<core::Uuid, DbError> insert_devd_event(Tx& tx, const core::Uuid& id, std::string_view method,
                                              const std::optional<nlohmann::json>& params, Timestamp receive_ts) {
  static const std::string kInsertDevdEvent = [] {
    // The parameters below are bound in this order, so a column added or moved here needs the same
    // change there.
    constexpr std::string_view cols[] = {"id", "method", "params", "receive_ts"};
    return build_insert(kNodeDevdEvents, cols, 1, {}, Returning::Key);
  }();
  // The time is bound as formatted timestamptz text, and the returned key is what the caller gets.
  auto key = insert_one_record<DevdEventKeyRow>(
      tx, kInsertDevdEvent, {Param(id), Param(method), Param(params), Param(format_timestamptz(receive_ts))});
  if (!key) return unexpected(std::move(key.error()));
  return key->id;
}

}  // namespace ndd::db::entities::node
