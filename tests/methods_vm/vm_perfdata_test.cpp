// vm-perfdata: its InfluxQL texts, and end to end through the router against seeded rows and a
// real InfluxDB (a stand-in server for the answers a real one does not give on demand).
#include <string>

#include <gtest/gtest.h>

#include "influx/stand_in.hpp"
#include "influx_router_fixture.hpp"
#include "methods/vm/vm_perfdata.hpp"

namespace methods_vm_test {
namespace {

using ndd::methods::vm::build_vm_perfdata_query;
using ndd::methods::vm::VmPerfdataParams;
using nlohmann::json;

// The text is compared byte for byte, so the mix of "and" and "AND" and the missing blank after
// each semicolon are part of the expectation. Adjacent literals join without a separator, which
// gives four statements that each end in ";". The "all" metric differs: it joins its statements
// with "; " and has no semicolon at the end.
const std::string kLatest7 =
    R"(SELECT last("pcpu") AS "CPU" FROM "bhyve_cpu" WHERE ("vm_id" = '7') and (time>(now()-25s)) limit 1;)"
    R"(SELECT non_negative_derivative(mean("rx_bytes")) AS "rx_bytes", non_negative_derivative(mean("tx_bytes")) AS "tx_bytes", non_negative_derivative(mean("rx_pps")) AS "rx_pps", non_negative_derivative(mean("tx_pps")) AS "tx_pps", non_negative_derivative(mean("rx_drops")) AS "rx_drops", non_negative_derivative(mean("tx_drops")) AS "tx_drops" FROM "virtio_net" WHERE ("vm_id" = '7') and (time>(now()-25s)) GROUP BY time(1s) limit 1;)"
    R"(SELECT non_negative_derivative(mean("read_iops")) AS "read_iops", non_negative_derivative(mean("write_iops")) AS "write_iops", non_negative_derivative(mean("read_bytes")) AS "read_bytes", non_negative_derivative(mean("write_bytes")) AS "write_bytes" FROM "virtio_blk" WHERE ("vm_id" = '7') AND (time>(now()-25s)) GROUP BY time(1s) limit 1;)"
    R"(SELECT mean("memoryuse") AS "guest_mem", mean("vmemoryuse") AS "VM_mem", mean("vm_rss") AS "hv_mem" FROM "bhyve_cpu" WHERE ("vm_id" = '7') AND (time>(now()-25s)) GROUP BY time(1s) limit 1;)";

// The window goes in verbatim and must bring its own parentheses; the slice goes inside time().
// With "(time > now() - 1h)" and "30s" the text ends in `AND (time > now() - 1h) GROUP BY
// time(30s) fill(none)`.
std::string cpu7(const std::string& window, const std::string& slice) {
  return R"(SELECT mean("pcpu") AS "cpu", mode("vm_cpus") AS "vm_cpus" FROM "bhyve_cpu" WHERE ("vm_id" = '7') AND )" +
         window + " GROUP BY time(" + slice + ") fill(none)";
}
// The last raw literal starts with the ")" that closes time(, so slice "5s" gives `GROUP BY
// time(5s), "slot" fill(none)`. Grouping by slot keeps the disks of one VM in separate series. The
// blank in `'7' )` belongs to the expected text.
std::string disk7(const std::string& window, const std::string& slice) {
  return R"(SELECT non_negative_derivative(mean("read_bytes"), 1s) AS "read_bytes", non_negative_derivative(mean("write_bytes"), 1s) AS "write_bytes", non_negative_derivative(mean("read_iops"), 1s) AS "read_iops", non_negative_derivative(mean("write_iops"), 1s) AS "write_iops" FROM "virtio_blk" WHERE ("vm_id" = '7' ) AND )" +
         window + " GROUP BY time(" + slice + R"(), "slot" fill(none))";
}
// The derivative unit here is 10s, where the disk text uses 1s: a counter that rises by 100 in ten
// seconds reads 100 here and would read 10 there. Copying the unit from one helper to the other
// breaks the comparison.
std::string net7(const std::string& window, const std::string& slice) {
  return R"(SELECT non_negative_derivative(mean("rx_bytes"), 10s) AS "rx_bytes", non_negative_derivative(mean("tx_bytes"), 10s) AS "tx_bytes", non_negative_derivative(mean("rx_pps"), 10s) AS "rx_pps", non_negative_derivative(mean("tx_pps"), 10s) AS "tx_pps" FROM "virtio_net" WHERE ("vm_id" = '7' ) AND )" +
         window + " GROUP BY time(" + slice + R"(), "slot" fill(none))";
}
// Reads the same measurement as the cpu text and has no slot grouping, so one VM gives one series
// with three columns.
std::string ram7(const std::string& window, const std::string& slice) {
  return R"(SELECT mean("memoryuse") AS "guest_mem", mean("vmemoryuse") AS "VM_mem", mean("vm_rss") AS "hv_mem" FROM "bhyve_cpu" WHERE ("vm_id" = '7') AND )" +
         window + " GROUP BY time(" + slice + ") fill(none)";
}
// Balloon figures are had only by naming the metric; the "all" case below expects cpu, disk, net
// and ram.
std::string balloon7(const std::string& window, const std::string& slice) {
  return R"(SELECT mean("free_memory") AS "free", mean("total_memory") AS "total", mean("avail_memory") AS "avail", mean("disk_caches") AS "disk_cache", mean("pages") AS "pages", mean("actual") AS "actual" FROM "virtio_balloon" WHERE ("vm_id" = '7') AND )" +
         window + " GROUP BY time(" + slice + ") fill(none)";
}

// Calls the query builder directly, so no database or server is needed. Fields that a case leaves
// out keep the defaults of VmPerfdataParams, and the expected texts pin two of them: a window of
// 1h and a slice of 30s.
TEST(VmPerfdataQuery, Texts) {
  const std::string hour = "(time > now() - 1h)";
  // Both bounds are strict, so a point stamped exactly at begin or end is left out. The "s" suffix
  // marks the numbers as epoch seconds.
  const std::string range = "(time > 1700000000s) AND (time < 1700000100s)";
  // Precedence runs from metric to range to interval. Without a metric the other fields are
  // ignored, even values such as slice "x". With both times set, the interval is not looked at, so
  // "3y" passes in the ram case although it is refused when it is needed. One time alone does not
  // make a range, and a reversed range is written out as given.
  const struct {
    const char* name;
    VmPerfdataParams params;
    std::string expected;
  } cases[] = {
      {"no metric: the latest figures", {.vm_id = 7}, kLatest7},
      {"no metric: nothing else examined",
       {.vm_id = 7, .interval = "3y", .slice = "x", .begin_time = 1, .end_time = 2}, kLatest7},
      {"cpu, defaults", {.vm_id = 7, .metric = "cpu"}, cpu7(hour, "30s")},
      {"disk, range", {.vm_id = 7, .metric = "disk", .slice = "5s", .begin_time = 1700000000, .end_time = 1700000100},
       disk7(range, "5s")},
      {"net, interval", {.vm_id = 7, .metric = "net", .interval = "7d", .slice = "90m"},
       net7("(time > now() - 7d)", "90m")},
      {"ram, range over an interval",
       {.vm_id = 7, .metric = "ram", .interval = "3y", .begin_time = 1700000000, .end_time = 1700000100},
       ram7(range, "30s")},
      {"balloon", {.vm_id = 7, .metric = "balloon", .interval = "2w", .slice = "12h"},
       balloon7("(time > now() - 2w)", "12h")},
      {"begin after end", {.vm_id = 7, .metric = "cpu", .begin_time = 1700000100, .end_time = 1700000000},
       cpu7("(time > 1700000100s) AND (time < 1700000000s)", "30s")},
      {"a lone begin: the window", {.vm_id = 7, .metric = "cpu", .begin_time = 5}, cpu7(hour, "30s")},
      {"a lone end: the window", {.vm_id = 7, .metric = "cpu", .interval = "15m", .end_time = 1700000000},
       cpu7("(time > now() - 15m)", "30s")},
      {"all", {.vm_id = 7, .metric = "all", .interval = "1d", .slice = "1m"},
       cpu7("(time > now() - 1d)", "1m") + "; " + disk7("(time > now() - 1d)", "1m") + "; " +
           net7("(time > now() - 1d)", "1m") + "; " + ram7("(time > now() - 1d)", "1m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = build_vm_perfdata_query(c.params);
    // An assertion that stops the test, because the next line dereferences the result and may do
    // so only when it holds a text.
    ASSERT_TRUE(text) << text.error().debug_string();
    EXPECT_EQ(*text, c.expected);
  }
}

using influx_test::StandIn;

// The points are written once for the whole suite and the tests here only read them, so a new
// point for VM 33 or 34 can change what several tests expect.
class VmPerfdata : public InfluxRouterDb {
 protected:
  // This static method hides the one of the base class, so the base setup has to be called by
  // hand, and first: it decides whether influx_ is ready. If it is not, no points are written.
  static void SetUpTestSuite() {
    InfluxRouterDb::SetUpTestSuite();
    if (!influx_.ready()) return;
    // The three times are multiples of 30 (1700000010 = 30 * 56666667), so with the default 30s
    // slice each point opens its own bucket and comes back under its own time. VM 333 shares the
    // first time: if the filter took it in for VM 33, the first cpu mean would be (10 + 99) / 2 =
    // 54.5 instead of 10.
    write(
        "bhyve_cpu,vm_id=33 pcpu=10,vm_cpus=2i,memoryuse=100,vmemoryuse=200,vm_rss=300 1700000010\n"
        "bhyve_cpu,vm_id=33 pcpu=20,vm_cpus=2i,memoryuse=110,vmemoryuse=210,vm_rss=310 1700000040\n"
        "bhyve_cpu,vm_id=33 pcpu=30,vm_cpus=4i,memoryuse=120,vmemoryuse=220,vm_rss=320 1700000070\n"
        "bhyve_cpu,vm_id=333 pcpu=99,vm_cpus=8i,memoryuse=1,vmemoryuse=1,vm_rss=1 1700000010\n",
        "s");
    // The server's now.
    write("bhyve_cpu,vm_id=33 pcpu=55\n");
  }
  // The range takes in the three points with fixed times and leaves out the one written at the
  // server's now.
  static json range(const char* metric) {
    return json{{"vm_id", 33}, {"metric", metric}, {"begin_time", 1700000000}, {"end_time", 1700000100}};
  }
};

// One point per bucket means that the mean and the mode equal the written values. The columns are
// the aliases of the query, in the order of its SELECT, after the time.
const json kCpuSeries = json::parse(R"({"name": "bhyve_cpu", "columns": ["time", "cpu", "vm_cpus"],
  "values": [[1700000010, 10, 2], [1700000040, 20, 2], [1700000070, 30, 4]]})");
const json kRamSeries = json::parse(R"({"name": "bhyve_cpu", "columns": ["time", "guest_mem", "VM_mem", "hv_mem"],
  "values": [[1700000010, 100, 200, 300], [1700000040, 110, 210, 310], [1700000070, 120, 220, 320]]})");

TEST_F(VmPerfdata, SeriesAsTheServerAnswers) {
  // A statement that matches no points has no "series" member at all, not an empty array, so
  // nullopt leaves the key out.
  const auto result = [](int statement, std::optional<json> series) {
    json r{{"statement_id", statement}};
    if (series) r["series"] = json::array({*series});
    return r;
  };
  // In the "all" case the statement ids follow the order cpu, disk, net, ram. No disk or net
  // points are written for VM 33, so ids 1 and 2 come back without a series.
  const struct {
    const char* name;
    std::int32_t uid;
    json params;
    json results;
  } cases[] = {
      {"cpu over a range, of that VM only", 811, range("cpu"), json::array({result(0, kCpuSeries)})},
      {"ram over a range", 811, range("ram"), json::array({result(0, kRamSeries)})},
      {"all over a range", 811, range("all"),
       json::array({result(0, kCpuSeries), result(1, std::nullopt), result(2, std::nullopt), result(3, kRamSeries)})},
      {"scoped, own vDC", 812, range("cpu"), json::array({result(0, kCpuSeries)})},
      {"an empty window", 811, json{{"vm_id", 34}, {"metric", "cpu"}}, json::array({result(0, std::nullopt)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data(call("vm-perfdata", c.uid, c.params)), (json{{"results", c.results}}));
  }
}

TEST_F(VmPerfdata, WindowUpToNowAndLatestFigures) {
  // A lone begin_time is no range: the default hour holds only the point written at now.
  const json window = data(call("vm-perfdata", 811, json{{"vm_id", 33}, {"metric", "cpu"}, {"begin_time", 1700000000}}));
  // The checked at() calls go first: operator[] on a const json with a missing key is undefined,
  // while at() throws and fails the test.
  ASSERT_EQ(window.at("results").at(0).at("series").at(0).at("values").size(), 1u) << window.dump();
  EXPECT_EQ(window["results"][0]["series"][0]["values"][0][1], 55);

  // Three ways to ask for the latest figures: by name, by position with vm_id first, and with a
  // bad interval, which is not examined when there is no metric.
  for (const json& params : {json{{"vm_id", 33}}, json::array({33}), json{{"vm_id", 33}, {"interval", "bad"}}}) {
    SCOPED_TRACE(params.dump());
    const json latest = data(call("vm-perfdata", 811, params));
    ASSERT_EQ(latest.at("results").size(), 4u) << latest.dump();
    // Statement 0 is the CPU one. Its window is the last 25 seconds, so the point written during
    // suite setup must still be younger than that when this test runs.
    const json& cpu = latest["results"][0]["series"][0];
    EXPECT_EQ(cpu.at("columns"), json::parse(R"(["time", "CPU"])"));
    EXPECT_EQ(cpu.at("values")[0][1], 55);
    EXPECT_TRUE(cpu.at("values")[0][0].is_number()) << "epoch seconds";
  }
}

TEST_F(VmPerfdata, AcceptedWindowsAndSlices) {
  // VM 34 has no points, so a good query gives one bare statement and the exact comparison leaves
  // no room for an error member. The last two cases show that a reversed range is accepted and
  // that a lone begin_time of 5 is not held to the lower limit.
  const json cases[] = {
      {{"vm_id", 34}, {"metric", "cpu"}, {"slice", "5s"}},
      {{"vm_id", 34}, {"metric", "net"}, {"slice", "90m"}, {"interval", "7d"}},
      {{"vm_id", 34}, {"metric", "disk"}, {"slice", "12h"}, {"interval", "2w"}},
      {{"vm_id", 34}, {"metric", "balloon"}, {"begin_time", 1700000100}, {"end_time", 1700000000}},
      {{"vm_id", 34}, {"metric", "ram"}, {"begin_time", 5}, {"interval", "10s"}},
  };
  for (const auto& params : cases) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(data(call("vm-perfdata", 811, params)), json::parse(R"({"results": [{"statement_id": 0}]})"));
  }
}

TEST_F(VmPerfdata, Refusals) {
  // Keys in extra replace those of the base request: with({{"metric", "CPU"}}) keeps vm_id 33 and
  // changes the metric, while a slice is simply added.
  const auto with = [](json extra) {
    json p{{"vm_id", 33}, {"metric", "cpu"}};
    p.update(extra);
    return p;
  };
  // Cases with two bad values fix the order of the checks: metric, then slice, then the times. For
  // a scoped caller, access comes before the parameters, yet a VM that does not exist is reported
  // as such and not as denied. The -32602 rows fail while the parameters are decoded or
  // range-checked.
  const Refusal cases[] = {
      {"metric in capitals", 811, with({{"metric", "CPU"}}), -4907, "Bad metric value"},
      {"empty metric", 811, with({{"metric", ""}}), -4907, "Bad metric value"},
      {"slice 100s", 811, with({{"slice", "100s"}}), -4912, "Bad slice value"},
      {"slice in days", 811, with({{"slice", "1d"}}), -4912, "Bad slice value"},
      {"slice in weeks", 811, with({{"slice", "2w"}}), -4912, "Bad slice value"},
      {"slice without unit", 811, with({{"slice", "5"}}), -4912, "Bad slice value"},
      {"slice with a blank", 811, with({{"slice", " 5s"}}), -4912, "Bad slice value"},
      {"interval in years", 811, with({{"interval", "3y"}}), -4911, "Bad interval value"},
      {"begin too early", 811, with({{"begin_time", 999999999}, {"end_time", 1700000100}}), -4915,
       "Bad begin_time value"},
      {"begin too late", 811, with({{"begin_time", 10000000000}, {"end_time", 1700000100}}), -4915,
       "Bad begin_time value"},
      {"end too late", 811, with({{"begin_time", 1700000000}, {"end_time", 10000000000}}), -4916,
       "Bad end_time value"},
      {"slice before the times", 811, with({{"slice", "x"}, {"begin_time", 1}, {"end_time", 2}}), -4912,
       "Bad slice value"},
      {"metric before the slice", 811, with({{"metric", "io"}, {"slice", "x"}}), -4907, "Bad metric value"},
      {"no such VM", 811, json{{"vm_id", 77}}, -4930, "There's no VM id==77"},
      {"scoped, no such VM", 812, json{{"vm_id", 77}}, -4930, "There's no VM id==77"},
      {"scoped, a vDC scoped by another role, before the parameters", 812,
       json{{"vm_id", 32}, {"metric", "bad"}}, -403, "Access denied"},
      {"scoped without any vDC", 813, json{{"vm_id", 33}}, -403, "Access denied"},
      {"vm_id 0", 811, json{{"vm_id", 0}}, -32602,
       R"(vm_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"empty array", 811, json::array(), -32602, "invalid length 0, expected struct Params with 6 elements"},
      {"seven elements", 811, json::array({33, "cpu", "1h", "30s", 1, 2, 3}), -32602,
       "invalid length 7, expected fewer elements in array"},
      {"negative time", 811, with({{"begin_time", -1}}), -32602, "invalid value: integer `-1`, expected u64"},
      {"fractional time", 811, with({{"end_time", 1.5}}), -32602, "invalid type: floating point `1.5`, expected u64"},
  };
  expect_refusals("vm-perfdata", cases);
}

TEST_F(VmPerfdata, ServerFailures) {
  // A reference, so a new influx_url takes effect for the calls below. The old value is copied
  // first and put back at the end, since the fixture's real server is reached through the same
  // setting.
  auto& cfg = services().config;
  const std::string configured = cfg.influx_url;
  {
    StandIn server("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                   "Connection: close\r\n\r\n{}");
    cfg.influx_url = server.url();
    // An HTTP error status gives -4923 with the reason phrase in the message; the reply's body
    // does not appear in it.
    const Refusal status[] = {{"an error status", 811, range("cpu"), -4923, "Error upon perfdata retreival: Bad Request"}};
    expect_refusals("vm-perfdata", status);
    // Valid once the call has returned: the time stamps are asked for in epoch seconds.
    EXPECT_TRUE(server.request_line().starts_with("GET /query?")) << server.request_line();
    EXPECT_NE(server.request_line().find("epoch=s"), std::string::npos) << server.request_line();
  }
  // No server is expected on this loopback port, so the connection itself fails. That has its own
  // code, -4925, and a message without a reason phrase.
  cfg.influx_url = "http://127.0.0.1:1";
  const Refusal refused[] = {{"no server", 811, range("cpu"), -4925, "Error upon perfdata retreival"}};
  expect_refusals("vm-perfdata", refused);
  cfg.influx_url = configured;
}

}  // namespace
}  // namespace methods_vm_test
