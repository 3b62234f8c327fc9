// Node records (node.node) and the journal of the node-side agents' device events
// (node.devd_events). A node's existence is asked with find_node_by_id: ids are whatever the
// installation gave the nodes, not 1..N.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::node";

// node.node, key id; only the columns read as a record (ram and cpu_cores are read by the RAM
// check and the cluster totals with statements of their own).
inline constexpr ColumnDecl kNodeNodeColumns[] = {{"id"}, {"hostname"}, {"publicnet_inet"}};
inline constexpr std::string_view kNodeNodeKey[] = {"id"};
inline constexpr TableDecl kNodeNode{"node", "node", kNodeNodeColumns, kNodeNodeKey};

struct NodeNodeRow {
  std::int32_t id = 0;
  std::optional<std::string> hostname;
  IpNetwork publicnet_inet;

  static Result<NodeNodeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// node.devd_events, key id: one row per device event a node-side agent reported.
inline constexpr ColumnDecl kNodeDevdEventsColumns[] = {{"id"}, {"method"}, {"params"}, {"receive_ts"}};
inline constexpr std::string_view kNodeDevdEventsKey[] = {"id"};
inline constexpr TableDecl kNodeDevdEvents{"node", "devd_events", kNodeDevdEventsColumns, kNodeDevdEventsKey};

struct NodeDevdEventsRow {
  core::Uuid id;
  std::string method;
  std::optional<nlohmann::json> params;
  Timestamp receive_ts{};

  static Result<NodeDevdEventsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The node with that id, or nothing.
Result<std::optional<NodeNodeRow>, DbError> find_node_by_id(Tx& tx, std::int32_t id);

// The nodes whose host name is exactly `hostname` (the column is not unique), by id.
Result<std::vector<NodeNodeRow>, DbError> find_nodes_by_hostname(Tx& tx, std::string_view hostname);

// One core's load from a node's "cpu-utilization" report: the row of (node, core) inserted, or
// updated with the report's figures and last_seen now. The VALUES list follows the table's column
// order (node_id, core_id, numa_domain, utilization, last_seen).
Result<void, DbError> upsert_node_core(Tx& tx, std::int32_t node_id, std::int16_t core_id, std::int16_t numa_domain,
                                       std::int16_t utilization);

// The number of node rows. It says nothing about which ids exist: ask find_node_by_id.
Result<std::int64_t, DbError> count_nodes(Tx& tx);
// The nodes' public addresses (host part), for the guard that keeps them from being fetched from.
Result<std::vector<std::string>, DbError> fetch_node_public_addresses(Tx& tx);

// Journals one device event; the key of the inserted row. An id already journaled fails with
// the unique violation of devd_events_pkey and leaves the first row as it was.
Result<core::Uuid, DbError> insert_devd_event(Tx& tx, const core::Uuid& id, std::string_view method,
                                              const std::optional<nlohmann::json>& params, Timestamp receive_ts);

}  // namespace ndd::db::entities::node
