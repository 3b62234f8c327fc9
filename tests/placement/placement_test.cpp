// Least-loaded node selection: the score of one node, the ranking of the online nodes, the node
// loads (and their two-second cache) and the settings row as read from a migrated database.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error/vm.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "placement/settings.hpp"
#include "support/run.hpp"
#include "zmq/messages.hpp"

namespace {

using namespace ndd::placement;
using ndd::error::ErrorKind;
using ndd::zmq::NodeStatus;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
constexpr std::int32_t kNoNodes = -458;

NodeLoadRow load(std::int32_t id, std::int64_t vcpus, std::int64_t ram, std::int32_t cores, std::int64_t node_ram) {
  return NodeLoadRow{id, vcpus, ram, cores, node_ram};
}

std::unordered_map<std::int32_t, NodeLoadRow> by_id(std::initializer_list<NodeLoadRow> rows) {
  std::unordered_map<std::int32_t, NodeLoadRow> out;
  for (const auto& r : rows) out.emplace(r.node_id, r);
  return out;
}

std::vector<std::int32_t> ids_of(const std::vector<ScoredCandidate>& c) {
  std::vector<std::int32_t> out;
  for (const auto& x : c) out.push_back(x.node_id);
  return out;
}

// --- Plain computations ----------------------------------------------------------------------------

TEST(CollectOnlineNodeIds, EnabledAndExactlyOnlineInListOrder) {
  const std::vector<NodeStatus> nodes = {
      {5, "n5", true, "ONLINE"}, {2, "n2", false, "ONLINE"}, {3, "n3", true, "online"},
      {4, "n4", true, "OFFLINE"}, {1, "n1", true, "ONLINE"}, {6, "n6", true, "ONLINE "},
  };
  EXPECT_EQ(collect_online_node_ids(nodes), (std::vector<std::int32_t>{5, 1}));
  EXPECT_TRUE(collect_online_node_ids({}).empty());
}

TEST(ScoreCandidateNodes, WeightedSharesWithTheVmAdded) {
  const ManagementPlacementSettingsRow defaults;
  const auto loads = by_id({load(1, 2, 4 * GiB, 8, 16 * GiB)});
  const struct {
    const char* what;
    ManagementPlacementSettingsRow settings;
    Reservations reservations;
    std::optional<std::int32_t> pool_node;
    double score;
    double effective;
  } cases[] = {
      // 0.7 x (8/16) + 0.3 x (4/8)
      {"defaults", defaults, {}, std::nullopt, 0.5, 0.5},
      {"other pool node", defaults, {}, 2, 0.5, 0.5},
      {"pool node gets the bonus", defaults, {}, 1, 0.5, 0.45},
      // 0.5 x (8/16) + 0.5 x (4/8)
      {"both weights 0 weigh alike", {0.0, 0.0, 0.02, 0.05}, {}, std::nullopt, 0.5, 0.5},
      // normalised 0.25/0.75: 0.75 x 0.5 + 0.25 x 0.5
      {"weights normalised", {0.1, 0.3, 0.02, 0.05}, {}, std::nullopt, 0.5, 0.5},
      // cpu only: (2 + 2 + 4) / 8
      {"reservation counts as load", {1.0, 0.0, 0.02, 0.05}, {{1, {4, 8 * GiB}}}, std::nullopt, 1.0, 1.0},
      // ram only: (4 + 4 + 8) / 16
      {"reserved ram", {0.0, 1.0, 0.02, 0.05}, {{1, {4, 8 * GiB}}, {9, {100, 100 * GiB}}}, std::nullopt, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    auto r = score_candidate_nodes({1}, loads, 2, 4 * GiB, c.pool_node, c.reservations, c.settings);
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(r->size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(r->front().score, c.score) << c.what;
    EXPECT_DOUBLE_EQ(r->front().effective_score, c.effective) << c.what;
  }
}

TEST(ScoreCandidateNodes, SortsStablyAndLeavesOutUnusableNodes) {
  const ManagementPlacementSettingsRow settings;
  const auto loads = by_id({
      load(1, 6, 12 * GiB, 8, 16 * GiB),  // busy
      load(2, 0, 0, 8, 16 * GiB),         // idle
      load(3, 0, 0, 8, 16 * GiB),         // idle, listed after 2
      load(4, 0, 0, 0, 16 * GiB),         // no cores
      load(5, 0, 0, 8, -1),               // no RAM
      load(7, 0, 0, 8, 16 * GiB),         // not a candidate
  });
  auto r = score_candidate_nodes({1, 3, 4, 2, 5, 6}, loads, 2, 4 * GiB, std::nullopt, {}, settings);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (std::vector<std::int32_t>{3, 2, 1}));
  // Over 1 is overcommit, never a refusal.
  auto full = score_candidate_nodes({1}, loads, 64, 64 * GiB, std::nullopt, {}, settings);
  ASSERT_TRUE(full);
  EXPECT_GT(full->front().score, 1.0);
}

TEST(ScoreCandidateNodes, NothingToScoreMeansNoNodeAvailable) {
  const ManagementPlacementSettingsRow settings;
  const auto loads = by_id({load(4, 0, 0, 0, 16 * GiB), load(5, 0, 0, 8, 0)});
  const struct {
    const char* what;
    std::vector<std::int32_t> ids;
    std::unordered_map<std::int32_t, NodeLoadRow> loads;
  } cases[] = {
      {"no candidate", {}, loads},
      {"no load rows", {4, 5}, {}},
      {"only unusable nodes", {4, 5}, loads},
      {"only unknown nodes", {8, 9}, loads},
  };
  for (const auto& c : cases) {
    auto r = score_candidate_nodes(c.ids, c.loads, 1, GiB, std::nullopt, {}, settings);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), kNoNodes) << c.what;
  }
}

