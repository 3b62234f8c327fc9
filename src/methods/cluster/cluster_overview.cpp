/*
 * Builds one JSON object keyed by node id, joining database rows on nodes and pools with per-host
 * CPU and memory sums from InfluxDB. The rows are read first and folded into `result`, while
 * `hosts` indexes the nodes by hostname, the key the two sources share. Each InfluxDB series is
 * then matched through `hosts` and becomes two percentage texts on its node; nodes left without
 * them get default texts at the end. A failed read of either source ends the method with an error
 * instead of a partial answer.
 */
#include "methods/cluster/cluster_overview.hpp"

#include <map>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/node/cluster_overview.hpp"
#include "db/influx/query.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/cluster.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::cluster {

using error::ClusterError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_overview";

// What the InfluxDB pass needs of a node: the two capacities to divide by, and the id that finds
// its member in the answer.
struct HostEntry {
  std::int64_t node_ram = 0;
  std::int32_t node_id = 0;
  std::int32_t node_cpu_cores = 0;
};

// A short row, or a null or text cell, counts as 0.0, so a gap in one column does not discard the
// other.
double number_at(const json& row, std::size_t index) {
  if (!row.is_array() || row.size() <= index || !row[index].is_number()) return 0.0;
  return row[index].get<double>();
}

std::string percent_text(double used, double capacity) {
  // Keeps the division defined, since unknown RAM or core counts are stored as 0. With a capacity,
  // 3.0 used of 8 gives "37.50", and nothing used gives "0.00".
  if (capacity <= 0) return "0.0";
  return fmt::format("{:.2f}", used / capacity * 100.0);
}

json pool_object(const db::entities::node::ClusterOverviewRow& row) {
  // The guid is dereferenced unchecked, so callers must have seen that it is set.
  return {{"guid", *row.guid},
          {"name", row.zpool.value_or("")},
          {"capacity_pct", row.capacity_pct.value_or(0)},
          {"provisioned_pct", row.provisioned_pct},
          {"consuming", row.consuming.value_or(false) ? 1 : 0}};
}

error::DispatcherError influx_error(const db::influx::InfluxQueryError& e) {
  using Kind = db::influx::InfluxQueryError::Kind;
  switch (e.kind) {
    case Kind::Status:
      return ClusterError::ClusterOverviewInfluxHttpError(e.message);
    case Kind::Parse:
      return ClusterError::ClusterOverviewInfluxUnknownError();
    case Kind::Request:
      // Falls to the return after the switch, which also covers a kind outside the enum.
      break;
  }
  return ClusterError::ClusterOverviewInfluxNoResponse();
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> cluster_overview(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "cluster-overview REQ by UID {}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto rows = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "cluster-overview DB error: {}", e.text());
        return ClusterError::ClusterOverviewDbError(e.text());
      },
      [](db::Tx& tx) { return db::entities::node::fetch_cluster_overview(tx); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));

  json result = json::object();
  std::unordered_map<std::string, HostEntry> hosts;
  for (const auto& row : *rows) {
    const std::string key = std::to_string(row.node_id);
    auto node = result.find(key);
    // The same node may come in several rows. Its own figures are taken from the first one, and
    // later rows can only add pools.
    if (node == result.end()) {
      node = result
                 .emplace(key, json{{"node_name", row.hostname ? json(*row.hostname) : json(nullptr)},
                                    {"node_ram", row.node_ram.value_or(0)},
                                    {"node_cpu_cores", row.node_cpu_cores.value_or(0)},
                                    {"ram", row.ram},
                                    {"cores", row.cores},
                                    {"ram_provisioned", row.ram_provisioned},
                                    {"ram_available", row.ram_available},
                                    {"pools", json::array()}})
                 .first;
    }
    // A node without a hostname cannot be matched to a series and keeps the default percentages.
    // For a repeated hostname the first entry stays.
    if (row.hostname)
      hosts.try_emplace(*row.hostname,
                        HostEntry{row.node_ram.value_or(0), row.node_id, row.node_cpu_cores.value_or(0)});
    // A row without a guid adds no pool, so a node with no other rows keeps an empty array.
    if (row.guid) (*node)["pools"].push_back(pool_object(row));
  }

  const auto pool = ctx.file_pool();
  if (!pool) co_return unexpected(ClusterError::ClusterOverviewInfluxNoResponse());
  auto answer = co_await db::influx::influx_query(ctx.config(), *pool, kClusterOverviewQuery);
  if (!answer) co_return unexpected(influx_error(answer.error()));

  const json* series = nullptr;
  // Missing or misshapen results leave `series` null. That is no error: the nodes simply get the
  // default percentages below.
  if (auto results = answer->find("results"); results != answer->end() && results->is_array() && !results->empty()) {
    const json& first = (*results)[0];
    if (first.is_object())
      if (auto s = first.find("series"); s != first.end() && s->is_array()) series = &*s;
  }
  if (series != nullptr) {
    for (const auto& one : *series) {
      if (!one.is_object()) continue;
      const auto tags = one.find("tags");
      if (tags == one.end() || !tags->is_object()) continue;
      const auto hostname = tags->find("hostname");
      if (hostname == tags->end() || !hostname->is_string()) continue;
      const auto host = hosts.find(hostname->get<std::string>());
      // A host unknown to the database rows is dropped, so InfluxDB cannot add nodes to the
      // answer.
      if (host == hosts.end()) continue;
      const auto values = one.find("values");
      if (values == one.end() || !values->is_array() || values->empty() || !(*values)[0].is_array()) continue;
      const json& row = (*values)[0];
      // Element 0 is the time column that InfluxDB puts first; cpu and mem follow in the order of
      // the query's SELECT.
      const double cpu = number_at(row, 1);
      const double mem = number_at(row, 2);
      NLOG_DEBUG(kLogTarget, "cluster-overview influx: hostname={} mem={} node_ram={} cpu={} node_cpu_cores={}",
                 host->first, mem, host->second.node_ram, cpu, host->second.node_cpu_cores);
      // The member already exists, because a host is indexed only after its node was put into
      // `result`.
      json& node = result[std::to_string(host->second.node_id)];
      node["utilization_cores_pct"] = percent_text(cpu, static_cast<double>(host->second.node_cpu_cores));
      node["utilization_ram_pct"] = percent_text(mem, static_cast<double>(host->second.node_ram));
    }
  }
  for (auto& [_, node] : result.items()) {
    if (!node.contains("utilization_cores_pct")) node["utilization_cores_pct"] = "0.0";
    if (!node.contains("utilization_ram_pct")) node["utilization_ram_pct"] = "0.0";
  }
  co_return result;
}

const frame::RouteRow kClusterOverviewRoute = frame::route<&cluster_overview>("cluster-overview", kLogTarget);

}  // namespace ndd::methods::cluster
