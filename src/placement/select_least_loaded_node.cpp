/*
 * Turns a list of node statuses into an ordered list of node ids, or into one id, for placing a
 * VM. Control runs from the cluster query through the online filter, the load rows and the
 * settings to the scoring and the tie-break. The load rows may come from a process-wide cache
 * guarded by one mutex, while the settings are read from the database for each ranking that gets
 * that far. Reservations belong to the caller; a chosen node is not recorded here.
 */
#include "placement/select_least_loaded_node.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <tuple>

#include <nivaro_observability/log.hpp>

#include "config/config.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "zmq/cluster.hpp"
#include "zmq/messages.hpp"

namespace ndd::placement {

using error::DispatcherError;
using error::VmError;

namespace {

const std::string kAllocKey = "alloc";

// Each thread draws from its own generator, so the tie-break needs no lock.
std::size_t draw_index(std::size_t n) {
  // Seeded once per thread, at its first draw. n must be at least 1, since n - 1 would wrap for 0;
  // the caller draws only for a band of two or more.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace

// Takes no lock itself: get and put call it while holding mutex_, which is not recursive, and that
// lock also covers the read of clock_. A clock that calls back into the same cache would therefore
// deadlock.
std::chrono::steady_clock::time_point NodeLoadCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::vector<NodeLoadRow>> NodeLoadCache::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An entry exactly two seconds old already counts as expired. It stays in the map until put
  // replaces it or clear runs.
  if (it == entries_.end() || now() - it->second.stored >= kTimeToLive) return std::nullopt;
  return it->second.rows;
}

void NodeLoadCache::put(const std::string& key, std::vector<NodeLoadRow> rows) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, Entry{std::move(rows), now()});
}

void NodeLoadCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void NodeLoadCache::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

NodeLoadCache& node_load_cache() {
  static NodeLoadCache cache;
  return cache;
}

std::vector<std::int32_t> collect_online_node_ids(const std::vector<zmq::NodeStatus>& nodes) {
  std::vector<std::int32_t> ids;
  for (const auto& n : nodes)
    if (n.enabled && n.state == "ONLINE") ids.push_back(n.id);
  return ids;
}

boost::asio::awaitable<Result<std::vector<NodeLoadRow>, DispatcherError>> load_node_loads(db::PgPool& db) {
  if (auto cached = node_load_cache().get(kAllocKey)) co_return std::move(*cached);
  auto rows = co_await db.tx([](db::Tx& tx) { return db::entities::node::fetch_node_loads(tx); });
  if (!rows) co_return std::unexpected(DispatcherError::DatabaseError(rows.error().text()));
  node_load_cache().put(kAllocKey, *rows);
  co_return std::move(*rows);
}

Result<std::vector<ScoredCandidate>, VmError> score_candidate_nodes(
    const std::vector<std::int32_t>& candidate_ids, const std::unordered_map<std::int32_t, NodeLoadRow>& loads,
    std::int32_t requested_vcpus, std::int64_t requested_ram, std::optional<std::int32_t> pool_node,
    const Reservations& reservations, const ManagementPlacementSettingsRow& settings) {
  // Only the ratio of the weights matters: 0.6 and 0.2 become 0.75 and 0.25. If both are 0, each
  // share counts half, which avoids dividing by zero.
  const double weights = settings.cpu_weight + settings.ram_weight;
  const double w_cpu = weights > 0 ? settings.cpu_weight / weights : 0.5;
  const double w_ram = weights > 0 ? settings.ram_weight / weights : 0.5;
  if (candidate_ids.empty() || loads.empty()) return std::unexpected(VmError::StartNoNodesAvailable());

  std::vector<ScoredCandidate> scored;
  scored.reserve(candidate_ids.size());
  for (const std::int32_t id : candidate_ids) {
    const auto load = loads.find(id);
    if (load == loads.end()) continue;
    const NodeLoadRow& row = load->second;
    // Both values are divisors below, so a node without positive capacity is left out rather than
    // scored.
    if (row.node_cpu_cores <= 0 || row.node_ram <= 0) continue;
    std::int64_t reserved_vcpus = 0;
    std::int64_t reserved_ram = 0;
    if (auto r = reservations.find(id); r != reservations.end()) std::tie(reserved_vcpus, reserved_ram) = r->second;
    // Load after placement. With 6 vCPUs used, 2 requested and none reserved on 16 cores,
    // cpu_share is 0.5; with a ram_share of 0.75 and weights of 0.75 for CPU and 0.25 for RAM, the
    // score is 0.5625. A share above 1 still ranks.
    const std::int64_t vcpus = row.total_vcpu_used + requested_vcpus + reserved_vcpus;
    const std::int64_t ram = row.total_ram_used + requested_ram + reserved_ram;
    const double cpu_share = static_cast<double>(vcpus) / static_cast<double>(row.node_cpu_cores);
    const double ram_share = static_cast<double>(ram) / static_cast<double>(row.node_ram);
    const double score = ram_share * w_ram + cpu_share * w_cpu;
    // An empty pool_node equals no id, so then no node gets the bonus. A bonus of 0.1 turns 0.5625
    // into 0.4625; the result may drop below zero, which does not disturb the ordering.
    const double effective = pool_node == id ? score - settings.pool_affinity_bonus : score;
    scored.push_back(ScoredCandidate{score, effective, id});
  }
  if (scored.empty()) return std::unexpected(VmError::StartNoNodesAvailable());
  std::ranges::stable_sort(scored, {}, &ScoredCandidate::effective_score);
  return scored;
}

