// pool-map and pool-map-by-guid through the router on a migrated database: the answers built from
// the pool rows, their capacity samples and datasets, the refusals (a caller limited to vDCs,
// params the decoder refuses) and a statement that fails.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "support/grants.hpp"
#include "router/router_fixture.hpp"

namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

using nivaro_test::global_grants;
using nivaro_test::vdc_grants;

// Sends requests through the router in process and splits the outcome into the two forms the tests
// compare: data() for an answer, refusal() for an error. The grants are handed over as already
// admitted, so a test picks the caller's rights directly. Tests that alter the schema put it back
// themselves, as SetUp only removes rows.
class PoolMaps : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() { RouterDb::SetUpTestSuite(); }
  // Each test starts without pools, capacity samples or datasets.
  void SetUp() override {
    RouterDb::SetUp();
    // Samples and datasets go before the pools whose guid they carry.
    sql("TRUNCATE storage.pool_capacity, storage.dataset; DELETE FROM storage.pool");
  }

  // The request, the grants and the reply address are locals that the routed call refers to; this
  // works because run() returns only once the outcome is there.
  static router_test::RouteOutcome call(const char* method, std::optional<json> params,
                                        const ndd::auth::CallerGrants& grants = global_grants()) {
    const auto request = JsonRpcRequest::create(method, std::move(params));
    const ndd::Result<ndd::auth::CallerGrants, ndd::error::DispatcherError> admitted(grants);
    const std::optional<std::string> reply_to = "client.reply";
    return nivaro_test::run(ndd::router::route_request(request, {}, caller(1), services(), reply_to, &admitted));
  }
  // A refusal is reported with its error text and gives a null json, so the caller's comparison
  // fails as well instead of reading a result that does not exist.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    return out ? out->result->at("data") : json();
  }
  static std::pair<int, std::string> refusal(const router_test::RouteOutcome& out) {
    EXPECT_FALSE(out);
    // An unexpected answer comes back as code 0 with its text, so the failed comparison in the
    // test shows what was returned.
    if (out) return {0, out->result->dump()};
    const auto reply = out.error().to_jsonrpc_response(std::nullopt);
    return {reply.code, reply.message.value_or("")};
  }
};

// Builds one expected pool-map entry. The guid is a string although the column holds a number, and
// name and health are json so that a test can pass null.
json pool(const char* guid, json name, int pct, int node, json health, std::int64_t size, bool consuming) {
  return {{"capacity_pct", pct}, {"consuming", consuming}, {"guid", guid}, {"health", std::move(health)},
          {"name", std::move(name)}, {"node_id", node}, {"size", size}};
}

TEST_F(PoolMaps, PoolMapListsEachPoolOnceUnderItsNode) {
  // Each row covers one rule: a NULL size is answered as 0 (7102), a pool without a node is listed
  // under "0" (7104), and a pool without a sample is left out (7105).
  sql(R"(
    INSERT INTO storage.pool (guid, name, size, current_node, health, disks, redundancy, consuming) VALUES
      (7101, 'a', 100, 3, 'ONLINE', 1, 0, true), (7102, 'b', NULL, 3, 'DEGRADED', 1, 0, false),
      (7103, 'c', 300, 12, 'ONLINE', 1, 0, false), (7104, NULL, 400, NULL, NULL, 1, 0, false),
      (7105, 'no-sample', 500, 3, 'ONLINE', 1, 0, false);
    -- Two samples of one pool (the key dropped for it): the newest counts, the pool is listed once.
    ALTER TABLE storage.pool_capacity DROP CONSTRAINT pool_capacity_pkey;
    INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES
      (7101, 10, now() - interval '2 minutes'), (7101, 11, now()), (7102, 20, now()), (7103, 30, now()),
      (7104, 40, now());
  )");
  const auto out = call("pool-map", json::object());
  // The two samples of 7101 must go before the primary key can be added again. The schema is
  // restored ahead of the checks, so later tests find it whole whatever they show.
  sql("DELETE FROM storage.pool_capacity; ALTER TABLE storage.pool_capacity ADD CONSTRAINT pool_capacity_pkey "
      "PRIMARY KEY (guid)");
  // 7101 shows 11, the newer sample, and not 10.
  EXPECT_EQ(data(out), json({{"0", {pool("7104", nullptr, 40, 0, nullptr, 400, false)}},
                             {"12", {pool("7103", "c", 30, 12, "ONLINE", 300, false)}},
                             {"3",
                              {pool("7101", "a", 11, 3, "ONLINE", 100, true),
                               pool("7102", "b", 20, 3, "DEGRADED", 0, false)}}}));
  // Members in byte order: "12" before "3".
  EXPECT_EQ(data(out).dump().substr(0, 8), "{\"0\":[{\"");
  // The keys are strings, so the order is not numeric: "1" sorts before "3", which puts node 12
  // ahead of node 3.
  EXPECT_LT(data(out).dump().find("\"12\""), data(out).dump().find("\"3\""));
}

