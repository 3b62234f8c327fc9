// The node-side timer reports: their headers and bodies, the core loads, pool capacities (and the
// pools' current node) and dataset sizes they write, who may report for a node, and reports
// through the broker and the real concurrent consumer loop.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "support/run.hpp"

namespace nodeside_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace rmq = nivaro_rabbitmq;

// The tag fixes the AMQP type the header travels with. 'S' is a long string, so a node id built
// here reaches the intake as text and has to be parsed there.
rmq::FieldValue text(std::string v) { return rmq::FieldValue::typed('S', std::move(v)); }
// 'I' is AMQP's signed 32-bit integer. The parameter is wider, so callers must pass values that
// fit, as node ids held in std::int32_t do.
rmq::FieldValue integer(std::int64_t v) { return rmq::FieldValue::typed('I', v); }

class NsTimerTest : public NsReplyTest {
 protected:
  // A pool of the test's own, served by `node` (none: no node).
  static std::uint64_t pool(std::optional<std::int32_t> node = std::nullopt, bool capacity_row = true) {
    // Set once, on the first call, then counted up, so each pool made in this process gets its own
    // guid. The factor 1000 leaves a block of guids per id of the first node. The base lies above
    // the signed 64-bit maximum (about 9.22e18), so a guid passed through a signed integer on its
    // way to the database would fail these tests.
    static std::uint64_t next = 17000000000000000000ull + static_cast<std::uint64_t>(nodes().front().id) * 1000;
    const std::uint64_t guid = ++next;
    exec(fmt::format("INSERT INTO storage.pool (guid, name, disks, redundancy, current_node, health) VALUES ({0}, "
                     "'zp{0}', 2, 1, {1}, 'ONLINE')",
                     guid, node ? std::to_string(*node) : "NULL"));
    // The seeded sample is old and holds 1 in each figure, so a report that overwrites it shows in
    // every column, even where the new value is NULL. A test that finds capacity_pct still at 1
    // knows that nothing was written.
    if (capacity_row)
      exec(fmt::format("INSERT INTO storage.pool_capacity (guid, capacity_pct, ts, used, avail) VALUES ({}, 1, "
                       "'2001-01-01', 1, 1)",
                       guid));
    return guid;
  }
  static std::string row(const std::string& sql) { return scalar(sql); }
  // Whether the capture holds an event of `level` whose message starts with `start`.
  static bool has_line(const ScopedCapture& capture, Level level, std::string_view start) {
    // Matches by level and prefix, for lines whose tail varies or is of no interest to the test.
    for (const auto& e : capture.events())
      if (e.level == level && e.message.starts_with(start)) return true;
    return false;
  }
};

