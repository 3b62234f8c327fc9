// The SQLite request stores against a real, migrated store database: the job, VM agent,
// node-side and network request stores, the tracking purge and scans, and the start-up rebuild
// of the send-receive port reservations.
#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "core/types/cluster_options.hpp"
#include "sqlite_fixture.hpp"

namespace {

using namespace ndd::stores;
using nivaro_test::run;
using stores_test::run_all;
using stores_test::SqliteStoreTest;
using json = nlohmann::json;
namespace asio = boost::asio;

// Turns a Result of whatever value type into text, so that outcomes of unrelated operations fit in
// one table and compare as strings. The error type must offer to_string(); the value itself is
// dropped, so "ok" says only that the call succeeded.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// --- SQLITE_CONN ---------------------------------------------------------------------------------

TEST_F(SqliteStoreTest, EveryOperationFailsWhileTheConnectionIsUnset) {
  // A separate object is needed here, because SetUp has already given stores_ its connection.
  RequestStores unset(clock_.clock());
  const std::string expected = "Database error: SQLite connection not initialized";
  // Each operation runs to its end while this list is being built, one after the other, and only
  // its text is kept. The in-flight query with empty lists matters most: with a connection it
  // answers an empty set, so this row proves that the missing connection is reported before that
  // answer is given.
  const std::vector<std::pair<const char*, std::string>> outcomes = {
      {"job upsert", error_of(run(unset.jobs().upsert({.rpc_id = "r", .method = "m"})))},
      {"job get", error_of(run(unset.jobs().get("r")))},
      {"job remove", error_of(run(unset.jobs().remove("r")))},
      {"job update_counts", error_of(run(unset.jobs().update_counts("r", 0)))},
      {"vi upsert", error_of(run(unset.vi().upsert({.rpc_id = "r", .method = "m"})))},
      {"vi get", error_of(run(unset.vi().get("r")))},
      {"vi remove", error_of(run(unset.vi().remove("r")))},
      {"vi increment", error_of(run(unset.vi().increment_jobs_processed("r")))},
      {"vi in flight, empty lists", error_of(run(unset.vi().vm_ids_in_flight({}, {}, 0)))},
      {"node upsert", error_of(run(unset.nodes().upsert({.rpc_id = "r", .method = "m"})))},
      {"node get", error_of(run(unset.nodes().get("r")))},
      {"node record_response", error_of(run(unset.nodes().record_response("r", 1, json::object())))},
      {"node update_node_list", error_of(run(unset.nodes().update_node_list("r", json::object())))},
      {"node remove", error_of(run(unset.nodes().remove("r")))},
      {"node list_stale", error_of(run(unset.nodes().list_stale_by_method("pd-replace", 0)))},
      {"node apply_reply", error_of(run(unset.nodes().apply_reply("r", [](NodeRecord&) {})))},
      {"net upsert", error_of(run(unset.net().upsert({.rpc_id = "r", .method = "m"})))},
      {"net get", error_of(run(unset.net().get("r")))},
      {"net mark", error_of(run(unset.net().mark_node_replied("r", "h")))},
      {"net remove", error_of(run(unset.net().remove("r")))},
      {"purge", error_of(run(unset.timeout_scan().purge_tracking("r")))},
      {"heartbeat", error_of(run(unset.timeout_scan().heartbeat_ts("r")))},
      {"stale", error_of(run(unset.timeout_scan().list_stale_rpc_ids(0)))},
      {"image upsert", error_of(run(unset.image_imports().upsert({.rpc_id = "r"})))},
      {"image remove", error_of(run(unset.image_imports().remove("r")))},
      {"image claim", error_of(run(unset.image_imports().claim_next()))},
      {"image has_created", error_of(run(unset.image_imports().has_created()))},
      {"image clear", error_of(run(unset.image_imports().clear()))},
      {"image requeue", error_of(run(unset.image_imports().requeue_running()))},
  };
  // EXPECT and not ASSERT, so that one run names all the operations whose text differs.
  for (const auto& [name, text] : outcomes) EXPECT_EQ(text, expected) << name;
}

// Each slot of the request stores: empty, with its own text, until the dispatcher fills it; a
// second fill keeps the first content.
TEST_F(SqliteStoreTest, EachSlotIsEmptyUntilFilledOnceAndKeepsItsFirstContent) {
  // Again a local object, since the first case has to see the connection slot while it is still
  // empty.
  RequestStores stores(clock_.clock());
  const ndd::core::types::ClusterOptions options;
  // One slot with the steps that act on it. The fill steps are void lambdas, so an ASSERT failing
  // inside one leaves only that lambda; the read that follows in the loop is what then shows that
  // the slot was not filled. A null content means there is no pointer to compare.
  struct Case {
    const char* name;
    std::function<std::string()> read;  // "ok" once filled, else the error text
    std::string empty_text;
    std::function<void()> fill;
    std::function<void()> fill_again;  // checks what a second fill answers
    std::function<const void*()> content;
  };
  // The lambdas capture stores and options by reference and run only in the loop below, so both
  // must outlive this table.
  const Case cases[] = {
      {"sqlite connection", [&] { return error_of(run(stores.jobs().get("r"))); },
       "Database error: SQLite connection not initialized",
       [&] { ASSERT_TRUE(stores.set_sqlite_connection(*pool_)); },
       [&] {
         // The slots differ in how they answer a second fill: the connection returns an error, the
         // port pool succeeds with 0 restored reservations, and the callback waiters give no
         // answer at all.
         auto again = stores.set_sqlite_connection(*pool_);
         ASSERT_FALSE(again);
         EXPECT_EQ(again.error().to_string(), "Database error: SQLite connection already set");
       },
       nullptr},
      {"send-receive ports", [&] { return error_of(stores.snd_rcv_ports()); },
       "Internal error: SndRcvPorts not initialized",
       [&] { ASSERT_TRUE(run(stores.init_snd_rcv_ports(options))); },
       [&] { EXPECT_EQ(run(stores.init_snd_rcv_ports(options)).value(), 0u); },
       [&]() -> const void* { return stores.snd_rcv_ports().value().get(); }},
      {"callback waiters", [&] { return error_of(stores.callback_waiters()); },
       "Internal error: CallbackWaiters not initialized", [&] { stores.init_callback_waiters(); },
       [&] { stores.init_callback_waiters(); },
       [&]() -> const void* { return stores.callback_waiters().value().get(); }},
  };
  // In this order: the port pool reads the open commands through the SQLite connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.empty_text);
    c.fill();
    EXPECT_EQ(c.read(), "ok");
    // The address of the shared object is noted before the second fill. If that fill built a new
    // object, callers holding the earlier one would no longer work on the same state, and the
    // comparison at the end of the loop would fail.
    const void* first = c.content ? c.content() : nullptr;
    c.fill_again();
    EXPECT_EQ(c.read(), "ok") << "the first content stays in use";
    if (c.content) EXPECT_EQ(c.content(), first);
  }
}