TEST_F(PoolMaps, PoolMapWithoutSamplesIsEmptyAndTakesAnyObject) {
  // The pool exists but has no sample, so the empty answer comes from the missing sample and not
  // from an empty pool table.
  sql("INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy) VALUES (7111, 'x', 1, 1, 1, 0)");
  // Absent params, a JSON null, an empty array and an object with unknown members are accepted
  // alike. The first and the last of the list differ: one has no params, the other has params that
  // are null.
  for (const auto& params : {std::optional<json>(), std::optional<json>(json::object()),
                             std::optional<json>(json{{"any", 1}}), std::optional<json>(json::array()),
                             std::optional<json>(nullptr)}) {
    SCOPED_TRACE(params ? params->dump() : "absent");
    EXPECT_EQ(data(call("pool-map", params)), json::object());
  }
}

TEST_F(PoolMaps, Refusals) {
  // One refused call. With scoped set, the caller holds grants for vDC 5 instead of global ones.
  struct Case {
    const char* name;
    const char* method;
    json params;
    bool scoped;
    int code;
    const char* message;  // a part of it
  };
  // The order matters: the last case empties the tables, so cases that need the pool have to stand
  // before it.
  const Case cases[] = {
      {"pool-map: a caller limited to a vDC", "pool-map", json::object(), true, -403, "Access denied"},
      {"pool-map-by-guid: a caller limited to a vDC", "pool-map-by-guid", json::object(), true, -403, "Access denied"},
      {"pool-map: an array with members", "pool-map", json::array({1}), false, -32602, "fewer elements in array"},
      {"pool-map: a string", "pool-map", "x", false, -32602, "struct Params"},
      {"pool-map-by-guid: an array with members", "pool-map-by-guid", json::array({1}), false, -32602,
       "fewer elements in array"},
      {"pool-map-by-guid: a number", "pool-map-by-guid", 5, false, -32602, "struct Params"},
      {"pool-map-by-guid: no pool at all", "pool-map-by-guid", json::object(), false, -29,
       "Unable to obtain pool map data"},
  };
  // With a pool and a sample in place, the first six refusals cannot be caused by missing data,
  // which pool-map-by-guid would answer with -29.
  sql(R"(INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy) VALUES (7121, 'x', 1, 1, 1, 0);
         INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES (7121, 5, now()))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of the case name triggers the delete, so renaming that case would leave the pool in
    // place and turn the expected refusal into an answer.
    if (std::string_view(c.name).ends_with("no pool at all")) sql("DELETE FROM storage.pool_capacity; DELETE FROM storage.pool");
    const auto [code, message] = refusal(call(c.method, c.params, c.scoped ? vdc_grants({5}) : global_grants()));
    EXPECT_EQ(code, c.code);
    EXPECT_THAT(message, testing::HasSubstr(c.message));
  }
}

// A sample the decoder cannot read, or a statement that fails, answers with the database's text.
TEST_F(PoolMaps, AFailedReadAnswersWithTheDatabaseText) {
  sql(R"(
    INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy) VALUES (7131, 'x', 1, 1, 1, 0);
    ALTER TABLE storage.pool_capacity ALTER COLUMN capacity_pct DROP NOT NULL;
    INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES (7131, NULL, now());
  )");
  const auto null_sample = refusal(call("pool-map", json::object()));
  // The NULL row has to be deleted first, as PostgreSQL refuses SET NOT NULL while one is present.
  sql("DELETE FROM storage.pool_capacity; ALTER TABLE storage.pool_capacity ALTER COLUMN capacity_pct SET NOT NULL");
  EXPECT_EQ(null_sample.first, -21);
  EXPECT_THAT(null_sample.second, testing::HasSubstr("capacity_pct"));

  // Renaming the table makes the statements of both methods fail. It gets its name back before the
  // results are checked.
  sql("ALTER TABLE storage.pool_capacity RENAME TO pool_capacity_gone");
  const auto map = refusal(call("pool-map", json::object()));
  const auto by_guid = refusal(call("pool-map-by-guid", json::object()));
  sql("ALTER TABLE storage.pool_capacity_gone RENAME TO pool_capacity");
  EXPECT_EQ(map.first, -21);
  EXPECT_THAT(map.second, testing::HasSubstr("pool_capacity"));
  // pool-map-by-guid uses -29 here and for a map without pools alike; only the message tells the
  // two apart.
  EXPECT_EQ(by_guid.first, -29);
  EXPECT_THAT(by_guid.second, testing::HasSubstr("pool_capacity"));
}