// The headers and the body decide whether a report is read at all; nothing of a dropped report
// reaches the database.
TEST_F(NsTimerTest, HeadersAndBodiesOfDroppedReports) {
  const auto node0 = std::to_string(node(0).id);
  struct Case {
    const char* name;
    // nullopt leaves the header out of the message, which is a different case from a header of an
    // unusable type such as the float below.
    std::optional<rmq::FieldValue> node_id;
    std::optional<std::string> timer;
    std::string body;
    std::string line;  // the ERROR line
  };
  // A float nodeID is treated like an absent one, while a text that does not parse gets its own
  // message. 2147483648 is one above the largest 32-bit id. The "uptime" pair fixes an order: with
  // a body that is not JSON the payload error is reported, so the body is parsed before the type
  // is looked up. Type names are case-sensitive.
  const std::vector<Case> cases = {
      {"no nodeID", std::nullopt, "capacity", "{}", "NS_TIMER: missing nodeID header"},
      {"nodeID a float", rmq::FieldValue(7.0), "capacity", "{}", "NS_TIMER: missing nodeID header"},
      {"no timer", text(node0), std::nullopt, "{}", "NS_TIMER: missing timer header"},
      {"body not JSON", text(node0), "capacity", "cap=1", "Nodeside on-timer payload error: cap=1"},
      {"body not UTF-8", text(node0), "capacity", "\xff", "Nodeside on-timer payload error: "},
      {"body nested too deep", text(node0), "capacity", std::string(200, '[') + std::string(200, ']'),
       "Nodeside on-timer payload error: " + std::string(200, '[') + std::string(200, ']')},
      {"unknown type, body not JSON", text(node0), "uptime", "up 1d", "Nodeside on-timer payload error: up 1d"},
      {"unknown type", text(node0), "uptime", R"({"a":1})", R"(Nodeside on-timer: unknown type uptime; {"a":1})"},
      {"type in another case", text(node0), "Capacity", "{}", "Nodeside on-timer: unknown type Capacity; {}"},
      {"nodeID not a number", text("node-7"), "capacity", "{}", "NS_TIMER: invalid nodeID 'node-7'"},
      {"nodeID out of range", text("2147483648"), "capacity", "{}", "NS_TIMER: invalid nodeID '2147483648'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(Level::Debug);
    // A dropped report still counts as handled: the entry returns success and only the log tells
    // of the drop. An error is kept for failures such as the absent database pool tested further
    // down.
    ASSERT_TRUE(deliver_ns_timer(c.node_id, c.timer, c.body));
    const auto lines = capture.with_message(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside");
    // Processed capacity reports log debug lines with this prefix, so its absence stands for no
    // write. The capture must stay at Debug, or this check would pass without proving anything.
    EXPECT_FALSE(has_line(capture, Level::Debug, "nodeID: ")) << "nothing was written";
  }
}

// Core loads: one row per (node, core), each figure read leniently and kept as its low 16 bits;
// a second report updates the row and its last_seen.
TEST_F(NsTimerTest, CpuUtilizationUpsertsOneRowPerCore) {
  const auto id = node(0).id;
  // Core 3 comes as text with a utilization too large for 16 bits: 70000 - 65536 = 4464. Core 4
  // has its utilization as text. The last entry is not an object, yet it is not skipped: its
  // figures all read as 0, which gives a row for core 0.
  const json report = {{"params",
                        {{"cpus", json::array({json{{"cpu", "3"}, {"utilization", 70000}},
                                               json{{"cpu", 4}, {"numa_domain", 1}, {"utilization", "55"}},
                                               json("not an object")})}}}};
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver_ns_timer(integer(id), "cpu-utilization", report.dump()));
  EXPECT_EQ(capture.with_message(fmt::format("NS_TIMER: nodeID={} timer_type=cpu-utilization", id)).size(), 1u);
  // Renders the node's rows as core:numa:utilization in core order, so one string comparison
  // covers both the values and the number of rows.
  const auto cores = [&] {
    return row(fmt::format("SELECT string_agg(core_id || ':' || numa_domain || ':' || utilization, ',' ORDER BY "
                           "core_id) FROM node.node_cores WHERE node_id = {}",
                           id));
  };
  EXPECT_EQ(cores(), "0:0:0,3:0:4464,4:1:55");
  // Backdated so that the check of last_seen below can only pass if the second report renews it.
  exec(fmt::format("UPDATE node.node_cores SET last_seen = '2001-01-01' WHERE node_id = {}", id));
  // The node id goes as text this time and must reach the same rows as the integer did. Only core
  // 3 is listed, so cores 0 and 4 must keep their figures: a report does not remove cores it
  // leaves out.
  ASSERT_TRUE(deliver_ns_timer(text(std::to_string(id)), "cpu-utilization",
                               json{{"params", {{"cpus", json::array({json{{"cpu", 3}, {"utilization", 9}}})}}}}.dump()));
  EXPECT_EQ(cores(), "0:0:0,3:0:9,4:1:55");
  EXPECT_EQ(row(fmt::format("SELECT last_seen > now() - interval '1 hour' FROM node.node_cores WHERE node_id = {} AND "
                            "core_id = 3",
                            id)),
            "t");

  // No array of cores: nothing written, nothing logged after the intake's lines.
  for (const char* body : {R"({})", R"({"params":{}})", R"({"params":{"cpus":{"cpu":1}}})", R"([1])"}) {
    SCOPED_TRACE(body);
    ScopedCapture quiet(Level::Warn);
    // Node 1 is used because the reports above wrote to node 0, so any row found here would come
    // from these bodies. Capturing from Warn up leaves the intake's debug line out of the count.
    ASSERT_TRUE(deliver_ns_timer(integer(node(1).id), "cpu-utilization", body));
    EXPECT_TRUE(quiet.events().empty());
    EXPECT_EQ(row(fmt::format("SELECT count(*) FROM node.node_cores WHERE node_id = {}", node(1).id)), "0");
  }
}

// A capacity report: each pool's sample and its health, and the reporting node becomes the
// pool's current node; a pool without rows still counts, a name that is no number is skipped.
TEST_F(NsTimerTest, CapacityWritesTheSamplesHealthAndCurrentNode) {
  // The guid in gone lies just below the range that pool() hands out, so it has no pool row and no
  // capacity row.
  const std::uint64_t a = pool(3), b = pool(std::nullopt), gone = 16999999999999999999ull;
  // Figures may be numbers or numeric text: "7" is stored as 7. A figure that is absent (avail of
  // a) or unreadable (used "x" of b) becomes NULL and replaces the seeded 1 instead of leaving it.
  const json report = {{std::to_string(a), {{"capacity", 45}, {"used", 10}, {"health", "DEGRADED"}}},
                       {std::to_string(b), {{"capacity", "7"}, {"avail", "100"}, {"used", "x"}}},
                       {std::to_string(gone), {{"capacity", 1}}},
                       {"999", "not an object"}};
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver_ns_timer(integer(node(2).id), "capacity", report.dump()));
  EXPECT_EQ(row(fmt::format("SELECT capacity_pct || '/' || coalesce(used::text, 'NULL') || '/' || "
                            "coalesce(avail::text, 'NULL') || '/' || (ts > now() - interval '1 hour') FROM "
                            "storage.pool_capacity WHERE guid = {}",
                            a)),
            "45/10/NULL/true");
  EXPECT_EQ(row(fmt::format("SELECT current_node || '/' || health FROM storage.pool WHERE guid = {}", a)),
            fmt::format("{}/DEGRADED", node(2).id));
  EXPECT_EQ(row(fmt::format("SELECT capacity_pct || '/' || coalesce(used::text, 'NULL') || '/' || avail FROM "
                            "storage.pool_capacity WHERE guid = {}",
                            b)),
            "7/NULL/100");
  // The brackets make an empty health visible as []. A NULL health would turn the whole
  // concatenation into NULL and fail the comparison.
  EXPECT_EQ(row(fmt::format("SELECT current_node || '/[' || health || ']' FROM storage.pool WHERE guid = {}", b)),
            fmt::format("{}/[]", node(2).id))
      << "a pool report without health sets the empty text";
  EXPECT_EQ(capture.with_message(fmt::format("nodeID: {}; pool={}; health=DEGRADED", node(2).id, a)).size(), 1u);
  EXPECT_FALSE(has_line(capture, Level::Debug, "No pools has been processed"));
  EXPECT_FALSE(has_line(capture, Level::Warn, "update_pool_capacity_batch: invalid guid")) << "999's value is no object";

  // Here the only entry has a name that is no number. It is skipped with a warning, nothing is
  // counted, and the closing "No pools" line appears.
  ScopedCapture only_bad(Level::Debug);
  ASSERT_TRUE(deliver_ns_timer(integer(node(2).id), "capacity", json{{"pool-a", {{"capacity", 1}}}}.dump()));
  EXPECT_TRUE(has_line(only_bad, Level::Warn, "update_pool_capacity_batch: invalid guid 'pool-a': "));
  EXPECT_EQ(only_bad.with_message(fmt::format("No pools has been processed from nodeID {}", node(2).id)).size(), 1u);
}

