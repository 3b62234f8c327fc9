// node-perfdata through the router against a database of the suite's own on the local InfluxDB
// (a stand-in server for the error statuses a real one does not give on demand), its refusals in
// their order, and the query texts: the node metrics and the VM series vm-perfdata sends.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "influx/stand_in.hpp"
#include "influx/suite_database.hpp"
#include "domain/node/perfdata_query.hpp"
#include "methods/node/node_perfdata.hpp"

namespace node_views_test {
namespace {

using ndd::methods::node::node_metric_query;
using ndd::domain::node::node_perfdata_query;
using ndd::domain::node::PerfdataWindow;
using nlohmann::json;

// Builds query texts without any server. The whole text is compared, so a changed space, alias or
// the lower-case "as" before "free" fails the test. The node name goes in as one quoted literal:
// "nv1,nv2" is asked for as a single host, not split into two. Of the two metrics, cpu also groups
// by its own tag, which puts that tag into the reply.
TEST(NodePerfdataQuery, NodeMetrics) {
  EXPECT_EQ(node_metric_query("cpu", "nv1,nv2", "2w", "5m").value(),
            R"(SELECT mean("usage_system") AS "system", mean("usage_iowait") AS "iowait", mean("usage_user") AS "user" FROM "cpu" WHERE ( "cpu" = 'cpu-total' AND "host" = 'nv1,nv2') AND (time > now() - 2w) GROUP BY time(5m), "cpu" fill(none))");
  EXPECT_EQ(node_metric_query("mem", "nv1", "1h", "30s").value(),
            R"(SELECT mean("active") AS "active", mean("inactive") AS "inactive", mean("wired") AS "wired", mean("buffered") AS "buffered", mean("free") as "free" FROM "mem" WHERE ("host" = 'nv1') AND (time > now() - 1h) GROUP BY time(30s) fill(none))");
  // "all" gives a result without a value here, while the VM series function below accepts the same
  // word.
  EXPECT_FALSE(node_metric_query("all", "nv1", "1h", "30s"));
}

TEST(NodePerfdataQuery, VmSeriesOverARangeOrAWindow) {
  // An absolute range becomes two strict comparisons in epoch seconds, so a point stamped exactly
  // 1700000000 or 1700000100 falls outside it.
  const std::string cpu =
      R"(SELECT mean("pcpu") AS "cpu", mode("vm_cpus") AS "vm_cpus" FROM "bhyve_cpu" WHERE ("vm_id" = '7') AND (time > 1700000000s) AND (time < 1700000100s) GROUP BY time(1m) fill(none))";
  EXPECT_EQ(node_perfdata_query(7, "cpu", 1700000000, 1700000100, "1m"), cpu);
  const std::string balloon =
      R"(SELECT mean("free_memory") AS "free", mean("total_memory") AS "total", mean("avail_memory") AS "avail", mean("disk_caches") AS "disk_cache", mean("pages") AS "pages", mean("actual") AS "actual" FROM "virtio_balloon" WHERE ("vm_id" = '7') AND (time > now() - 2h) GROUP BY time(30s) fill(none))";
  // The PerfdataWindow argument picks the overload that counts back from now(): "2h" becomes one
  // lower bound and there is no upper one. The last argument is the width of a group in both
  // overloads.
  EXPECT_EQ(node_perfdata_query(7, "balloon", PerfdataWindow{"2h"}, "30s"), balloon);

  // "all": cpu, disk, net and ram in one request, balloon not among them.
  std::string all;
  // The expected text is joined from the single queries with "; ", so the order of this list is
  // the order the statements must have in "all". Each single query is checked for content first:
  // if all four came back empty, the joined text would be empty too and would match an equally
  // empty "all".
  for (const char* series : {"cpu", "disk", "net", "ram"}) {
    const auto one = node_perfdata_query(7, series, 1700000000, 1700000100, "1m");
    ASSERT_FALSE(one.empty()) << series;
    all += (all.empty() ? "" : "; ") + one;
  }
  EXPECT_EQ(node_perfdata_query(7, "all", 1700000000, 1700000100, "1m"), all);
  // An unknown series is reported by an empty string in both overloads, not by an error or a
  // missing value.
  EXPECT_EQ(node_perfdata_query(7, "io", 1700000000, 1700000100, "1m"), "");
  EXPECT_EQ(node_perfdata_query(7, "io", PerfdataWindow{"1h"}, "30s"), "");
}

// Adds a time series database to the node fixture. The points are written once for the suite, and
// the tests only read them, comparing times against base_.
class NodePerfdata : public NodeViews {
 protected:
  // The base setup comes first because it provides db_ and the service configuration that influx_
  // is created with. Either early return leaves the suite without points; SetUp() then reports an
  // influx_ that is not ready.
  static void SetUpTestSuite() {
    NodeViews::SetUpTestSuite();
    if (!db_) return;
    influx_.create("nivaro_node_perfdata", services().config);
    if (!influx_.ready()) return;

    // Ten minutes ago, at the start of a 30 s group: two points of one group, one of the next;
    // and one point 70 minutes ago, outside the default hour.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Integer division rounds down to a multiple of 30, the boundary on which the server starts
    // its 30 s groups. With now = 1700001234, 1700000634 / 30 * 30 gives 1700000610. Offsets 5 and
    // 15 then share the group starting at base_, and offset 35 falls in the one starting at base_
    // + 30.
    base_ = (now - 600) / 30 * 30;
    // Besides the points that are expected back, there are decoys: cpu0 and nvnode2 carry large
    // values that would shift the means if the filter on cpu-total or on the host were lost. The
    // closing "s" states that the timestamps are in seconds.
    influx_.write(fmt::format(
        "cpu,host=nvnode1,cpu=cpu-total usage_system=1,usage_iowait=2,usage_user=3 {0}\n"
        "cpu,host=nvnode1,cpu=cpu-total usage_system=3,usage_iowait=4,usage_user=5 {1}\n"
        "cpu,host=nvnode1,cpu=cpu-total usage_system=7,usage_iowait=7,usage_user=7 {2}\n"
        "cpu,host=nvnode1,cpu=cpu0 usage_system=90,usage_iowait=90,usage_user=90 {0}\n"
        "cpu,host=nvnode2,cpu=cpu-total usage_system=50,usage_iowait=50,usage_user=50 {0}\n"
        "cpu,host=nvnode1,cpu=cpu-total usage_system=9,usage_iowait=9,usage_user=9 {3}\n"
        "mem,host=nvnode1 active=100,inactive=200,wired=300,buffered=400,free=500 {0}\n",
        base_ + 5, base_ + 15, base_ + 35, now - 70 * 60), "s");
  }
  // Undoes the setup in reverse order. It also runs after a setup that returned early, so drop()
  // has to cope with a database that was not created.
  static void TearDownTestSuite() {
    influx_.drop();
    NodeViews::TearDownTestSuite();
  }
  // A failed assertion here keeps the test body from running, so each test reports why the
  // database is missing instead of failing on its data.
  void SetUp() override {
    NodeViews::SetUp();
    ASSERT_TRUE(influx_.ready()) << influx_.failure();
  }

