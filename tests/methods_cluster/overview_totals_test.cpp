// cluster-overview and cluster-totals through the router against the suite's cluster and its
// InfluxDB database: the figures per node and for the whole cluster, the tenant-scoped caller
// refused, and InfluxDB or the database failing (a stand-in server for the answers a real one
// does not give on demand).
#include <algorithm>

#include "influx/stand_in.hpp"
#include "methods/cluster/cluster_totals.hpp"
#include "methods_cluster/views_stand.hpp"
#include "support/run.hpp"

namespace cluster_test {
namespace {

using nlohmann::json;

// Both methods join figures from the database with figures from InfluxDB. The helpers here change
// shared state, namely the InfluxDB address or a table's name, for the length of one call and put
// it back before returning, so the checks run against the normal setup.
class ClusterFigures : public ViewsStand {
 protected:
  // The VMs' latest figures, stamped now: two VMs on cv-two, one on cv-ten, one on a host the
  // cluster does not know.
  static void write_vm_metrics() {
    // vm_rss is written for VM 41 only, which lets the tests tell the two memory figures apart:
    // the overview works from memoryuse, the totals from vm_rss. The point of cv-ghost belongs to
    // no node, so it is missing from the overview but counts in the totals.
    write_points(
        "bhyve_cpu,hostname=cv-two,vm_id=41 pcpu=150,memoryuse=250,vm_rss=300\n"
        "bhyve_cpu,hostname=cv-two,vm_id=46 pcpu=50,memoryuse=0\n"
        "bhyve_cpu,hostname=cv-ten,vm_id=42 pcpu=100,memoryuse=40\n"
        "bhyve_cpu,hostname=cv-ghost,vm_id=99 pcpu=500,memoryuse=7\n");
  }
  // Points to the stand-in at `url` (or wherever) for one call, then back to the suite's server.
  static Routed call_with_influx(const std::string& url, const char* method) {
    services().config.influx_url = url;
    // The grants carry no tenant list, so the caller is not tenant-scoped and gets as far as the
    // InfluxDB read.
    auto out = call(method, std::nullopt, grants({}));
    services().config.influx_url = influx_url_;
    return out;
  }
  // A statement of the database fails for one call: one of the tables the reads join is renamed.
  static Routed call_without_table(const char* method, const std::string& url) {
    // The rename makes any statement that reads the table fail with an error naming it. It has to
    // be undone before returning, or the later tests would fail on the missing table.
    exec("ALTER TABLE storage.pool_capacity RENAME TO pool_capacity_away");
    auto out = call_with_influx(url, method);
    exec("ALTER TABLE storage.pool_capacity_away RENAME TO pool_capacity");
    return out;
  }
};

// Sorts a copy by guid, so the tests do not depend on the order in which the pools come back. The
// guids are strings and compare as text, which puts "12345678901234567890" before "202".
json sorted_pools(json node) {
  auto& pools = node["pools"];
  std::sort(pools.begin(), pools.end(), [](const json& a, const json& b) { return a["guid"] < b["guid"]; });
  return node;
}

TEST_F(ClusterFigures, OverviewPerNode) {
  write_vm_metrics();
  // The params hold an unknown member to show that it is ignored rather than refused.
  const json got = data(call("cluster-overview", json::object({{"ignored", true}}), grants({})));
  ASSERT_TRUE(got.is_object());
  // Member names sort as text: 10 before 11 before 2.
  std::vector<std::string> names;
  for (const auto& [name, _] : got.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"10", "11", "2"}));

  // Node 2 has 4 cores and 1000 of RAM. Its VMs use 150 + 50 = 200 pcpu, which is 2 cores or 50.00
  // percent, and 250 + 0 of memoryuse, which is 25.00 percent. The RAM available is 1000 - 250 =
  // 750, taken from what is provisioned and not from what is used.
  EXPECT_EQ(sorted_pools(got["2"]), json::parse(R"({
    "node_name": "cv-two", "node_ram": 1000, "node_cpu_cores": 4, "ram": 25, "cores": 50,
    "ram_provisioned": 250, "ram_available": 750,
    "pools": [{"guid": "12345678901234567890", "name": "cv_a", "capacity_pct": 40, "provisioned_pct": 50, "consuming": 1},
              {"guid": "202", "name": "", "capacity_pct": 0, "provisioned_pct": 0, "consuming": 0}],
    "utilization_cores_pct": "50.00", "utilization_ram_pct": "25.00"})"));
  // No RAM or cores reported: the figures it has, and "0.0" although InfluxDB has data for it.
  EXPECT_EQ(got["10"], json::parse(R"({
    "node_name": "cv-ten", "node_ram": 0, "node_cpu_cores": 0, "ram": 0, "cores": 0,
    "ram_provisioned": 100, "ram_available": -100, "pools": [],
    "utilization_cores_pct": "0.0", "utilization_ram_pct": "0.0"})"));
  // Node 11 has RAM and cores but no name and no points in InfluxDB, so its utilisation is "0.0"
  // while 800 - 0 = 800 stays available.
  EXPECT_EQ(got["11"], json::parse(R"({
    "node_name": null, "node_ram": 800, "node_cpu_cores": 8, "ram": 0, "cores": 0,
    "ram_provisioned": 0, "ram_available": 800, "pools": [],
    "utilization_cores_pct": "0.0", "utilization_ram_pct": "0.0"})"));
}