// --- job store ----------------------------------------------------------------------------------

JobRecord full_job() {
  // The second node name holds a space and double quotes so that the JSON text of the list has to
  // be escaped and read back. The internal field is a string that happens to contain JSON, and
  // must come back character for character.
  return {.rpc_id = "job-1",
          .method = "edge-create",
          .reply_to = "amq.gen-reply",
          .sync = true,
          .processed = 1,
          .required = 3,
          .errors = 1,
          .node_list = {"node_01", "node \"2\""},
          .parent = "parent-1",
          .service_id = 15,
          .internal = R"({"prev_admin_status":1,"prev_node":null})",
          .edge_id = "0f8e6a4c-5d3b-4a2e-9c1d-7b6a5e4d3c2b",
          .vm_id = 42,
          .uid = 7,
          .cm_role = 1,
          .gi = "1",
          .vdc_id = 9,
          .vm_locked = true};
}

// Writes a sparse record and then a full one under the same id, and after that a full one with
// fields taken away, so the upsert is tested in both directions: filling columns that were NULL
// and clearing columns that had values.
TEST_F(SqliteStoreTest, JobRecordsRoundTripAndAnUpsertReplacesTheWholeRow) {
  const JobRecord minimal{.rpc_id = "job-1", .method = "pd-led"};
  for (const auto& record : {minimal, full_job()}) {
    ASSERT_TRUE(run(stores_->jobs().upsert(record)));
    auto got = run(stores_->jobs().get(record.rpc_id));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, record);
  }
  // Two upserts of job-1 have run by now; a single row shows that the second one replaced the
  // first.
  EXPECT_EQ(count("job_store"), 1);
  // Reads the column past the store, to fix the stored form as well as the round trip: compact
  // JSON without spaces, with the inner quotes escaped.
  EXPECT_EQ(scalar("SELECT node_list FROM job_store"), R"(["node_01","node \"2\""])");
  EXPECT_EQ(scalar("SELECT ts FROM job_store"), std::to_string(clock_.unix_seconds()));

  // Without moving the clock the new ts would equal the old one, and the check below could not
  // tell whether the second upsert stamped the row.
  clock_.advance(std::chrono::seconds(5));
  auto second = full_job();
  second.processed = 0;
  second.errors = 0;
  second.node_list = {};
  // The stored row has vm_id 42. An upsert that skipped unset fields would leave 42 in place, and
  // the comparison with the whole record would fail.
  second.vm_id.reset();
  ASSERT_TRUE(run(stores_->jobs().upsert(second)));
  EXPECT_EQ(**run(stores_->jobs().get("job-1")), second);
  EXPECT_EQ(scalar("SELECT node_list || '|' || ts FROM job_store"), "[]|" + std::to_string(clock_.unix_seconds()));

  // An unknown id is not an error for get, which succeeds with an empty optional, nor for remove,
  // which succeeds without deleting a row.
  EXPECT_EQ(*run(stores_->jobs().get("nope")), std::nullopt);
  ASSERT_TRUE(run(stores_->jobs().remove("nope")));
  ASSERT_TRUE(run(stores_->jobs().remove("job-1")));
  EXPECT_EQ(count("job_store"), 0);
}

// Optional columns and the node list fall back to an empty value when the stored one has the wrong
// type or range, while processed, required and method fail the whole read with an error naming the
// column. SQLite makes such rows possible, because a column's declared type does not by itself
// keep other types out.
TEST_F(SqliteStoreTest, JobRowsWithOddValuesReadLenientlyExceptInRequiredColumns) {
  struct Case {
    const char* name;
    const char* set;  // SET clause applied to a stored full record
    std::function<void(const JobRecord&)> check;
    const char* error;  // expected failure, or nullptr
  };
  // A node list is taken whole or not at all: '["a",1]' gives an empty list, not {"a"}. Outer
  // white space is accepted but other trailing text is not. The value 4294967296 is 2^32, one more
  // than 32 bits can hold. Rows without an error text leave that member null, which the loop uses
  // to pick the branch.
  const Case cases[] = {
      {"node_list an object", "node_list = '{}'", [](const JobRecord& r) { EXPECT_TRUE(r.node_list.empty()); }},
      {"node_list not JSON", "node_list = 'node_01'", [](const JobRecord& r) { EXPECT_TRUE(r.node_list.empty()); }},
      {"node_list with a number", "node_list = '[\"a\",1]'",
       [](const JobRecord& r) { EXPECT_TRUE(r.node_list.empty()); }},
      {"node_list with trailing text", "node_list = '[\"a\"] x'",
       [](const JobRecord& r) { EXPECT_TRUE(r.node_list.empty()); }},
      {"node_list with white space", "node_list = ' [\"a\", \"b\"] '",
       [](const JobRecord& r) {
         EXPECT_EQ(r.node_list, (std::vector<std::string>{"a", "b"}));
       }},
      {"sync 2", "sync = 2", [](const JobRecord& r) { EXPECT_FALSE(r.sync); }},
      {"vm_id text", "vm_id = 'abc'", [](const JobRecord& r) { EXPECT_EQ(r.vm_id, std::nullopt); }},
      {"cm_role real", "cm_role = 2.5", [](const JobRecord& r) { EXPECT_EQ(r.cm_role, std::nullopt); }},
      {"uid beyond 32 bits", "uid = 4294967296", [](const JobRecord& r) { EXPECT_EQ(r.uid, std::nullopt); }},
      {"parent NULL", "parent = NULL", [](const JobRecord& r) { EXPECT_EQ(r.parent, std::nullopt); }},
      {"processed text", "processed = 'abc'", nullptr,
       "Database error: Query Error: error occurred while decoding column \"processed\": cannot read TEXT as a "
       "32-bit integer"},
      {"required beyond 32 bits", "required = 4294967296", nullptr,
       "Database error: Query Error: error occurred while decoding column \"required\": 4294967296 is out of "
       "range for a 32-bit integer"},
      {"method a blob", "method = x'00'", nullptr,
       "Database error: Query Error: error occurred while decoding column \"method\": cannot read BLOB as text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Storing the full record again before each case undoes the previous case's damage, so the
    // cases do not depend on their order.
    ASSERT_TRUE(run(stores_->jobs().upsert(full_job())));
    // The store's own interface takes typed values and cannot write these, so the column is
    // changed with plain SQL.
    exec(std::string("UPDATE job_store SET ") + c.set);
    auto got = run(stores_->jobs().get("job-1"));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      c.check(**got);
    }
  }
}