  // The one series of the one statement of a reply.
  static json series(const json& reply) {
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns json.
    EXPECT_EQ(reply.at("results").size(), 1u) << reply.dump();
    // InfluxDB leaves "series" out of a result that matched nothing; the default turns that into
    // an empty array, which the tests for unknown hosts compare with.
    return reply.at("results").at(0).value("series", json::array());
  }

  static inline influx_test::SuiteDatabase influx_;
  static inline std::int64_t base_ = 0;
};

// Sends the same question as an object, as a two-element array and as an array with explicit
// nulls. The three must agree, so a null interval or slice means the default, just like an absent
// one.
TEST_F(NodePerfdata, CpuOfTheNodeTotalOverTheDefaultHourIn30sGroups) {
  for (const json& params : {json{{"metric", "cpu"}, {"nodename", "nvnode1"}}, json::array({"cpu", "nvnode1"}),
                             json::array({"cpu", "nvnode1", nullptr, nullptr})}) {
    SCOPED_TRACE(params.dump());
    const json found = series(data(call("node-perfdata", kUnrestricted, params)));
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0].at("name"), "cpu");
    EXPECT_EQ(found[0].at("tags"), (json{{"cpu", "cpu-total"}}));
    EXPECT_EQ(found[0].at("columns"), json::parse(R"(["time", "system", "iowait", "user"])"));
    // The first row is the mean of two points: system (1+3)/2 = 2, iowait (2+4)/2 = 3, user
    // (3+5)/2 = 4. The second holds the lone point of 7s. Each row opens with the start of its
    // group, not with the time of a point.
    EXPECT_EQ(found[0].at("values"), (json::array({json::array({base_, 2, 3, 4}), json::array({base_ + 30, 7, 7, 7})})))
        << "epoch seconds, the points 70 minutes old left out";
  }
}