TEST(PlacementSettingsValid, EveryValueFiniteWithinZeroAndOne) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  const struct {
    ManagementPlacementSettingsRow row;
    bool valid;
  } cases[] = {
      {{0.3, 0.7, 0.02, 0.05}, true}, {{0, 0, 0, 0}, true},       {{1, 1, 1, 1}, true},
      {{0.3, 1.5, 0.02, 0.05}, false}, {{-0.1, 0.7, 0.02, 0.05}, false}, {{0.3, 0.7, nan, 0.05}, false},
      {{0.3, 0.7, 0.02, inf}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placement_settings_valid(c.row), c.valid)
        << c.row.cpu_weight << ' ' << c.row.ram_weight << ' ' << c.row.tie_breaker_threshold << ' '
        << c.row.pool_affinity_bonus;
}

// --- On the database -------------------------------------------------------------------------------

class Placement : public vm_test::VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    node_load_cache().clear();
    node_load_cache().set_clock([this] { return now_; });
    seed_base();  // pool z01 served by node 3
  }
  void TearDown() override {
    node_load_cache().set_clock(nullptr);
    node_load_cache().clear();
    VmStoreTest::TearDown();
  }

  void node(std::int32_t id, std::optional<std::int32_t> cores, std::optional<std::int64_t> ram) const {
    sql(fmt::format("INSERT INTO node.node (id, publicnet_inet, cpu_cores, ram) VALUES ({}, '10.1.0.{}', {}, {})", id,
                    id, cores ? std::to_string(*cores) : "NULL", ram ? std::to_string(*ram) : "NULL"));
  }
  // A VM of the pool with its wanted status, its current status (none: no status map row) and node.
  void vm(std::int32_t id, std::int32_t cpus, std::int64_t ram, std::int32_t status, std::optional<std::int32_t> observed,
          std::optional<std::int32_t> rhost) const {
    create_vm({.id = id, .name = fmt::format("vm{}", id), .status_map = observed.has_value()});
    sql(fmt::format("UPDATE vm.machine SET cpu_count = {}, memory_count = {}, status = {}, rhost = {} WHERE id = {}",
                    cpus, ram, status, rhost ? std::to_string(*rhost) : "NULL", id));
    if (observed) sql(fmt::format("UPDATE vm.status_map SET status_id = {} WHERE vm_id = {}", *observed, id));
  }
  void settings(const std::string& values) const {
    sql("UPDATE management.placement_settings SET " + values + " WHERE id = 1");
  }

  std::vector<NodeLoadRow> loads() {
    auto r = nivaro_test::run(load_node_loads(pool()));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug_string());
    if (!r) return {};
    std::ranges::sort(*r, {}, &NodeLoadRow::node_id);
    return *r;
  }
  ndd::Result<std::vector<std::int32_t>, ndd::error::DispatcherError> rank(
      const std::vector<NodeStatus>& nodes, std::optional<std::int32_t> pool_node, std::int32_t vcpus,
      std::int64_t ram, const Reservations& reservations = {}) {
    return nivaro_test::run(rank_listed_nodes(pool(), nodes, "req-1", pool_node, vcpus, ram, reservations));
  }
  static std::vector<NodeStatus> online(std::initializer_list<std::int32_t> ids) {
    std::vector<NodeStatus> out;
    for (auto id : ids) out.push_back({id, fmt::format("n{}", id), true, "ONLINE"});
    return out;
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(Placement, NodeLoadsCountActiveVmsOnTheirRunningOrPoolNode) {
  node(1, 8, 16 * GiB);
  node(3, 16, 64 * GiB);
  node(4, 4, 8 * GiB);
  vm(1000, 2, 2 * GiB, 3, 3, 1);            // runs on node 1
  vm(1001, 4, 4 * GiB, 3, 5, std::nullopt);  // on the pool's node 3
  vm(1002, 8, 8 * GiB, 1, 3, 1);             // wanted stopped: no load
  vm(1003, 8, 8 * GiB, 3, 8, 1);             // reported removed: no load
  vm(1004, 8, 8 * GiB, 3, std::nullopt, 1);  // no status map row: no load
  vm(1005, 1, GiB, 5, 2, 3);                 // bound to node 3
  EXPECT_EQ(loads(), (std::vector<NodeLoadRow>{load(1, 2, 2 * GiB, 8, 16 * GiB), load(3, 5, 5 * GiB, 16, 64 * GiB),
                                               load(4, 0, 0, 4, 8 * GiB)}));
}

TEST_F(Placement, NodeLoadsAreKeptTwoSeconds) {
  node(1, 8, 16 * GiB);
  EXPECT_EQ(loads(), (std::vector<NodeLoadRow>{load(1, 0, 0, 8, 16 * GiB)}));
  vm(1000, 2, 2 * GiB, 3, 3, 1);
  now_ += std::chrono::milliseconds(1999);
  EXPECT_EQ(loads(), (std::vector<NodeLoadRow>{load(1, 0, 0, 8, 16 * GiB)}));
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(loads(), (std::vector<NodeLoadRow>{load(1, 2, 2 * GiB, 8, 16 * GiB)}));
}

TEST_F(Placement, NodeLoadQueryFailureIsADatabaseErrorAndNotCached) {
  node(1, 8, 16 * GiB);
  sql("ALTER TABLE node.node RENAME TO node_gone");
  auto r = nivaro_test::run(load_node_loads(pool()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
  EXPECT_FALSE(node_load_cache().get("alloc"));
  // A NULL core count cannot be read as a load row either.
  sql("ALTER TABLE node.node_gone RENAME TO node; UPDATE node.node SET cpu_cores = NULL");
  auto null_cores = nivaro_test::run(load_node_loads(pool()));
  ASSERT_FALSE(null_cores);
  EXPECT_EQ(null_cores.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(Placement, SettingsRowOrDefaultsWithOneWarning) {
  const ManagementPlacementSettingsRow defaults;
  sql("ALTER TABLE management.placement_settings DROP CONSTRAINT placement_settings_range_check");
  const struct {
    const char* change;
    ManagementPlacementSettingsRow expected;
    Level level;
    const char* message;
  } cases[] = {
      {"UPDATE management.placement_settings SET cpu_weight = 0.5, ram_weight = 1, tie_breaker_threshold = 0, "
       "pool_affinity_bonus = 0.1",
       {0.5, 1.0, 0.0, 0.1}, Level::Debug,
       "placement_settings loaded: cpu_weight=0.5, ram_weight=1, tie_breaker_threshold=0, pool_affinity_bonus=0.1"},
      {"UPDATE management.placement_settings SET cpu_weight = 0.5, ram_weight = 1.5", defaults, Level::Warn,
       "placement_settings invalid values from DB (cpu_weight=0.5, ram_weight=1.5, threshold=0, affinity=0.1), using "
       "defaults"},
      {"UPDATE management.placement_settings SET ram_weight = 0.7, cpu_weight = -0.25", defaults, Level::Warn,
       "placement_settings invalid values from DB (cpu_weight=-0.25, ram_weight=0.7, threshold=0, affinity=0.1), "
       "using defaults"},
      {"UPDATE management.placement_settings SET cpu_weight = 'NaN'", defaults, Level::Warn,
       "placement_settings invalid values from DB (cpu_weight=nan, ram_weight=0.7, threshold=0, affinity=0.1), using "
       "defaults"},
      {"DELETE FROM management.placement_settings", defaults, Level::Warn,
       "placement_settings not found in DB, using defaults"},
      {"ALTER TABLE management.placement_settings RENAME TO placement_gone", defaults, Level::Warn, nullptr},
  };
  for (const auto& c : cases) {
    sql(c.change);
    ScopedCapture cap(Level::Debug);
    EXPECT_EQ(nivaro_test::run(load_placement_settings(pool())), c.expected) << c.change;
    std::vector<std::string> lines;
    for (const auto& e : cap.events())
      if (e.target == kSettingsLogTarget) {
        EXPECT_EQ(e.level, c.level) << e.message;
        lines.push_back(e.message);
      }
    ASSERT_EQ(lines.size(), 1u) << c.change;
    if (c.message)
      EXPECT_EQ(lines.front(), c.message);
    else
      EXPECT_TRUE(lines.front().starts_with("placement_settings DB error: ")) << lines.front();
  }
}

TEST_F(Placement, RanksLeastLoadedFirstAndLogsEachCandidate) {
  settings("tie_breaker_threshold = 0");
  node(1, 8, 16 * GiB);
  node(2, 8, 16 * GiB);
  node(3, 8, 16 * GiB);
  vm(1000, 2, 4 * GiB, 3, 3, 1);
  vm(1001, 6, 12 * GiB, 3, 3, 2);
  ScopedCapture cap(Level::Debug);
  auto r = rank(online({2, 1, 3}), 3, 2, 4 * GiB);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(*r, (std::vector<std::int32_t>{3, 1, 2}));
  std::vector<std::string> lines;
  for (const auto& e : cap.events())
    if (e.target == kLogTarget) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[req-1] candidate node_id=3 [pool], score=0.2500, effective_score=0.2000, cpu_alloc=25.00%, "
                       "ram_alloc=25.00%",
                       "[req-1] candidate node_id=1, score=0.5000, effective_score=0.5000, cpu_alloc=50.00%, "
                       "ram_alloc=50.00%",
                       "[req-1] candidate node_id=2, score=1.0000, effective_score=1.0000, cpu_alloc=100.00%, "
                       "ram_alloc=100.00%",
                       "[req-1] ranked 3 candidate(s), head node_id=3 (cpu_w=0.3, ram_w=0.7, threshold=0, "
                       "affinity=0.05)",
                   }));
}

TEST_F(Placement, EqualScoresUnderThresholdZeroKeepTheListOrder) {
  settings("tie_breaker_threshold = 0");
  node(1, 8, 16 * GiB);
  node(2, 8, 16 * GiB);
  for (int i = 0; i < 8; ++i) {
    auto r = rank(online({2, 1}), std::nullopt, 1, GiB);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::int32_t>{2, 1}));
  }
}