// Each call adds one to processed and the given step to errors, and returns the counts after its
// own change. An unknown id is an error here, unlike in get and remove, because there are no
// counts to return.
TEST_F(SqliteStoreTest, UpdateCountsCountsEachReplyAndStampsTheDatabaseTime) {
  ASSERT_TRUE(run(stores_->jobs().upsert({.rpc_id = "net-1", .method = "nets-create", .required = 3})));
  // The expected triples are processed, required, errors. Steps 0, 1, 0 take the row from 0 of 3
  // to {1,3,0}, then {2,3,1}, then {3,3,1}: errors stays at 1 when the last step is 0.
  const std::vector<std::pair<int, JobCounts>> steps = {{0, {1, 3, 0}}, {1, {2, 3, 1}}, {0, {3, 3, 1}}};
  for (const auto& [increment, expected] : steps) {
    auto counts = run(stores_->jobs().update_counts("net-1", increment));
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, expected);
  }
  // strftime's text lands as an integer, so the scans compare it as one.
  EXPECT_EQ(scalar("SELECT typeof(ts) FROM job_store"), "integer");
  auto missing = run(stores_->jobs().update_counts("nope", 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Database error: job_store record not found: nope");
}

// Checks that adding to the counters and reading them back is one indivisible step. If two replies
// could read the same old value, a number would appear twice and the final total would fall short.
TEST_F(SqliteStoreTest, ConcurrentRepliesAreAllCountedEachWithItsOwnStep) {
  constexpr int kReplies = 64;
  ASSERT_TRUE(run(stores_->jobs().upsert({.rpc_id = "net-1", .method = "nets-create", .required = kReplies})));
  std::vector<asio::awaitable<ndd::Result<JobCounts, ndd::error::DispatcherError>>> replies;
  // The step alternates between 0 and 1, so 32 of the 64 replies count as errors. The calls are
  // collected first and handed to run_all together, so that they can overlap.
  for (int i = 0; i < kReplies; ++i) replies.push_back(stores_->jobs().update_counts("net-1", i % 2));
  std::vector<int> seen;
  for (auto& r : run_all(std::move(replies))) {
    ASSERT_TRUE(r) << r.error().to_string();
    seen.push_back(r->processed);
  }
  // Replies may finish in any order, so the counts are sorted before they are compared with 1 to
  // 64. That sequence leaves no room for a gap or a duplicate, and so just one reply can have seen
  // 64.
  std::ranges::sort(seen);
  std::vector<int> expected(kReplies);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seen, expected) << "exactly one reply sees the request complete";
  EXPECT_EQ(scalar("SELECT processed || '/' || errors FROM job_store"), "64/32");
}

// --- VM agent request store ---------------------------------------------------------------------

ViRecord full_vi() {
  // The pool_guid is the largest unsigned 64-bit number. It is beyond SQLite's signed 64-bit
  // integers, so it has to survive as text without being turned into a number.
  return {.rpc_id = "vi-1",
          .method = "vm-backup-restore",
          .hw_version = 4,
          .api_version = 4,
          .vm_id = 17,
          .params = json{{"node_id", 3}, {"target_dataset", "z01/.ndmp/x"}},
          .reply = json{{"data", json::array({1, 2})}},
          .jobs_processed = 0,
          .jobs_required = 1,
          .jobs_done = 2,
          .jobs2run = 3,
          .upper_id = "up-1",
          .parent = "parent-1",
          .svc_parent = "svc",
          .svc_data = "data",
          .pool_guid = "18446744073709551615",
          .pool_name = "z01",
          .snd_rcv_port = SndRcvPort{3, 205}};
}

// Follows the pattern of the job store test: sparse record, full record, then a full record with
// params and the port removed, all under one id.
TEST_F(SqliteStoreTest, ViRecordsRoundTripAndAnUpsertReplacesTheWholeRow) {
  const ViRecord minimal{.rpc_id = "vi-1", .method = "vms-suspend-pool", .pool_name = "z01"};
  for (const auto& record : {minimal, full_vi()}) {
    ASSERT_TRUE(run(stores_->vi().upsert(record)));
    auto got = run(stores_->vi().get(record.rpc_id));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(**got, record);
  }
  // The keys are in alphabetical order because nlohmann::json sorts object keys by default, which
  // makes this text stable enough to compare.
  EXPECT_EQ(scalar("SELECT params FROM vireq_store"), R"({"node_id":3,"target_dataset":"z01/.ndmp/x"})");
  clock_.advance(std::chrono::seconds(9));
  auto second = full_vi();
  second.jobs_processed = 5;
  second.params.reset();
  second.snd_rcv_port.reset();
  ASSERT_TRUE(run(stores_->vi().upsert(second)));
  EXPECT_EQ(**run(stores_->vi().get("vi-1")), second);
  // In SQL, joining NULL to a string gives NULL, so without coalesce the cleared params would
  // swallow the timestamp and the query would show neither.
  EXPECT_EQ(scalar("SELECT coalesce(params, 'NULL') || '|' || ts FROM vireq_store"),
            "NULL|" + std::to_string(clock_.unix_seconds()));
  EXPECT_EQ(count("vireq_store"), 1);
  EXPECT_EQ(*run(stores_->vi().get("nope")), std::nullopt);
  ASSERT_TRUE(run(stores_->vi().remove("nope")));
}