TEST_F(NodePerfdata, IntervalSliceMemoryAndNames) {
  const json wider = series(
      data(call("node-perfdata", kUnrestricted, json{{"metric", "cpu"}, {"nodename", "nvnode1"}, {"interval", "2h"}})));
  ASSERT_EQ(wider.size(), 1u) << wider.dump();
  ASSERT_EQ(wider[0].at("values").size(), 3u) << "the point 70 minutes old counts in two hours: " << wider.dump();
  // Rows come in time order, so the oldest point is row 0; column 0 is the time and column 1 is
  // system, written as 9.
  EXPECT_EQ(wider[0]["values"][0][1], 9);

  // By position the values are metric, nodename, interval and slice. The group's start is not
  // compared, as base_ is aligned to 30 s and need not be a multiple of 5 minutes.
  const json mem = series(data(call("node-perfdata", kUnrestricted, json::array({"mem", "nvnode1", "15m", "5m"}))));
  ASSERT_EQ(mem.size(), 1u) << mem.dump();
  EXPECT_EQ(mem[0].at("columns"), json::parse(R"(["time", "active", "inactive", "wired", "buffered", "free"])"));
  EXPECT_EQ(mem[0].at("values").at(0).at(1), 100);

  // Accepted, for hosts without points.
  const json accepted[] = {
      {{"metric", "cpu"}, {"nodename", "nvnode1,nvnode2"}},  // one quoted value: no such host
      {{"metric", "mem"}, {"nodename", "nv.node.3"}, {"interval", "0s"}, {"slice", "59s"}},
      {{"metric", "cpu"}, {"nodename", "nvnode9"}, {"interval", "99w"}, {"slice", "12h"}},
  };
  for (const auto& params : accepted) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(series(data(call("node-perfdata", kUnrestricted, params))), json::array());
  }
}