// Builds one expected pool-map-by-guid entry for the sizing test. Its pools share node 4, health
// ONLINE, a name equal to the guid and flags that are off, so just the numbers are passed in.
json detail(const char* guid, std::int64_t size_raw, std::int64_t size, std::int64_t used, std::int64_t free,
            int pct, std::int64_t provisioned, int provisioned_pct) {
  // The shape differs from pool-map: flags are 0 or 1 instead of booleans, and the node member is
  // nodeid, not node_id.
  return {{"capacity_pct", pct}, {"consuming", 0},      {"free", free},
          {"guid", guid},        {"health", "ONLINE"},  {"lif", nullptr},
          {"name", guid},        {"nodeid", 4},         {"provisioned", provisioned},
          {"provisioned_pct", provisioned_pct},         {"resilvering", 0},
          {"scrubbing", 0},      {"size", size},        {"size_raw", size_raw},
          {"used", used}};
}

TEST_F(PoolMaps, PoolMapByGuidComputesSizesAndProvisioning) {
  // 3 disks of which 1 holds redundancy: 3000 raw is 2000 usable.
  sql(R"(
    INSERT INTO storage.pool (guid, name, size, current_node, health, disks, redundancy) VALUES
      (7141, '7141', 3000, 4, 'ONLINE', 3, 1), (7142, '7142', 3000, 4, 'ONLINE', 3, 1),
      (7143, '7143', 3000, 4, 'ONLINE', 3, 1), (7144, '7144', 3000, 4, 'ONLINE', 3, 1);
    INSERT INTO storage.pool_capacity (guid, capacity_pct, ts, used, avail) VALUES
      (7141, 25, now(), 500, 1500), (7142, 50, now(), 1000, 1000), (7143, 75, now(), 1500, 500);
    INSERT INTO storage.dataset (guid, name, pool, volsize) VALUES
      (71411, 'd1', 7141, 1000), (71412, 'd2', 7141, 500), (71421, 'd3', 7142, 2000), (71431, 'd4', 7143, 2999),
      (71441, 'd5', 7144, 800);
  )");
  const auto out = data(call("pool-map-by-guid", json::object()));
  // Provisioned is the sum of the pool's dataset sizes, and its percentage is taken of the usable
  // 2000. For 7141 that is 1000 + 500 = 1500, or 75 percent. For 7143, 2999 is 149.95 percent and
  // is rounded to 150, so values above 100 are not capped.
  EXPECT_EQ(out, json({{"7141", detail("7141", 3000, 2000, 500, 1500, 25, 1500, 75)},
                       {"7142", detail("7142", 3000, 2000, 1000, 1000, 50, 2000, 100)},
                       {"7143", detail("7143", 3000, 2000, 1500, 500, 75, 2999, 150)},
                       // Without a sample: nothing used, no fill level; its datasets still count.
                       {"7144", detail("7144", 3000, 2000, 0, 0, 0, 800, 40)}}));
}

TEST_F(PoolMaps, PoolMapByGuidFlagsNullsAndPoolsWithoutDisks) {
  sql(R"(
    INSERT INTO storage.pool (guid, name, size, current_node, health, lif, disks, redundancy, consuming, scrubbing,
                              resilvering) VALUES
      (7151, NULL, NULL, NULL, NULL, NULL, 1, 0, true, NULL, true),
      (7152, 'nodisks', 1000, 2, 'ONLINE', '10.1.2.3/24', 0, 0, false, true, false);
  )");
  const auto out = data(call("pool-map-by-guid", json::object()));
  // NULL numbers and flags become 0 while NULL texts stay null. With a size of 0 the percentages
  // are 0 too, without a division by zero.
  EXPECT_EQ(out["7151"], json({{"capacity_pct", 0}, {"consuming", 1}, {"free", 0}, {"guid", "7151"},
                               {"health", nullptr}, {"lif", nullptr}, {"name", nullptr}, {"nodeid", 0},
                               {"provisioned", 0}, {"provisioned_pct", 0}, {"resilvering", 1}, {"scrubbing", 0},
                               {"size", 0}, {"size_raw", 0}, {"used", 0}}));
  // No disks, so no usable size: listed with 0 rather than failing the whole map.
  EXPECT_EQ(out["7152"]["size"], 0);
  // The raw size is passed on as stored, even though no usable size can be worked out.
  EXPECT_EQ(out["7152"]["size_raw"], 1000);
  EXPECT_EQ(out["7152"]["scrubbing"], 1);
  // The prefix length stored with the address is cut off.
  EXPECT_EQ(out["7152"]["lif"], "10.1.2.3");
  EXPECT_EQ(out["7152"]["nodeid"], 2);
}

}  // namespace