// The split between lenient and strict columns is not the same as in the job store: text in vm_id
// reads as no value there but fails the read here, where only NULL means no value.
TEST_F(SqliteStoreTest, ViRowsWithOddValues) {
  struct Case {
    const char* name;
    const char* set;
    std::function<void(const ViRecord&)> check;
    const char* error;
  };
  // The params column accepts any valid JSON, so '17' reads as a number and not as nothing. Port
  // 70000 does not fit in 16 bits, and then the whole node and port pair is dropped, even though
  // its node part is still in the row.
  const Case cases[] = {
      {"params not JSON", "params = 'vm_id=17'", [](const ViRecord& r) { EXPECT_EQ(r.params, std::nullopt); }},
      {"reply not JSON", "reply = '{'", [](const ViRecord& r) { EXPECT_EQ(r.reply, std::nullopt); }},
      {"params a JSON number", "params = '17'", [](const ViRecord& r) { EXPECT_EQ(r.params, json(17)); }},
      {"vm_id NULL", "vm_id = NULL", [](const ViRecord& r) { EXPECT_EQ(r.vm_id, std::nullopt); }},
      {"port out of range", "snd_rcv_port = 70000", [](const ViRecord& r) { EXPECT_EQ(r.snd_rcv_port, std::nullopt); }},
      {"vm_id text", "vm_id = 'abc'", nullptr,
       "Database error: Query Error: error occurred while decoding column \"vm_id\": cannot read TEXT as a 32-bit "
       "integer"},
      {"jobs_done text", "jobs_done = 'x'", nullptr,
       "Database error: Query Error: error occurred while decoding column \"jobs_done\": cannot read TEXT as a "
       "32-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(stores_->vi().upsert(full_vi())));
    exec(std::string("UPDATE vireq_store SET ") + c.set);
    auto got = run(stores_->vi().get("vi-1"));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      c.check(**got);
    }
  }
  // Puts back an undamaged row, so the check after the failed write has a known record to compare
  // with.
  ASSERT_TRUE(run(stores_->vi().upsert(full_vi())));
  auto bad = full_vi();
  // A lone 0xff byte is not valid UTF-8, and nlohmann::json refuses by default to serialize such a
  // string. The store has to turn that into an error result, and has to do so before it touches
  // the existing row.
  bad.params = json{{"name", "\xff"}};
  auto written = run(stores_->vi().upsert(bad));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind_name(), "SerializationError");
  EXPECT_EQ(**run(stores_->vi().get("vi-1")), full_vi()) << "nothing written";
}