TEST_F(ClusterFigures, OverviewReadsWhatInfluxDbAnswers) {
  const struct {
    const char* name;
    std::string body;
    const char* cores;  // node 2's utilisation
    const char* ram;
  } cases[] = {
      {"a row of time and cpu only: the memory is 0", R"({"results":[{"series":[
         {"name":"bhyve_cpu","tags":{"hostname":"cv-two"},"columns":["time","cpu"],"values":[[0,1.5]]}]}]})",
       "37.50", "0.00"},
      {"a later series for the same host wins", R"({"results":[{"series":[
         {"tags":{"hostname":"cv-two"},"values":[[0,1,100]]},{"tags":{"hostname":"cv-two"},"values":[[0,2,500]]}]}]})",
       "50.00", "50.00"},
      {"an error member", R"({"results":[{"statement_id":0,"error":"database not found"}]})", "0.0", "0.0"},
      {"no results", R"({"results":[]})", "0.0", "0.0"},
      {"unknown hosts and odd rows", R"({"results":[{"series":[
         {"tags":{"hostname":"CV-TWO"},"values":[[0,4,4]]},{"tags":{"hostname":"cv-two"},"values":[]},
         {"tags":{"hostname":"cv-two"},"values":[7]},{"values":[[0,4,4]]}]}]})",
       "0.0", "0.0"},
      {"figures that are no numbers", R"({"results":[{"series":[
         {"tags":{"hostname":"cv-two"},"values":[[0,"4",null]]}]}]})",
       "0.00", "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    influx_test::StandIn server(influx_test::json_answer(c.body));
    const json got = data(call_with_influx(server.url(), "cluster-overview"));
    EXPECT_EQ(got["2"]["utilization_cores_pct"], c.cores);
    EXPECT_EQ(got["2"]["utilization_ram_pct"], c.ram);
  }
}

// The capacity totals add up the nodes of the overview: 4 + 0 + 8 = 12 cores, 1000 + 0 + 800 =
// 1800 of RAM and 250 + 100 + 0 = 350 provisioned. The usage covers each VM written, cv-ghost
// included: 150 + 50 + 100 + 500 = 800 pcpu are 8 cores. The RAM used is 300, the one vm_rss; the
// memoryuse figures would add up to 297.
TEST_F(ClusterFigures, TotalsOfTheCluster) {
  write_vm_metrics();
  EXPECT_EQ(data(call("cluster-totals", json::array(), grants({}))), json::parse(R"({
    "cpu_cores_provisioned": 3, "ram_provisioned": 350, "cpu_cores_total": 12, "ram_total": 1800,
    "space_provisioned": 320, "space_total": 2000, "space_used": 350, "cpu_used": 8, "ram_used": 300})"));
}