// Dataset sizes: a snapshot's volsize by its guid (a text or an integer), a dataset's used-by
// figures from "top"; a snapshot without a guid is skipped.
TEST_F(NsTimerTest, SnapSizesWriteSnapshotAndDatasetFigures) {
  // Ten guids are set aside per node id, of which four are used. They too lie above the signed
  // 64-bit range, and snap_a and top_only travel as JSON integers, so the reader must take
  // unsigned values.
  const std::uint64_t base = 15000000000000000000ull + static_cast<std::uint64_t>(node(0).id) * 10;
  const auto snap_a = base + 1, snap_b = base + 2, top = base + 3, top_only = base + 4;
  // The volsize of 5 differs from both expected results, 4096 and 0, so each write can be told
  // from the seed.
  for (auto g : {snap_a, snap_b, top, top_only})
    exec(fmt::format("INSERT INTO storage.dataset (guid, name, volsize) VALUES ({0}, 'ds{0}', 5)", g));
  const json report = {
      {"pool/vm-1",
       {{"snap", {{"s1", {{"size", 4096}, {"guid", snap_a}}}, {"s2", {{"guid", std::to_string(snap_b)}}},
                  {"s3", {{"size", 1}}}}},
        {"top", {{"guid", std::to_string(top)}, {"dataset", 100}, {"children", "200"}, {"snapshots", 300}}}}},
      {"pool/vm-2", {{"top", {{"guid", top_only}, {"dataset", 7}}}}},
      {"pool/vm-3", "skipped"}};
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver_ns_timer(integer(node(0).id), "snap_sizes", report.dump()));
  EXPECT_EQ(row(fmt::format("SELECT volsize FROM storage.dataset WHERE guid = {}", snap_a)), "4096");
  EXPECT_EQ(row(fmt::format("SELECT volsize FROM storage.dataset WHERE guid = {}", snap_b)), "0")
      << "a snapshot without size is 0";
  EXPECT_EQ(row(fmt::format("SELECT usedbydataset || '/' || usedbychildren || '/' || usedbysnapshots FROM "
                            "storage.dataset WHERE guid = {}",
                            top)),
            "100/200/300");
  // The report gives this dataset no children figure and the insert set none, so NULL is expected
  // and not 0, unlike the missing size of a snapshot.
  EXPECT_EQ(row(fmt::format("SELECT usedbydataset || '/' || coalesce(usedbychildren::text, 'NULL') FROM "
                            "storage.dataset WHERE guid = {}",
                            top_only)),
            "7/NULL");
  // The snapshot without a guid is still logged, with its size and empty parentheses, although
  // nothing is stored for it. This line spells the prefix "nodeId", the summary line "nodeID".
  EXPECT_EQ(capture.with_message(fmt::format("nodeId: {}; snap s3: 1 ()", node(0).id)).size(), 1u);
  // s1 and s2 make the 2 snapshots, s3 is left out for want of a guid, and only pool/vm-1 counts
  // as a dataset.
  EXPECT_EQ(capture
                .with_message(fmt::format("nodeID: {}; 2 snapshots of 1 datasets has been processed", node(0).id))
                .size(),
            1u)
      << "a dataset with only top does not count";
}