TEST_F(SqliteStoreTest, IncrementJobsProcessedCountsFromTheStoredValue) {
  ASSERT_TRUE(run(stores_->vi().upsert({.rpc_id = "inv", .method = "host-inventory", .jobs_required = 3})));
  // The function returns the value after the increment, so a row starting at 0 answers 1, 2, 3.
  // The third answer equals jobs_required, which is how a caller can tell that its reply was the
  // last one.
  for (int expected : {1, 2, 3}) EXPECT_EQ(run(stores_->vi().increment_jobs_processed("inv")).value(), expected);
  EXPECT_EQ(scalar("SELECT typeof(ts) FROM vireq_store"), "integer");
  // A relayed migration requires 0: its first reply is already not below that.
  ASSERT_TRUE(run(stores_->vi().upsert({.rpc_id = "mig", .method = "vm-migration", .jobs_required = 0})));
  EXPECT_GE(run(stores_->vi().increment_jobs_processed("mig")).value(), 0);
  auto missing = run(stores_->vi().increment_jobs_processed("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Database error: vireq_store record not found: nope");
}

// The same check as for the job counters, on the agent table and repeated in several rounds, since
// a race may not show in a single one.
TEST_F(SqliteStoreTest, ConcurrentIncrementsEachSeeTheirOwnCount) {
  constexpr int kReplies = 64;
  for (int round = 0; round < 4; ++round) {
    // An id of its own for each round gives a row whose count starts at 0.
    const auto id = "inv-" + std::to_string(round);
    ASSERT_TRUE(run(stores_->vi().upsert({.rpc_id = id, .method = "vm-inventory", .jobs_required = kReplies})));
    std::vector<asio::awaitable<ndd::Result<std::int32_t, ndd::error::DispatcherError>>> replies;
    for (int i = 0; i < kReplies; ++i) replies.push_back(stores_->vi().increment_jobs_processed(id));
    std::vector<int> seen;
    for (auto& r : run_all(std::move(replies))) {
      ASSERT_TRUE(r) << r.error().to_string();
      seen.push_back(*r);
    }
    std::ranges::sort(seen);
    std::vector<int> expected(kReplies);
    std::iota(expected.begin(), expected.end(), 1);
    ASSERT_EQ(seen, expected) << "two replies must never both find the command complete";
  }
}

// The query returns the VMs that have a row newer than the cut-off with one of the given methods,
// limited to the VMs asked about.
TEST_F(SqliteStoreTest, VmIdsInFlightByMethodAndCutOff) {
  // The rows are written with plain SQL because an upsert would stamp ts from the clock, and this
  // test needs exact times on both sides of the cut-off. Row r7 has no VM and must not disturb any
  // case.
  exec(
      "INSERT INTO vireq_store (rpc_id, method, hw_version, api_version, vm_id, ts) VALUES "
      "('r1', 'vms-start', 4, 4, 1, 1000), ('r2', 'vms-restart', 4, 4, 1, 1001), ('r3', 'vms-start', 4, 4, 1, 1002), "
      "('r4', 'vms-start', 4, 4, 2, 1000), ('r5', 'vms-stop', 4, 4, 3, 5000), ('r6', 'vms-start', 4, 4, 4, 5000), "
      "('r7', 'vms-start', 4, 4, NULL, 5000)");
  using Set = std::unordered_set<std::int32_t>;
  struct Case {
    const char* name;
    std::vector<std::int32_t> vms;
    std::vector<std::string> methods;
    std::int64_t cutoff;
    Set expected;
  };
  // The cut-off is exclusive. At 1000, r1 and r4 drop out, while r2 (1001) and r3 (1002) both
  // belong to VM 1, giving {1}. At 999, r4 counts too and adds VM 2. VM 3 is missing from both
  // because its only row is a vms-stop. An empty list of VMs or methods matches nothing; it does
  // not mean no filter.
  const Case cases[] = {
      {"two rows of one VM, once", {1, 2, 3}, {"vms-start", "vms-restart"}, 1000, {1}},
      {"a second earlier", {1, 2, 3}, {"vms-start", "vms-restart"}, 999, {1, 2}},
      {"other method", {3}, {"vms-start"}, 0, {}},
      {"other VM", {5}, {"vms-start"}, 0, {}},
      {"no VMs", {}, {"vms-start"}, 0, {}},
      {"no methods", {1}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = run(stores_->vi().vm_ids_in_flight(c.vms, c.methods, c.cutoff));
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// --- node-side request store ---------------------------------------------------------------------

NodeRecord inventory_record() {
  // The nodes count is stored as given and not derived from node_list: here it is 1 while the list
  // names two hosts.
  return {.rpc_id = "ns-1",
          .method = "node-inventory",
          .params = json::object(),
          .response = json{{"node", json::object()}},
          .nodes = 1,
          .node_list = json{{"node_01", 0}, {"node_02", 0}}};
}

TEST_F(SqliteStoreTest, NodeRecordsRoundTrip) {
  auto single = inventory_record();
  single.single_node = 7;
  single.params = json{{"node_id", 7}, {"path", "/dev/da0"}};
  // The record with single_node set comes second, so that the upsert after the loop can show that
  // a record without it puts the column back to NULL.
  for (const auto& record : {inventory_record(), single}) {
    ASSERT_TRUE(run(stores_->nodes().upsert(record)));
    EXPECT_EQ(**run(stores_->nodes().get("ns-1")), record);
  }
  EXPECT_EQ(count("nodereq_store"), 1);
  ASSERT_TRUE(run(stores_->nodes().upsert(inventory_record())));
  EXPECT_EQ(scalar("SELECT coalesce(single_node, 'NULL') FROM nodereq_store"), "NULL");
  EXPECT_EQ(*run(stores_->nodes().get("nope")), std::nullopt);

  auto bad = inventory_record();
  bad.params = json{{"path", "\xff"}};
  auto written = run(stores_->nodes().upsert(bad));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind_name(), "SerializationError");
}

// For these three columns a NULL, broken text and a blob all read as an empty object instead of
// failing the read, so one damaged column does not hide the rest of the record.
TEST_F(SqliteStoreTest, NodeJsonColumnsThatDoNotReadAreEmptyObjects) {
  for (const char* column : {"params", "response", "node_list"}) {
    for (const char* value : {"NULL", "'not json'", "x'7b7d'"}) {
      SCOPED_TRACE(fmt::format("{} = {}", column, value));
      // Repeated for each value, so that exactly one column is damaged at a time.
      ASSERT_TRUE(run(stores_->nodes().upsert(inventory_record())));
      exec(fmt::format("UPDATE nodereq_store SET {} = {}", column, value));
      auto got = run(stores_->nodes().get("ns-1"));
      ASSERT_TRUE(got) << got.error().to_string();
      const auto& r = **got;
      // Binds to the member that matches the column under test; the reference stays valid because
      // got lives until the end of the loop body.
      const json& field = std::string(column) == "params"     ? r.params
                          : std::string(column) == "response" ? r.response
                                                              : r.node_list;
      EXPECT_EQ(field, json::object());
    }
  }
}

// Two readers of the same row differ on purpose in this check: get refuses a NULL count, while the
// stale listing reads it as 0 and still returns the row.
TEST_F(SqliteStoreTest, NullNodesFailsGetButListsAsZero) {
  ASSERT_TRUE(run(stores_->nodes().upsert({.rpc_id = "pd-1", .method = "pd-replace", .nodes = 1})));
  // The time is set 10 seconds back because the listing takes only rows strictly older than its
  // cut-off, which below is the current clock time.
  exec(fmt::format("UPDATE nodereq_store SET nodes = NULL, ts = {}", clock_.unix_seconds() - 10));
  auto got = run(stores_->nodes().get("pd-1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "Database error: Type Error: A null value was encountered while decoding \"nodes\"");
  auto stale = run(stores_->nodes().list_stale_by_method("pd-replace", clock_.unix_seconds()));
  ASSERT_TRUE(stale) << stale.error().to_string();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ((*stale)[0].nodes, 0);
}

TEST_F(SqliteStoreTest, RecordResponseAndUpdateNodeListRewriteTheirColumns) {
  // An update that matches no row succeeds without a sign of it, so a caller cannot tell from the
  // result whether the request still exists.
  ASSERT_TRUE(run(stores_->nodes().record_response("nope", 2, json::object())));
  ASSERT_TRUE(run(stores_->nodes().update_node_list("nope", json::object())));
  EXPECT_EQ(count("nodereq_store"), 0) << "nothing created";

  ASSERT_TRUE(run(stores_->nodes().upsert(inventory_record())));
  clock_.advance(std::chrono::seconds(3));
  const json response = {{"node", {{"node_01", {{"cpus", 8}}}}}};
  ASSERT_TRUE(run(stores_->nodes().record_response("ns-1", 2, response)));
  // Comparing the whole record, with just the rewritten fields changed, shows that the other
  // columns were left alone.
  auto expected = inventory_record();
  expected.nodes = 2;
  expected.response = response;
  EXPECT_EQ(**run(stores_->nodes().get("ns-1")), expected);
  EXPECT_EQ(scalar("SELECT ts FROM nodereq_store"), std::to_string(clock_.unix_seconds()));
  ASSERT_TRUE(run(stores_->nodes().update_node_list("ns-1", json::object())));
  expected.node_list = json::object();
  EXPECT_EQ(**run(stores_->nodes().get("ns-1")), expected);
  ASSERT_TRUE(run(stores_->nodes().remove("ns-1")));
  // The second remove finds no row and must succeed as well.
  ASSERT_TRUE(run(stores_->nodes().remove("ns-1")));
}

TEST_F(SqliteStoreTest, ListStaleByMethodTakesRowsStrictlyOlderThanTheCutOff) {
  const std::int64_t t = 50'000;
  // The text goes through fmt, so doubled braces stand for single ones and '{{}}' reaches SQLite
  // as '{}'. The two open placeholders take t - 1 and t: 49999 is older than the cut-off and is
  // listed, 50000 is not. The third row is far older but has another method.
  exec(fmt::format(
      "INSERT INTO nodereq_store (rpc_id, method, params, response, nodes, node_list, ts) VALUES "
      "('old', 'pd-replace', '{{\"node_id\":3,\"pool\":\"z01\"}}', '{{}}', 1, '{{}}', {}), "
      "('now', 'pd-replace', '{{}}', '{{}}', 1, '{{}}', {}), ('other', 'pd-info', '{{}}', '{{}}', 1, '{{}}', 1)",
      t - 1, t));
  auto stale = run(stores_->nodes().list_stale_by_method("pd-replace", t));
  ASSERT_TRUE(stale) << stale.error().to_string();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ((*stale)[0].rpc_id, "old");
  EXPECT_EQ((*stale)[0].params, (json{{"node_id", 3}, {"pool", "z01"}}));
}

// Each reply changes three fields of one record through a callback. Reading, changing and writing
// back must happen as one unit, or a reply working from an old copy would bring back a host or
// drop a response that another reply had handled.
TEST_F(SqliteStoreTest, ConcurrentNodeRepliesEachCountOnceAndOneCompletes) {
  constexpr int kNodes = 24;
  for (int round = 0; round < 3; ++round) {
    // The id is the same in all rounds; the upsert below resets the count, the host list and the
    // responses left by the round before.
    NodeRecord record{.rpc_id = "cfg-1", .method = "node-config-get", .response = json::object(), .nodes = kNodes};
    for (int i = 0; i < kNodes; ++i) record.node_list[fmt::format("node_{:02}", i)] = 0;
    ASSERT_TRUE(run(stores_->nodes().upsert(record)));

    std::vector<asio::awaitable<ndd::Result<std::optional<NodeRecord>, ndd::error::DispatcherError>>> replies;
    for (int i = 0; i < kNodes; ++i) {
      const auto host = fmt::format("node_{:02}", i);
      // The host is captured by value because the callback runs later, in run_all, when the loop
      // variable it came from no longer exists.
      replies.push_back(stores_->nodes().apply_reply("cfg-1", [host](NodeRecord& r) {
        r.nodes -= 1;
        r.node_list.erase(host);
        r.response[host] = {{"class", 1}};
      }));
    }
    int completed = 0;
    for (auto& r : run_all(std::move(replies))) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(*r);
      // The returned record is the state right after that reply's own change, so the count reaches
      // 0 in one reply only, and by then the host list must be empty too.
      if ((*r)->nodes == 0) {
        ++completed;
        EXPECT_TRUE((*r)->node_list.empty());
      }
    }
    EXPECT_EQ(completed, 1);
    auto final_row = **run(stores_->nodes().get("cfg-1"));
    EXPECT_EQ(final_row.nodes, 0);
    EXPECT_EQ(final_row.node_list, json::object());
    ASSERT_EQ(final_row.response.size(), static_cast<std::size_t>(kNodes)) << "no reply undid another";
  }

  // For an unknown id the result is a success without a record, and the callback must not run, as
  // there is nothing for it to change.
  bool called = false;
  auto none = run(stores_->nodes().apply_reply("nope", [&](NodeRecord&) { called = true; }));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(called);
}

// --- network request store -----------------------------------------------------------------------

NetRecord net_record(std::vector<std::string> nodes) {
  // Members of a braced initializer are evaluated in the order written, so the size is read before
  // the vector is moved into node_list. Swapping the two would count a moved-from vector. The
  // required count is never below 1: two nodes give 2, and an empty list gives 1.
  return {.rpc_id = "net-1",
          .method = "nets-create",
          .params = json{{"id", 12}, {"name", "n"}},
          .jobs_required = static_cast<std::int32_t>(std::max<std::size_t>(nodes.size(), 1)),
          .node_list = std::move(nodes)};
}

// The call returns the record as it is after the removal, together with a flag that is true only
// if the host was still pending. That flag lets a caller tell a first reply from a repeated one.
TEST_F(SqliteStoreTest, MarkNodeRepliedTakesExactlyTheNamedNodeOff) {
  ASSERT_TRUE(run(stores_->net().upsert(net_record({"A", "B"}))));
  const auto ts = [&] { return scalar("SELECT ts FROM netreq_store").value(); };
  struct Step {
    const char* host;
    std::vector<std::string> list;
    bool pending;
    bool rewritten;
  };
  // Host names match exactly: "b" and " B" do not remove "B". The second "A" finds nothing to
  // remove, so it reports false and leaves the row unwritten. The last step empties the list and
  // still reports true.
  const Step steps[] = {
      {"A", {"B"}, true, true},    {"A", {"B"}, false, false}, {"b", {"B"}, false, false},
      {" B", {"B"}, false, false}, {"B", {}, true, true},
  };
  for (const auto& s : steps) {
    // A rewritten row gets the current clock time, so one second per step makes a write visible as
    // a changed ts, and a step that must not write is caught if ts moves.
    clock_.advance(std::chrono::seconds(1));
    const auto before = ts();
    auto r = run(stores_->net().mark_node_replied("net-1", s.host));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->first.node_list, s.list) << s.host;
    EXPECT_EQ((*r)->second, s.pending) << s.host;
    EXPECT_EQ(ts() != before, s.rewritten) << s.host;
  }
  EXPECT_EQ(scalar("SELECT node_list FROM netreq_store"), "[]");

  // A host listed twice is removed completely by one reply: {"A","B","A"} becomes {"B"}, so a
  // duplicate cannot keep the request open.
  ASSERT_TRUE(run(stores_->net().upsert(net_record({"A", "B", "A"}))));
  EXPECT_EQ(run(stores_->net().mark_node_replied("net-1", "A")).value()->first.node_list,
            std::vector<std::string>{"B"});

  // A request with an empty node list has no host to wait for. Marking a reply on it returns the
  // record unchanged with a false flag, which differs from the empty optional given for an unknown
  // id.
  auto bootstrap = net_record({});
  bootstrap.rpc_id = "boot-1";
  bootstrap.method = "bootstrap";
  bootstrap.jobs_required = 0;
  ASSERT_TRUE(run(stores_->net().upsert(bootstrap)));
  auto b = run(stores_->net().mark_node_replied("boot-1", "node_01")).value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, bootstrap);
  EXPECT_FALSE(b->second);

  EXPECT_EQ(run(stores_->net().mark_node_replied("nope", "A")).value(), std::nullopt);
  EXPECT_EQ(count("netreq_store"), 2);
}

TEST_F(SqliteStoreTest, NetRowsWithOddValues) {
  ASSERT_TRUE(run(stores_->net().upsert(net_record({"A"}))));
  EXPECT_EQ(scalar("SELECT coalesce(response, 'NULL') FROM netreq_store"), "NULL");
  EXPECT_EQ(run(stores_->net().get("net-1")).value()->response, std::nullopt);
  // Each damaged column has its own fallback: response becomes no value, params an empty object,
  // and node_list an empty list, since an object is not an array of names.
  exec("UPDATE netreq_store SET response = 'x', params = 'y', node_list = '{}'");
  auto r = run(stores_->net().get("net-1"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->response, std::nullopt);
  EXPECT_EQ((*r)->params, json::object());
  EXPECT_TRUE((*r)->node_list.empty());
  // The count has no fallback. With text in it the read fails, and it must not pass for a request
  // that requires nothing.
  exec("UPDATE netreq_store SET jobs_required = 'many'");
  EXPECT_FALSE(run(stores_->net().get("net-1")));
  ASSERT_TRUE(run(stores_->net().remove("net-1")));
  ASSERT_TRUE(run(stores_->net().remove("net-1")));
  EXPECT_EQ(run(stores_->net().get("net-1")).value(), std::nullopt);
}

// All hosts reply at once to one stored list. If each reply wrote back a list it had read earlier,
// removed hosts would return and the request could stay open with no reply left to come.
TEST_F(SqliteStoreTest, ConcurrentNodeRepliesNeverUndoEachOthersRemoval) {
  constexpr int kNodes = 24;
  std::vector<std::string> hosts;
  for (int i = 0; i < kNodes; ++i) hosts.push_back(fmt::format("host-{}", i));
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(run(stores_->net().upsert(net_record(hosts))));
    std::vector<asio::awaitable<ndd::Result<std::optional<std::pair<NetRecord, bool>>, ndd::error::DispatcherError>>>
        replies;
    for (const auto& h : hosts) replies.push_back(stores_->net().mark_node_replied("net-1", h));
    int emptied = 0;
    for (auto& r : run_all(std::move(replies))) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(*r);
      EXPECT_TRUE((*r)->second) << "every node was pending once";
      // Only the reply that removes the last host may see an empty list; more than one would mean
      // that the request is completed twice.
      if ((*r)->first.node_list.empty()) ++emptied;
    }
    EXPECT_EQ(emptied, 1);
    ASSERT_EQ(scalar("SELECT node_list FROM netreq_store"), "[]");
  }
}