TEST_F(Placement, NearEqualBestScoresShareTheHead) {
  // RAM only, from reservations: 0.30, 0.31 and 0.33 under the band 0.02.
  settings("cpu_weight = 0, ram_weight = 1, tie_breaker_threshold = 0.02");
  node(1, 8, 10000);
  node(2, 8, 10000);
  node(3, 8, 10000);
  const Reservations reserved = {{1, {0, 3000}}, {2, {0, 3100}}, {3, {0, 3300}}};
  std::set<std::int32_t> heads;
  for (int i = 0; i < 64; ++i) {
    auto r = rank(online({3, 2, 1}), std::nullopt, 0, 0, reserved);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[2], 3);
    heads.insert(r->front());
  }
  EXPECT_EQ(heads, (std::set<std::int32_t>{1, 2}));
}

TEST_F(Placement, NoUsableOnlineNodeMeansNoNodeAvailable) {
  node(1, 8, 16 * GiB);
  node(4, 0, 16 * GiB);
  const struct {
    const char* what;
    std::vector<NodeStatus> nodes;
    bool loads_read;
  } cases[] = {
      {"empty list", {}, false},
      {"disabled or not exactly ONLINE",
       {{1, "n1", false, "ONLINE"}, {1, "n1", true, "online"}, {1, "n1", true, "OFFLINE"}}, false},
      {"online node unknown to the database", online({9}), true},
      {"online node without cores", online({4}), true},
  };
  for (const auto& c : cases) {
    node_load_cache().clear();
    auto r = rank(c.nodes, std::nullopt, 1, GiB);
    ASSERT_FALSE(r) << c.what;
    ASSERT_EQ(r.error().kind(), ErrorKind::Vm) << c.what;
    EXPECT_EQ(r.error().to_string(), "All nodes are offline or unavailable for auto placement") << c.what;
    EXPECT_EQ(node_load_cache().get("alloc").has_value(), c.loads_read) << c.what;
  }
  // Left out without error when another node can be scored.
  auto r = rank(online({9, 4, 1}), std::nullopt, 1, GiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::int32_t>{1}));
}

}  // namespace