boost::asio::awaitable<Result<std::vector<std::int32_t>, DispatcherError>> rank_listed_nodes(
    db::PgPool& db, const std::vector<zmq::NodeStatus>& nodes, const std::string& request_id,
    std::optional<std::int32_t> pool_node, std::int32_t requested_vcpus, std::int64_t requested_ram,
    const Reservations& reservations) {
  const auto online = collect_online_node_ids(nodes);
  if (online.empty()) co_return std::unexpected(DispatcherError(VmError::StartNoNodesAvailable()));

  auto rows = co_await load_node_loads(db);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::int32_t, NodeLoadRow> loads;
  loads.reserve(rows->size());
  for (auto& row : *rows) loads.insert_or_assign(row.node_id, row);

  const auto settings = co_await load_placement_settings(db);
  auto scored = score_candidate_nodes(online, loads, requested_vcpus, requested_ram, pool_node, reservations, settings);
  if (!scored) co_return std::unexpected(DispatcherError(std::move(scored.error())));

  for (const auto& c : *scored) {
    // The lookup cannot throw, because scoring keeps only ids found in this map. The percentages
    // logged here leave reservations out, although the scores include them.
    const NodeLoadRow& row = loads.at(c.node_id);
    const double cpu_alloc = static_cast<double>(row.total_vcpu_used + requested_vcpus) /
                             static_cast<double>(row.node_cpu_cores) * 100.0;
    const double ram_alloc =
        static_cast<double>(row.total_ram_used + requested_ram) / static_cast<double>(row.node_ram) * 100.0;
    NLOG_DEBUG(kLogTarget, "[{}] candidate node_id={}{}, score={:.4f}, effective_score={:.4f}, cpu_alloc={:.2f}%, "
               "ram_alloc={:.2f}%",
               request_id, c.node_id, pool_node == c.node_id ? " [pool]" : "", c.score, c.effective_score, cpu_alloc,
               ram_alloc);
  }

  // The band of near-equal best scores; a threshold of 0 leaves it empty.
  const double best = scored->front().effective_score;
  // Because the list is sorted, near-equal scores form a prefix and counting can stop at the first
  // miss. With a threshold of 0.05, scores of 0.50, 0.53 and 0.58 give a band of 2; the distance
  // is measured from the best score, not from the previous neighbour.
  std::size_t band = 0;
  while (band < scored->size() &&
         std::abs((*scored)[band].effective_score - best) < settings.tie_breaker_threshold)
    ++band;

  std::vector<std::int32_t> ids;
  ids.reserve(scored->size());
  for (const auto& c : *scored) ids.push_back(c.node_id);
  if (band >= 2) {
    const auto pick = static_cast<std::ptrdiff_t>(draw_index(band));
    // Moves the drawn id to the front and shifts those before it back by one, keeping their order:
    // a pick of 2 turns 4, 7, 9, 3 into 9, 4, 7, 3.
    std::rotate(ids.begin(), ids.begin() + pick, ids.begin() + pick + 1);
  }

  NLOG_DEBUG(kLogTarget, "[{}] ranked {} candidate(s), head node_id={} (cpu_w={}, ram_w={}, threshold={}, affinity={})",
             request_id, ids.size(), ids.front(), settings.cpu_weight, settings.ram_weight,
             settings.tie_breaker_threshold, settings.pool_affinity_bonus);
  co_return ids;
}

boost::asio::awaitable<Result<std::vector<std::int32_t>, DispatcherError>> rank_nodes_for_placement(
    db::PgPool& db, const config::Config& config, std::string request_id, std::optional<std::int32_t> pool_node,
    std::int32_t requested_vcpus, std::int64_t requested_ram, const Reservations& reservations) {
  auto nodes = co_await zmq::query_node_status(config, request_id);
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  // The node list and request_id go by reference; they live in this coroutine's frame, which stays
  // alive until the awaited ranking ends.
  co_return co_await rank_listed_nodes(db, *nodes, request_id, pool_node, requested_vcpus, requested_ram,
                                       reservations);
}

boost::asio::awaitable<Result<std::int32_t, DispatcherError>> select_least_loaded_node(
    db::PgPool& db, const config::Config& config, std::string request_id, std::optional<std::int32_t> pool_node,
    std::int32_t requested_vcpus, std::int64_t requested_ram) {
  const Reservations none;
  auto ranked = co_await rank_nodes_for_placement(db, config, std::move(request_id), pool_node, requested_vcpus,
                                                  requested_ram, none);
  if (!ranked) co_return std::unexpected(std::move(ranked.error()));
  if (ranked->empty()) co_return std::unexpected(DispatcherError(VmError::StartNoNodesAvailable()));
  co_return ranked->front();
}

}  // namespace ndd::placement