TEST_F(SqliteStoreTest, TheWithVariantsWorkOnTheCallersConnection) {
  const NetStore net = stores_->net();
  // Both calls get the connection that the transaction already holds, so the read sees the row
  // before it is committed. The callback has to return a DbError while the stores return their own
  // error type, hence the conversion by text on each failure.
  auto r = run(pool_->tx([&](SQLite::Database& db) -> ndd::Result<std::optional<NetRecord>, ndd::db::DbError> {
    if (auto w = net.upsert_with(db, net_record({"A"})); !w)
      return ndd::unexpected(ndd::db::DbError::other(w.error().to_string()));
    auto got = NetStore::get_with(db, "net-1");
    if (!got) return ndd::unexpected(ndd::db::DbError::other(got.error().to_string()));
    return *got;
  }));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(**r, net_record({"A"}));
}

// --- request tracking purge and scans -------------------------------------------------------------

class TrackingTest : public SqliteStoreTest {
 protected:
  // One row of `rpc_id` in a table, with the given ts and dependency columns.
  void row(const std::string& table, const std::string& rpc_id, std::int64_t ts, const std::string& extra_cols = "",
           const std::string& extra_vals = "") {
    // The id and ts columns are shared by the five tracking tables; the branches add the further
    // columns that this helper fills for each table. The tgtreq_store rows need no addition.
    std::string cols = "rpc_id, ts";
    std::string vals = fmt::format("'{}', {}", rpc_id, ts);
    if (table == "job_store") {
      cols += ", method";
      vals += ", 'm'";
    } else if (table == "vireq_store") {
      cols += ", method, hw_version, api_version";
      vals += ", 'm', 4, 4";
    } else if (table == "netreq_store") {
      cols += ", method, params, node_list";
      vals += ", 'm', '{}', '[]'";
    } else if (table == "nodereq_store") {
      cols += ", method";
      vals += ", 'm'";
    }
    // Extra values are pasted into the statement as SQL, so a caller must put the quotes around a
    // string itself, as in "'R'".
    if (!extra_cols.empty()) {
      cols += ", " + extra_cols;
      vals += ", " + extra_vals;
    }
    exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, vals));
  }
  std::string ids(const std::string& table) {
    // The ids are sorted in the inner query so that the joined text can be compared. Over an empty
    // table group_concat gives NULL, which coalesce turns into an empty string.
    return scalar("SELECT coalesce(group_concat(rpc_id, ','), '') FROM (SELECT rpc_id FROM " + table +
                  " ORDER BY rpc_id)")
        .value();
  }
};