TEST_F(ClusterFigures, TotalsReadWhatInfluxDbAnswers) {
  // Builds the result of one statement: a single row of a zero time and the value, or, for
  // nullptr, a result without series, as for a query that matched nothing.
  const auto statement = [](const char* value) {
    return value == nullptr
               ? json{{"statement_id", 0}}
               : json{{"series",
                       {{{"name", "bhyve_cpu"}, {"values", {json::parse(std::string("[0,") + value + "]")}}}}}};
  };
  const struct {
    const char* name;
    // The order matters, since results are told apart by position: cpu first, vm_rss second,
    // memoryuse third. The third counts only when the second has no value at all; a vm_rss of 0 is
    // a value and is kept. Fractions are cut, so 2.5 cores become 2, and figures beyond 64 bits
    // stop at the limits of the type.
    json results;
    std::int64_t cpu_used;
    std::int64_t ram_used;
  } cases[] = {
      {"250 % of pcpu", json::array({statement("2.5"), statement("10"), statement("20")}), 2, 10},
      {"no vm_rss: memoryuse", json::array({statement("1"), statement(nullptr), statement("20")}), 1, 20},
      {"vm_rss of 0 stays", json::array({statement("1"), statement("0"), statement("20")}), 1, 0},
      {"a huge figure saturates", json::array({statement("1e30"), statement("-1e30"), statement(nullptr)}),
       9223372036854775807, std::numeric_limits<std::int64_t>::min()},
      {"no results", json::array(), 0, 0},
      {"results missing", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = json::object();
    // A null here leaves the member out altogether, which is a different body from the empty
    // results array of the row before.
    if (!c.results.is_null()) body["results"] = c.results;
    influx_test::StandIn server(influx_test::json_answer(body.dump()));
    const json got = data(call_with_influx(server.url(), "cluster-totals"));
    EXPECT_EQ(got["cpu_used"], c.cpu_used);
    EXPECT_EQ(got["ram_used"], c.ram_used);
    EXPECT_EQ(got["ram_total"], 1800) << "the database's figures stand";
  }
  // Cutting goes towards zero, so -2.9 becomes -2 and not -3. The next two checks cover what is
  // absent: a row with a time but no value, and a statement index past the end, both read as 0.
  EXPECT_EQ(ndd::methods::cluster::first_series_value(json::parse(R"([{"series":[{"values":[[0,-2.9]]}]}])"), 0), -2);
  EXPECT_EQ(ndd::methods::cluster::first_series_value(json::parse(R"([{"series":[{"values":[[0]]}]}])"), 0), 0);
  EXPECT_EQ(ndd::methods::cluster::first_series_value(json::parse(R"([{"series":[{"values":[[0,1]]}]}])"), 1), 0);
}

TEST_F(ClusterFigures, Refusals) {
  const int closed = zmq_test::closed_port();
  const std::string unreachable = fmt::format("http://127.0.0.1:{}", closed);
  for (const char* method : {"cluster-overview", "cluster-totals"}) {
    SCOPED_TRACE(method);
    // The two methods fail alike but keep separate codes: -15903 to -15905 for the overview,
    // -15923 to -15925 for the totals.
    const bool overview = std::string(method) == "cluster-overview";
    // A tenant-scoped caller sees no cluster figures (the method grants it nothing of its own).
    EXPECT_EQ(refusal(call(method, std::nullopt, grants({}, std::vector<std::int32_t>{5}))),
              (std::pair<std::int32_t, std::string>{-403, "Access denied"}));
    // An empty tenant list still marks the caller as scoped. Only the absence of a list, as in
    // grants({}), opens the figures.
    EXPECT_EQ(refusal(call(method, std::nullopt, grants({}, std::vector<std::int32_t>{}))).first, -403);
    EXPECT_EQ(refusal(call(method, json::array({1}), grants({}))),
              (std::pair<std::int32_t, std::string>{-32602, "invalid length 1, expected fewer elements in array"}));
    EXPECT_EQ(refusal(call(method, json("x"), grants({}))),
              (std::pair<std::int32_t, std::string>{-32602, R"(invalid type: string "x", expected struct Params)"}));

    EXPECT_EQ(refusal(call_with_influx(unreachable, method)),
              (std::pair<std::int32_t, std::string>{overview ? -15905 : -15925, "Error upon perfdata retreival"}));
    {
      // An HTTP status of failure is reported with its reason, "Unauthorized", at the end of the
      // message.
      influx_test::StandIn server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(refusal(call_with_influx(server.url(), method)),
                (std::pair<std::int32_t, std::string>{overview ? -15903 : -15923,
                                                      "Error upon perfdata retreival: Unauthorized"}));
    }
    {
      // The status is good and the length matches the five bytes of the body, so the only thing
      // wrong is that the body is not JSON.
      influx_test::StandIn server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
      EXPECT_EQ(
          refusal(call_with_influx(server.url(), method)),
          (std::pair<std::int32_t, std::string>{overview ? -15904 : -15924, "Unknown error upon perfdata retreival"}));
    }
    // The database's failure is the answer, InfluxDB unreachable or not.
    const auto failed = refusal(call_without_table(method, unreachable));
    EXPECT_EQ(failed.first, -7);
    // Unlike the InfluxDB messages, this one passes on the database's own text, recognised by the
    // name of the missing table.
    EXPECT_NE(failed.second.find("pool_capacity"), std::string::npos) << failed.second;
  }
}

}  // namespace
}  // namespace cluster_test