// Several rows carry two bad values, and the code expected shows which check comes first: access,
// then metric, interval, slice and node name.
TEST_F(NodePerfdata, RefusalsInTheirOrder) {
  const auto with = [](json extra) {
    json p{{"metric", "cpu"}, {"nodename", "nvnode1"}};
    // update() overwrites the keys given and keeps the rest, so a row differs from a valid request
    // only in what it names.
    p.update(extra);
    return p;
  };
  const Refusal cases[] = {
      {"scoped, before the values", kScoped, with({{"metric", "CPU"}, {"nodename", "Bad"}}), -403, "Access denied"},
      {"metric in capitals", kUnrestricted, with({{"metric", "CPU"}}), -3907, "Bad metric value"},
      {"memory", kUnrestricted, with({{"metric", "memory"}}), -3907, "Bad metric value"},
      {"all is not a node metric", kUnrestricted, with({{"metric", "all"}}), -3907, "Bad metric value"},
      {"metric before the interval", kUnrestricted, with({{"metric", "disk"}, {"interval", "x"}}), -3907,
       "Bad metric value"},
      {"interval of three digits", kUnrestricted, with({{"interval", "100d"}}), -3911, "Bad interval value"},
      {"interval in years", kUnrestricted, with({{"interval", "3y"}}), -3911, "Bad interval value"},
      {"interval before the slice", kUnrestricted, with({{"interval", ""}, {"slice", "x"}}), -3911,
       "Bad interval value"},
      {"slice in days", kUnrestricted, with({{"slice", "1d"}}), -3912, "Bad slice value"},
      {"slice before the name", kUnrestricted, with({{"slice", "5"}, {"nodename", "X"}}), -3912, "Bad slice value"},
      {"a hyphen", kUnrestricted, with({{"nodename", "nv-node1"}}), -3914, "Bad nodename value"},
      {"capitals", kUnrestricted, with({{"nodename", "NvNode1"}}), -3914, "Bad nodename value"},
      {"a quote", kUnrestricted, with({{"nodename", "nv') OR ('1"}}), -3914, "Bad nodename value"},
      {"empty", kUnrestricted, with({{"nodename", ""}}), -3914, "Bad nodename value"},
      {"no metric", kUnrestricted, json::object(), -32602, "missing field `metric`"},
      {"null params", kUnrestricted, nullptr, -32602, "missing field `metric`"},
      {"no node name", kUnrestricted, json{{"metric", "cpu"}}, -32602, "missing field `nodename`"},
      {"one element", kUnrestricted, json::array({"cpu"}), -32602,
       "invalid length 1, expected struct Params with 4 elements"},
      {"five elements", kUnrestricted, json::array({"cpu", "nvnode1", "1h", "30s", 1}), -32602,
       "invalid length 5, expected fewer elements in array"},
      {"a number for the metric", kUnrestricted, json{{"metric", 5}, {"nodename", "nvnode1"}}, -32602,
       "invalid type: integer `5`, expected a string"},
      {"a text", kUnrestricted, json("cpu"), -32602, R"(invalid type: string "cpu", expected struct Params)"},
  };
  expect_refusals("node-perfdata", cases);
}

// Points the shared configuration at other servers in turn. The configured address is saved first
// and put back at the end, since the other tests of the suite query through the same setting.
TEST_F(NodePerfdata, ServerFailures) {
  auto& cfg = services().config;
  const std::string configured = cfg.influx_url;
  {
    influx_test::StandIn server("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\n{}");
    cfg.influx_url = server.url();
    const Refusal status[] = {{"an error status", kUnrestricted, json{{"metric", "mem"}, {"nodename", "nvnode1"}},
                               -3903, "Error upon perfdata retreival: Bad Request"}};
    expect_refusals("node-perfdata", status);
    EXPECT_TRUE(server.request_line().starts_with("GET /query?")) << server.request_line();
    EXPECT_NE(server.request_line().find("epoch=s"), std::string::npos) << server.request_line();
  }
  {
    // The status is a success and the five bytes match Content-Length, so the reply arrives
    // complete and it is the JSON parse that fails. That gives -3904, as an unreachable server
    // does, and not the -3903 of an error status.
    influx_test::StandIn server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
                                "Connection: close\r\n\r\n{nope");
    cfg.influx_url = server.url();
    const Refusal unreadable[] = {{"not JSON", kUnrestricted, json{{"metric", "mem"}, {"nodename", "nvnode1"}}, -3904,
                                   "Unable to retreive perfdata"}};
    expect_refusals("node-perfdata", unreadable);
  }
  cfg.influx_url = "http://127.0.0.1:1";
  const Refusal refused[] = {{"no server", kUnrestricted, json{{"metric", "cpu"}, {"nodename", "nvnode1"}}, -3904,
                              "Unable to retreive perfdata"}};
  expect_refusals("node-perfdata", refused);
  cfg.influx_url = configured;
}

}  // namespace
}  // namespace node_views_test
