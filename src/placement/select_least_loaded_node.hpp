// Least-loaded node selection: ranks the enabled, online nodes by their load once the VM is added
// (weighted vCPU and RAM shares), with a bonus for the node serving the VM's pool and a random
// pick among the near-equal best. Nothing is written; no node is refused for being full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/entities/node/placement.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vm.hpp"
#include "placement/settings.hpp"

namespace ndd::config {
struct Config;
}
namespace ndd::db {
class PgPool;
}
namespace ndd::zmq {
struct NodeStatus;
}

namespace ndd::placement {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::placement::select_least_loaded_node";

using db::entities::node::NodeLoadRow;

// Node id -> (vCPUs, RAM bytes) promised to VMs placed a moment ago that the loads do not show yet.
using Reservations = std::unordered_map<std::int32_t, std::pair<std::int64_t, std::int64_t>>;

struct ScoredCandidate {
  double score = 0;
  double effective_score = 0;  // the score less the affinity bonus on the pool's node
  std::int32_t node_id = 0;

  friend bool operator==(const ScoredCandidate&, const ScoredCandidate&) = default;
};

// A process-wide table of node loads kept for two seconds after they were stored. Safe for
// concurrent use; two misses at once both store, the later wins.
class NodeLoadCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kTimeToLive{2};

  std::optional<std::vector<NodeLoadRow>> get(const std::string& key) const;
  void put(const std::string& key, std::vector<NodeLoadRow> rows);
  // Tests: forget every entry, and drive expiry by a clock of their own (nullptr: steady_clock).
  void clear();
  void set_clock(Clock clock);

 private:
  struct Entry {
    std::vector<NodeLoadRow> rows;
    std::chrono::steady_clock::time_point stored;
  };
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
};

NodeLoadCache& node_load_cache();

// The ids of the entries that are enabled and exactly "ONLINE", in list order.
std::vector<std::int32_t> collect_online_node_ids(const std::vector<zmq::NodeStatus>& nodes);

// The node loads under the cache key "alloc": a hit runs no query; a miss queries and stores a
// copy. Errors: DatabaseError with the database's text, and nothing is stored.
boost::asio::awaitable<Result<std::vector<NodeLoadRow>, error::DispatcherError>> load_node_loads(db::PgPool& db);

// Scores every candidate that has a load row with positive cores and RAM, best (lowest effective
// score) first; equal scores keep the candidates' order. StartNoNodesAvailable when there is no
// candidate, no load row at all, or nothing could be scored.
Result<std::vector<ScoredCandidate>, error::VmError> score_candidate_nodes(
    const std::vector<std::int32_t>& candidate_ids, const std::unordered_map<std::int32_t, NodeLoadRow>& loads,
    std::int32_t requested_vcpus, std::int64_t requested_ram, std::optional<std::int32_t> pool_node,
    const Reservations& reservations, const ManagementPlacementSettingsRow& settings);

// The ranking of the nodes of a node status list: every node that could be scored, best first,
// with one of the near-equal best drawn to the front. StartNoNodesAvailable (reading nothing)
// when no node is enabled and online.
boost::asio::awaitable<Result<std::vector<std::int32_t>, error::DispatcherError>> rank_listed_nodes(
    db::PgPool& db, const std::vector<zmq::NodeStatus>& nodes, const std::string& request_id,
    std::optional<std::int32_t> pool_node, std::int32_t requested_vcpus, std::int64_t requested_ram,
    const Reservations& reservations);

// The same for the node list the cluster management service gives now; its error unchanged.
boost::asio::awaitable<Result<std::vector<std::int32_t>, error::DispatcherError>> rank_nodes_for_placement(
    db::PgPool& db, const config::Config& config, std::string request_id, std::optional<std::int32_t> pool_node,
    std::int32_t requested_vcpus, std::int64_t requested_ram, const Reservations& reservations);

// The head of the ranking without reservations.
boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> select_least_loaded_node(
    db::PgPool& db, const config::Config& config, std::string request_id, std::optional<std::int32_t> pool_node,
    std::int32_t requested_vcpus, std::int64_t requested_ram);

}  // namespace ndd::placement