TEST(RequestStoreStatements, TextsNameTheTablesInTheirOrder) {
  // The id is bound once for each table, as five separate parameters.
  EXPECT_EQ(request_store_latest_ts_sql(),
            "SELECT MAX(ts) AS max_ts FROM (SELECT ts FROM job_store WHERE rpc_id = ?1 UNION ALL SELECT ts FROM "
            "vireq_store WHERE rpc_id = ?2 UNION ALL SELECT ts FROM netreq_store WHERE rpc_id = ?3 UNION ALL SELECT ts "
            "FROM nodereq_store WHERE rpc_id = ?4 UNION ALL SELECT ts FROM tgtreq_store WHERE rpc_id = ?5)");
  // Grouping by id puts the rows from different tables together, so a request is judged by its
  // newest row and is returned once, however many tables it appears in.
  EXPECT_EQ(request_store_stale_ids_sql(),
            "SELECT rpc_id FROM (SELECT rpc_id, ts FROM job_store UNION ALL SELECT rpc_id, ts FROM vireq_store UNION "
            "ALL SELECT rpc_id, ts FROM netreq_store UNION ALL SELECT rpc_id, ts FROM nodereq_store UNION ALL SELECT "
            "rpc_id, ts FROM tgtreq_store) GROUP BY rpc_id HAVING MAX(ts) < ?1");
  // The order is part of the contract: the request's own rows go first, then the rows that name it
  // as upper_id or parent. The failed purge test relies on netreq_store coming third.
  EXPECT_EQ(vireq_purge_statements(),
            (std::vector<std::string>{"DELETE FROM job_store WHERE rpc_id = ?1", "DELETE FROM vireq_store WHERE rpc_id = ?1",
                                      "DELETE FROM netreq_store WHERE rpc_id = ?1",
                                      "DELETE FROM nodereq_store WHERE rpc_id = ?1",
                                      "DELETE FROM tgtreq_store WHERE rpc_id = ?1",
                                      "DELETE FROM vireq_store WHERE upper_id = ?1 OR parent = ?1",
                                      "DELETE FROM job_store WHERE parent = ?1"}));
}