// A report speaks only for its own node: the node must be known, and the broker-validated user,
// when the message names one, must be that node's. A refused capacity report does not take the
// pools it lists.
TEST_F(NsTimerTest, OnlyTheNodeItselfReports) {
  struct Case {
    const char* name;
    std::int32_t node_id;
    std::optional<std::string> user_id;
    std::string refusal;  // empty: written
  };
  // The user is compared with the host name of the node in the header, so even the shared login of
  // the agents is refused. unused_node_id() is called twice and must give the same id both times
  // for the expected text to match.
  const std::vector<Case> cases = {
      {"no user", node(1).id, std::nullopt, ""},
      {"its own user", node(1).id, node(1).hostname, ""},
      {"unknown node", unused_node_id(), std::nullopt, fmt::format("no node has id {}", unused_node_id())},
      {"another node's user", node(1).id, node(0).hostname,
       fmt::format("user {} is not the agent of node {} ({})", node(0).hostname, node(1).id, node(1).hostname)},
      {"the agents' shared login", node(1).id, agent_user(),
       fmt::format("user {} is not the agent of node {} ({})", agent_user(), node(1).id, node(1).hostname)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case, owned by node 0, which is not the reporter in any of them. A
    // change of owner can therefore only come from the report just delivered.
    const auto guid = pool(node(0).id);
    ScopedCapture capture(Level::Warn);
    ASSERT_TRUE(deliver_ns_timer(integer(c.node_id), "capacity",
                                 json{{std::to_string(guid), {{"capacity", 50}, {"health", "ONLINE"}}}}.dump(),
                                 c.user_id));
    const auto owner = row(fmt::format("SELECT current_node FROM storage.pool WHERE guid = {}", guid));
    if (c.refusal.empty()) {
      EXPECT_EQ(owner, std::to_string(c.node_id));
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    EXPECT_EQ(owner, std::to_string(node(0).id)) << "the pool keeps its node";
    EXPECT_EQ(row(fmt::format("SELECT capacity_pct FROM storage.pool_capacity WHERE guid = {}", guid)), "1");
    // The refusal line shows "-" when the message named no user, as for the unknown node.
    const auto line = fmt::format("NS_TIMER: report refused nodeID={} user_id={}: {}", c.node_id,
                                  c.user_id.value_or("-"), c.refusal);
    EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
  }
}

TEST_F(NsTimerTest, WithoutTheMainPoolTheReportIsTheEntrysError) {
  auto& main = services().postgres;
  // services() is shared with the other tests, so the real pool is kept aside while an empty one
  // takes its place.
  const auto kept = main;
  main = ndd::db::PgPool(nullptr);
  const auto r = deliver_ns_timer(integer(node(0).id), "capacity", "{}");
  // Put back before the assertions: a failing ASSERT leaves the test at once, and later tests
  // would then run without a database pool.
  main = kept;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: PostgreSQL pool not initialized");
}

// As the service runs them: reports published to the queue and each taken by a task of the
// concurrent loop, under the timer's span.
TEST_F(NsTimerTest, ReportsThroughTheBrokerAndTheConcurrentLoop) {
  const auto a = pool(std::nullopt), b = pool(std::nullopt);
  ScopedCapture capture(Level::Debug);
  // The coroutine refers to a and b in this frame, and the queries below read their results, so
  // through_consumer must not return before both reports are handled.
  through_consumer(nivaro_test::NsQueue::Timer, 2, [&]() -> boost::asio::awaitable<void> {
    for (const auto& [guid, n] : {std::pair{a, node(0).id}, std::pair{b, node(1).id}}) {
      rmq::Properties p;
      p.headers = rmq::FieldTable{{"nodeID", integer(n)}, {"timer", text("capacity")}};
      // EXPECT and not ASSERT, because a fatal assertion does a plain return, which a coroutine
      // does not allow.
      EXPECT_TRUE(co_await publish_to(nivaro_test::NsQueue::Timer, p,
                                      json{{std::to_string(guid), {{"capacity", 9}}}}.dump()));
    }
  });
  // Both pools began without a node. Each must end with the node of its own message, which shows
  // that the two reports do not mix their headers or bodies.
  EXPECT_EQ(row(fmt::format("SELECT current_node FROM storage.pool WHERE guid = {}", a)), std::to_string(node(0).id));
  EXPECT_EQ(row(fmt::format("SELECT current_node FROM storage.pool WHERE guid = {}", b)), std::to_string(node(1).id));
  // Guards the loop below: without it the test would pass if no intake line had been captured at
  // all.
  bool spanned = false;
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with("NS_TIMER: nodeID=")) continue;
    // Fatal, because the span is dereferenced on the next lines.
    ASSERT_TRUE(e.span);
    EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(e.span->field("rpc_id")), "timer");
    EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(e.span->field("callback")), "ns_timer");
    spanned = true;
  }
  EXPECT_TRUE(spanned);
}

}  // namespace
}  // namespace nodeside_test