// Dependents are matched by the purged id alone. Deleting parent-child does not lead on to its own
// child, so grandchild stays although its parent is gone, and the same holds for job-grandchild.
TEST_F(TrackingTest, PurgeRemovesTheRequestAndOneLevelOfDependents) {
  for (const char* t : {"job_store", "vireq_store", "netreq_store", "nodereq_store", "tgtreq_store"}) row(t, "R", 1);
  row("vireq_store", "up-child", 1, "upper_id", "'R'");
  row("vireq_store", "parent-child", 1, "parent", "'R'");
  row("vireq_store", "grandchild", 1, "parent", "'parent-child'");
  row("job_store", "job-child", 1, "parent", "'R'");
  row("job_store", "job-grandchild", 1, "parent", "'job-child'");
  row("netreq_store", "other", 1);
  ASSERT_TRUE(run(stores_->timeout_scan().purge_tracking("R")));
  EXPECT_EQ(ids("job_store"), "job-grandchild");
  EXPECT_EQ(ids("vireq_store"), "grandchild");
  EXPECT_EQ(ids("netreq_store"), "other");
  EXPECT_EQ(ids("nodereq_store"), "");
  EXPECT_EQ(ids("tgtreq_store"), "");
  ASSERT_TRUE(run(stores_->timeout_scan().purge_tracking("R"))) << "a request without rows";
}

// When the table is missing, the deletes on job_store and vireq_store have already run. Finding
// their rows afterwards shows that the whole purge is one transaction that was rolled back; the
// nodereq_store row would have come after the failing statement.
TEST_F(TrackingTest, AFailedPurgeLeavesEveryRowInPlace) {
  row("job_store", "R", 1);
  row("vireq_store", "R", 1);
  row("nodereq_store", "R", 1);
  exec("DROP TABLE netreq_store");  // the third statement fails
  auto r = run(stores_->timeout_scan().purge_tracking("R"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Database error: ")) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().find("no such table: netreq_store") != std::string::npos) << r.error().to_string();
  EXPECT_EQ(ids("job_store"), "R");
  EXPECT_EQ(ids("vireq_store"), "R");
  EXPECT_EQ(ids("nodereq_store"), "R");
}

TEST_F(TrackingTest, HeartbeatIsTheNewestRowOfTheRequest) {
  EXPECT_EQ(run(stores_->timeout_scan().heartbeat_ts("R")).value(), std::nullopt) << "empty tables";
  // The newer of the two rows is in the table that the statement reads later, and an even newer
  // row belongs to another request. The answer 250 therefore rules out both taking the first row
  // found and ignoring the id.
  row("job_store", "R", 100);
  row("nodereq_store", "R", 250);
  row("vireq_store", "other", 900);
  EXPECT_EQ(run(stores_->timeout_scan().heartbeat_ts("R")).value(), 250);
  EXPECT_EQ(run(stores_->timeout_scan().heartbeat_ts("none")).value(), std::nullopt);
}

TEST_F(TrackingTest, StaleRequestsAreThoseWhoseNewestRowIsOlderThanTheCutOff) {
  EXPECT_EQ(run(stores_->timeout_scan().list_stale_rpc_ids(1000)).value(), std::vector<std::string>{});
  // With cut-off 1000, fresh-elsewhere has an old row but its newest is 1100, so it stays out. The
  // newest row of stale is 999, which qualifies, and at-cutoff has exactly 1000, which does not.
  row("job_store", "fresh-elsewhere", 900);
  row("netreq_store", "fresh-elsewhere", 1100);
  row("vireq_store", "stale", 999);
  row("job_store", "stale", 10);
  row("tgtreq_store", "stale", 500);
  row("nodereq_store", "at-cutoff", 1000);
  row("tgtreq_store", "no-ts", 0);
  // A time of 0 would count as stale, so the value is replaced by NULL. The maximum over NULL
  // alone is NULL, and comparing that with the cut-off is not true, so a request without a time is
  // never listed.
  exec("UPDATE tgtreq_store SET ts = NULL WHERE rpc_id = 'no-ts'");
  auto stale = run(stores_->timeout_scan().list_stale_rpc_ids(1000));
  ASSERT_TRUE(stale) << stale.error().to_string();
  EXPECT_EQ(*stale, std::vector<std::string>{"stale"});
}

// --- start-up rebuild of the send-receive port reservations --------------------------------------

TEST_F(SqliteStoreTest, StartUpTakesBackThePortsOfOpenCommands) {
  EXPECT_EQ(stores_->snd_rcv_ports().error().to_string(), "Internal error: SndRcvPorts not initialized");
  auto with_port = [](std::string id, std::int32_t node, std::uint16_t port) {
    return ViRecord{.rpc_id = std::move(id), .method = "vm-migration", .snd_rcv_port = SndRcvPort{node, port}};
  };
  ASSERT_TRUE(run(stores_->vi().upsert(with_port("mig-a", 3, 201))));
  ASSERT_TRUE(run(stores_->vi().upsert(with_port("mig-b", 3, 203))));
  ASSERT_TRUE(run(stores_->vi().upsert(with_port("far", 3, 300))));
  ASSERT_TRUE(run(stores_->vi().upsert({.rpc_id = "plain", .method = "vms-start"})));
  // The reservations are expected in the order of their ids, not in the order they were stored,
  // and the command without a port does not appear. Port 300 is still listed here, as the range is
  // applied only when the pool is filled.
  EXPECT_EQ(run(stores_->vi().snd_rcv_reservations()).value(),
            (std::vector<SndRcvReservation>{{"far", {3, 300}}, {"mig-a", {3, 201}}, {"mig-b", {3, 203}}}));

  ndd::core::types::ClusterOptions options;  // 201..218
  auto restored = run(stores_->init_snd_rcv_ports(options));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(*restored, 2u) << "port 300 lies outside the range";
  auto ports = stores_->snd_rcv_ports().value();
  // With 201 and 203 restored, the pool hands out the lowest free port each time: first 202, then
  // 204, skipping 203.
  EXPECT_EQ(ports->allocate(3, "new-1").value(), 202);
  EXPECT_EQ(ports->allocate(3, "new-2").value(), 204);
  // The restored reservation belongs to its command: its reply releases it as usual.
  ASSERT_TRUE(ports->release_of("mig-a"));
  EXPECT_EQ(ports->allocate(3, "new-3").value(), 201);

  // The row of mig-a is still in the table, while its port 201 now belongs to new-3. A second fill
  // that read the table again would bring the old reservation back; it must restore nothing and
  // keep the same pool object.
  EXPECT_EQ(run(stores_->init_snd_rcv_ports(options)).value(), 0u) << "filled once";
  EXPECT_EQ(stores_->snd_rcv_ports().value(), ports);
}

}  // namespace
