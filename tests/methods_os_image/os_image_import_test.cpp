// os-image-import through the router, against the migrated database, the security log, the
// request store and a stand-in library. Callers: 3951 holds the image privileges unscoped, 3952
// within vDCs 7 and 3, 3953 within no vDC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sqlite/pool.hpp"
#include "domain/os_library/source_access.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "methods_os_library/library_server.hpp"
#include "router/router_fixture.hpp"
#include "router/security_log_fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/scoped_env.hpp"

namespace {

using nlohmann::json;
using router_test::RouteOutcome;
using router_test::RouterViews;
using ndd::stores::image_import::ImageImportRecord;

// Sends os-image-import requests through the router as one of three callers and checks what they
// leave behind: the os_profile row, the import queue and the security log. The database rows, the
// pools and the SQLite store are made once for the suite, while profiles, sources, events and the
// queue are emptied before each test. A test publishes a manifest and adds a source row first,
// then calls import(), then reads the results. Reading the queue claims the record it returns, so
// a leftover record has to be taken out before the next import is examined. Reading the events
// stops the log, so it belongs after the last import.
constexpr std::int32_t kGlobal = 3951;
constexpr std::int32_t kScoped = 3952;
constexpr std::int32_t kNoVdc = 3953;
// Lower case on purpose: tests send the same 64 digits as 'C' and expect this form in the row and
// in the queue record.
const std::string kSha(64, 'c');
// The uuid of the manifest item, which also becomes the id of the os_profile row.
constexpr const char* kItemId = "7e0c3b9e-1f43-4c1a-9b52-2a3f5d6e7f81";

// Starts from an item that can be imported and overwrites or adds the keys of extra. For example,
// item({{"version", 2147483648LL}}) stays valid but for its version, so a refusal has one cause. A
// null in extra is stored as null, it does not remove the key.
json item(json extra = json::object()) {
  json i{{"name", "alpine"}, {"version", 3},        {"format", "zfs"}, {"url_path", "img/alpine.zfs"},
         {"size", 1000},     {"sha256", kSha},      {"uuid", kItemId}};
  for (auto& [k, v] : extra.items()) i[k] = v;
  return i;
}

// Extends the router fixture with a request store, a library server and a security log. The store
// lives as long as the suite; the server and the log are made anew for each test.
class OsImageImport : public RouterViews {
 protected:
  static void SetUpTestSuite() {
    // The base goes first because it leaves db_ behind. Without a database nothing can be seeded,
    // so the store is not opened either.
    RouterViews::SetUpTestSuite();
    if (!db_) return;
    // All three users hold the same role, and only the scope rows tell them apart. 3951 has none
    // and is unrestricted, 3952 has attribute 1 with 7 and then 3, and 3953 has a scope under
    // attribute 2 alone, so it is restricted yet has no vDC. The 7 is inserted before the 3 so
    // that taking the first vDC instead of the smallest would show. Pool impc has no current node
    // and cannot receive an image.
    sql(R"(
      INSERT INTO management.a_role (id, name) VALUES (3961, 'image keeper');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (3961, 4204);
      INSERT INTO management.vdc (id, name) VALUES (3, 'three'), (7, 'seven') ON CONFLICT DO NOTHING;
      INSERT INTO management.an_user (id, name, active)
        VALUES (3951, 'keeper', true), (3952, 'tenant', true), (3953, 'stranger', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (3951, 3961), (3952, 3961), (3953, 3961);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value)
        VALUES (3952, 3961, 1, 7), (3952, 3961, 1, 3), (3953, 3961, 2, 1);
      INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
        (161, 'im-node-161', '10.91.61.1/24', 1024, 4), (162, 'im-node-162', '10.91.61.2/24', 1024, 4);
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming, scrubbing) VALUES
        (9461, 'impa', 1000, 161, 1, 0, true, NULL), (9462, 'impb', 1000, 162, 1, 0, true, NULL),
        (9463, 'impc', 1000, NULL, 1, 0, true, NULL);
      INSERT INTO vm.os_type (id, name) VALUES (961, 'linux-test') ON CONFLICT DO NOTHING;
    )");
    // The coroutine reports by string: empty means the store is open, anything else is the error
    // text.
    auto opened = nivaro_test::run([]() -> boost::asio::awaitable<std::string> {
      nivaro_test::ScopedEnv env;
      env.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
      ndd::db::sqlite::SqlitePoolSettings s;
      // With mode=rwc SQLite opens the file for reading and writing and creates it when it is
      // absent.
      s.url = "sqlite://" + (nivaro_test::scratch_dir("os_image_import") / "store.db").string() + "?mode=rwc";
      auto sqlite = co_await ndd::db::sqlite::open_sqlite_pool(s);
      if (!sqlite) co_return sqlite.error();
      // The tables must exist before the request stores are given the connection.
      auto migrated = co_await ndd::init::migrate::run_migrations(*sqlite, "SQLite",
                                                                  ndd::init::migrate::SqliteMigrator::migrations(), false);
      if (!migrated) co_return migrated.error().to_string();
      stores_ = std::make_unique<ndd::stores::RequestStores>();
      if (auto set = stores_->set_sqlite_connection(*sqlite); !set) co_return set.error().to_string();
      co_return std::string();
    }());
    // A store that could not be opened is recorded in db_, as a missing database is, so the suite
    // has one place that says whether it can run.
    if (!opened.empty()) db_ = std::unexpected(opened);
  }
  static void TearDownTestSuite() {
    // stores_ is static and would otherwise live until the process ends, past the teardown of the
    // base.
    stores_.reset();
    RouterViews::TearDownTestSuite();
  }
  void SetUp() override {
    RouterViews::SetUp();
    // The database is shared by the whole suite, so rows of an earlier test would change the
    // counts and make events()[0] another test's event. Profiles go before the sources their
    // library_id refers to.
    sql("DELETE FROM vm.os_profile WHERE item_name IS NOT NULL; DELETE FROM vm.os_library; "
        "DELETE FROM security.security_event_log WHERE object_type = 'os_image'");
    (void)nivaro_test::run(stores_->image_imports().clear());
    // The port and certificate belong to this test's server, so the overrides are set again for
    // each test.
    ndd::domain::os_library::set_library_net_overrides(server_.overrides());
    services().config.os_library_sync_timeout = 1;
    // The import run's row is expected to carry this name as its owner.
    services().config.dispatcher_instance = "img-test";
    serve({item()});
  }
  // The overrides are kept outside the fixture, and would go on naming this test's server for
  // whatever runs next.
  void TearDown() override { ndd::domain::os_library::set_library_net_overrides(std::nullopt); }

  // Replaces the manifest for the requests that follow. Only /lib/manifest.json is answered, so a
  // source with another path gets a 404.
  void serve(const std::vector<json>& items) {
    server_.answer("/lib/manifest.json",
                   os_library_test::ok(json{{"schema_version", 1}, {"items", items}}.dump()));
  }
  // Adds a source owned by 3951 and returns its id, with one sharing row for each vDC given. The
  // default path ends in two slashes to show that they are dropped: the manifest is still asked
  // for at /lib/manifest.json.
  std::int32_t add_source(std::vector<int> vdcs = {}, const std::string& path = "/lib//") {
    auto id = std::stoi(scalar(fmt::format(
        "INSERT INTO vm.os_library (name, base_url, owner) VALUES ('src', '{}', 3951) RETURNING id", server_.base() + path)));
    for (int v : vdcs) sql(fmt::format("INSERT INTO vm.link_library_vdc VALUES ({}, {})", id, v));
    return id;
  }
  // The call with this suite's request store (none: the store is away).
  RouteOutcome import(std::int32_t uid, json params, bool with_store = true) {
    // Kept in a member because the tests need the request's id afterwards, to compare it with the
    // stored rpc_id and to build the error reply.
    last_ = ndd::jsonrpc::JsonRpcRequest::create("os-image-import", std::move(params));
    return nivaro_test::run(ndd::router::route_request(last_, {}, caller(uid), services(), std::string("client.reply"),
                                                       nullptr, {.stores = with_store ? stores_.get() : nullptr}));
  }
  // Claims the next import, so a second call returns the one after it. A failed claim and an empty
  // queue both give nullopt, but the failed claim also fails the test, so EXPECT_FALSE(queued())
  // cannot pass on a broken store.
  std::optional<ImageImportRecord> queued() {
    auto claimed = nivaro_test::run(stores_->image_imports().claim_next());
    EXPECT_TRUE(claimed);
    return claimed ? *claimed : std::nullopt;
  }
  // Evaluates any SQL expression over the row of alpine version 3 and returns it as text. A NULL
  // reads as an empty string, which is how a test sees that there is no owner_vdc or fail_reason.
  std::string profile(const std::string& expr) {
    return scalar(fmt::format("SELECT ({})::text FROM vm.os_profile WHERE item_name = 'alpine' AND version = 3", expr));
  }
  json events() {
    // The log has to be stopped before its table is read, and events of a later import would be
    // missed.
    log_.stop();
    // json_agg over no rows gives NULL, which the coalesce turns into an empty array that can be
    // parsed. Ordering by id keeps the events as they were written.
    return json::parse(scalar(
        "SELECT coalesce(json_agg(json_build_object('type', event_type, 'object_id', object_id, 'details', details) "
        "ORDER BY id), '[]') FROM security.security_event_log WHERE object_type = 'os_image'"));
  }

  // Opened once for the suite; SetUp clears the queue instead of opening the file again.
  static inline std::unique_ptr<ndd::stores::RequestStores> stores_;
  ndd::jsonrpc::JsonRpcRequest last_;
  // Over TLS, so a source made by add_source() can be imported from without a digest from the
  // caller.
  os_library_test::LibraryServer server_{true};
  router_test::ScopedSecurityLog log_{services()};
};

TEST_F(OsImageImport, AnUnrestrictedCallersImportIsQueued) {
  const int lib = add_source();
  // The digest in capitals and the OS type by name: the row is expected to hold the lower-case
  // digest and type id 961.
  serve({item({{"sha256", std::string(64, 'C')}, {"os_type", "linux-test"}})});
  EXPECT_EQ(data(import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}})), json::object());
  EXPECT_EQ(profile("id"), kItemId);
  EXPECT_EQ(profile("state"), "importing");
  EXPECT_EQ(profile("is_cluster_shared"), "true");
  EXPECT_EQ(profile("owner_vdc"), "");
  // The item gives no min_size, and the row gets 4294967296, which is 4 * 1024^3.
  EXPECT_EQ(profile("min_size"), "4294967296");
  EXPECT_EQ(profile("type_id"), "961");
  EXPECT_EQ(profile("guest_customization"), "1");
  EXPECT_EQ(profile("sha256"), kSha);
  EXPECT_EQ(profile("zvol"), std::string(".vm_images/alpine-") + kItemId);
  // No pools were named, so the pools with a node are taken. impc has none and is left out
  // silently, although naming it is an error, as Refusals shows.
  EXPECT_EQ(json::parse(profile("per_pool_status")),
            (json{{"impa", {{"node_id", 161}, {"progress_pct", 0}, {"status", "pending"}}},
                  {"impb", {{"node_id", 162}, {"progress_pct", 0}, {"status", "pending"}}}}));
  // A cluster-shared image needs no vDC links.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.link_image_vdc WHERE os_profile_id = '{}'", kItemId)), "0");
  // The run is this instance's, so its restart, and only its, settles it.
  EXPECT_EQ(scalar(fmt::format("SELECT owner || ' ' || rpc_id FROM vm.image_import_run WHERE os_profile_id = '{}'", kItemId)),
            "img-test " + last_.id.to_string());
  auto record = queued();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rpc_id, last_.id.to_string());
  // The stored base ends in /lib// and the item's path is img/alpine.zfs; they are joined with a
  // single slash.
  EXPECT_EQ(record->url, server_.base() + "/lib/img/alpine.zfs");
  EXPECT_EQ(record->sha256, kSha);
  // The digest came from the manifest alone, not from the caller.
  EXPECT_FALSE(record->digest_trusted);
  ASSERT_EQ(record->pools.size(), 2u);
  EXPECT_EQ(record->pools[0].node_inet, "10.91.61.1");
  EXPECT_TRUE(record->caller.is_cluster_shared);
  EXPECT_TRUE(record->caller.vdc_ids.empty());
  const auto written = events();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["type"], "config.image_import_initiated");
  EXPECT_EQ(written[0]["details"],
            (json{{"image_id", kItemId}, {"is_cluster_shared", true}, {"library_id", lib}, {"source_type", "library"}}));
}

// Caller 3952 holds vDCs 7 and 3. The image is owned by 3, the smallest, and linked to both, even
// though the source itself is shared only with 7.
TEST_F(OsImageImport, ARestrictedCallersImageBelongsToItsSmallestVdc) {
  const int lib = add_source({7});
  // The array form takes its parameters by position: library_id, image_id, pools, sha256. The
  // digest in capitals still matches the manifest's lower-case one.
  EXPECT_EQ(data(import(kScoped, json::array({lib, kItemId, json::array({"impb"}), std::string(64, 'C')}))), json::object());
  EXPECT_EQ(profile("owner_vdc"), "3");
  EXPECT_EQ(profile("is_cluster_shared"), "false");
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(vdc_id::text, ',' ORDER BY vdc_id) FROM vm.link_image_vdc "
                               "WHERE os_profile_id = '{}'", kItemId)),
            "3,7");
  auto record = queued();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->caller.vdc_ids, (std::vector<std::int32_t>{3, 7}));
  // Only the named pool is queued, although impa has a node too.
  ASSERT_EQ(record->pools.size(), 1u);
  EXPECT_EQ(record->pools[0].pool, "impb");
  // The operator gave the digest: the image may come over plain HTTP.
  EXPECT_TRUE(record->digest_trusted);
  EXPECT_EQ(events()[0]["details"]["vdc_ids"], json::array({3, 7}));
}

TEST_F(OsImageImport, AgainAfterAFailureOnlyThePoolsStillMissing) {
  const int lib = add_source();
  // The first import makes the row and its queue record. The row is then rewritten as a failed
  // run, and the record is claimed so that the next one read is the second import's.
  ASSERT_TRUE(import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}));
  // One pool has the image and one does not. The value 'kept' is not a name the import would
  // build, so it shows whether zvol is computed again, and _op stands for a key that is no pool
  // and must survive.
  sql(R"(UPDATE vm.os_profile SET state = 'failed', fail_reason = 'x', zvol = 'kept',
           per_pool_status = '{"impa": {"status": "active"}, "impb": {"status": "failed"}, "_op": 1}' WHERE item_name = 'alpine')");
  (void)queued();
  EXPECT_EQ(data(import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}})), json::object());
  EXPECT_EQ(profile("state"), "importing");
  EXPECT_EQ(profile("fail_reason"), "");
  EXPECT_EQ(profile("zvol"), "kept");
  const auto pools = json::parse(profile("per_pool_status"));
  // The finished pool's entry stays exactly as it was, without a node id or progress added.
  EXPECT_EQ(pools["impa"], json({{"status", "active"}}));
  EXPECT_EQ(pools["impb"]["status"], "pending");
  EXPECT_EQ(pools["_op"], 1);
  auto record = queued();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->pools.size(), 1u);
  EXPECT_EQ(record->pools[0].pool, "impb");
  // Every pool active: nothing to do, nothing queued.
  sql(R"(UPDATE vm.os_profile SET state = 'importing',
           per_pool_status = '{"impa": {"status": "active"}, "impb": {"status": "active"}}' WHERE item_name = 'alpine')");
  // The row says 'importing', yet the call succeeds: with both pools active there is no work left.
  // Refusals gets -48003 for an importing row that was inserted without pool statuses.
  EXPECT_EQ(data(import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}})), json::object());
  EXPECT_FALSE(queued());
}

// An import that cannot be queued after its row was committed does not leave a row 'importing'
// that nobody would ever run.
TEST_F(OsImageImport, AFailedEnqueueFailsItsRow) {
  const int lib = add_source();
  // Without a store the row is still committed, because it lives in the other database; only the
  // queueing fails afterwards.
  auto out = import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}, false);
  ASSERT_FALSE(out);
  // -32603 is the JSON-RPC code for an internal error.
  EXPECT_EQ(out.error().to_jsonrpc_response(last_.id).code, -32603);
  EXPECT_EQ(profile("state"), "failed");
  EXPECT_EQ(profile("fail_reason"), "enqueue_failed");
  // The pools are settled with the row, so none is left pending for a run that will not come.
  EXPECT_EQ(json::parse(profile("per_pool_status"))["impa"]["reason"], "not_distributed");
}

// A re-import that cannot be queued leaves the image usable where a pool holds it already, as
// the start-up recovery would.
TEST_F(OsImageImport, AFailedEnqueueOfAReimportKeepsThePoolsCopy) {
  const int lib = add_source();
  ASSERT_TRUE(import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}));
  (void)queued();
  // impb is failed without a reason here, so the 'not_distributed' checked below can only come
  // from the failed enqueue.
  sql(R"(UPDATE vm.os_profile SET state = 'partial_active', fail_reason = NULL,
           per_pool_status = '{"impa": {"status": "active"}, "impb": {"status": "failed"}}' WHERE item_name = 'alpine')");
  auto out = import(kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}, false);
  ASSERT_FALSE(out);
  // impa still holds a copy, so the row returns to 'partial_active' and has no fail_reason. In the
  // test before, no pool had one and the row became 'failed'.
  EXPECT_EQ(profile("state"), "partial_active");
  EXPECT_EQ(profile("fail_reason"), "");
  const auto pools = json::parse(profile("per_pool_status"));
  EXPECT_EQ(pools["impa"], json({{"status", "active"}}));
  EXPECT_EQ(pools["impb"]["status"], "failed");
  EXPECT_EQ(pools["impb"]["reason"], "not_distributed");
}

// Over plain HTTP the image comes only with a digest the caller gives: the manifest's could be
// anyone's. Without one nothing is written, not even the intent, and nothing is queued.
TEST_F(OsImageImport, PlainHttpWithoutADigestIsRefusedWritingNothing) {
  // A second server without TLS. Its overrides replace those of server_, whose port is a different
  // one.
  os_library_test::LibraryServer plain{false};
  plain.answer("/lib/manifest.json", os_library_test::ok(json{{"schema_version", 1}, {"items", {item()}}}.dump()));
  ndd::domain::os_library::set_library_net_overrides(plain.overrides());
  auto id = std::stoi(scalar(fmt::format(
      "INSERT INTO vm.os_library (name, base_url, owner) VALUES ('plain', '{}', 3951) RETURNING id", plain.base() + "/lib")));
  auto refused = import(kGlobal, json{{"library_id", id}, {"image_id", kItemId}});
  ASSERT_FALSE(refused);
  const auto reply = refused.error().to_jsonrpc_response(last_.id);
  EXPECT_EQ(reply.code, -46011);
  EXPECT_EQ(reply.message.value_or(""),
            "Insecure scheme: HTTPS is required unless HTTP is explicitly allowed (" + plain.base() + "/lib)");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.os_profile WHERE item_name = 'alpine'"), "0");
  // The refusal rests on the scheme of the source's base URL, before the manifest is asked for.
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_FALSE(queued());
  // With the digest the caller gives, it is queued.
  EXPECT_EQ(data(import(kGlobal, json{{"library_id", id}, {"image_id", kItemId}, {"sha256", kSha}})), json::object());
  auto record = queued();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->digest_trusted);
  // The one intent is the second call's.
  const auto written = events();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["type"], "config.image_import_initiated");
}

// Each row of the table is one refused call, with the expected code and a part of its message.
// Whatever the cause, no new importing row and no queue record may be left.
TEST_F(OsImageImport, Refusals) {
  const int lib = add_source();
  // Shared with vDC 4, which caller 3952 does not hold. Nothing is served under /other/, so
  // getting -403 rather than a fetch error shows that access is checked before the manifest is
  // fetched.
  const int tenant_lib = add_source({4}, "/other/");
  const int lib7 = add_source({7}, "/lib/");
  // One name repeated, so the list is refused for its length and not for an unknown pool.
  std::vector<std::string> many(257, "impa");
  const struct {
    const char* name;
    std::int32_t uid;
    json params;
    std::vector<json> items;
    std::string setup;  // SQL run first
    int code;
    // A part of the reply's message; an empty one matches any message, leaving the code as the
    // only check.
    std::string message;
  } cases[] = {
      {"no pools", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}, {"pools", json::array()}}, {item()}, "",
       -32602, "pools: Validation error: length"},
      {"257 pools", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}, {"pools", many}}, {item()}, "", -32602,
       "pools: Validation error: length"},
      {"five elements", kGlobal, json::array({lib, kItemId, nullptr, nullptr, 1}), {item()}, "", -32602, ""},
      {"not a UUID", kGlobal, json{{"library_id", lib}, {"image_id", "x"}}, {item()}, "", -32602, ""},
      {"a restricted caller without vDCs", kNoVdc, json{{"library_id", lib}, {"image_id", kItemId}}, {item()}, "", -403,
       "Access denied"},
      {"unknown source", kGlobal, json{{"library_id", 999999}, {"image_id", kItemId}}, {item()}, "", -46002,
       "Unknown library source: 999999"},
      {"a source not shared with the caller", kScoped, json{{"library_id", tenant_lib}, {"image_id", kItemId}},
       {item()}, "", -403, "Access denied"},
      {"not in the manifest", kGlobal, json{{"library_id", lib}, {"image_id", "00000000-0000-4000-8000-000000000001"}},
       {item()}, "", -48002, "Image not found in source catalog: 00000000-0000-4000-8000-000000000001"},
      {"a name that could name a dataset elsewhere", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}},
       {item({{"name", "../tank"}})}, "", -48006, "Manifest item is invalid: name must be"},
      {"a path outside the library", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}},
       {item({{"url_path", "a//b"}})}, "", -48006, "Manifest item is invalid: url_path"},
      {"version past i32", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}},
       {item({{"version", 2147483648LL}})}, "", -48006, "Manifest item is invalid: version out of range"},
      {"another digest than the operator's", kGlobal,
       json{{"library_id", lib}, {"image_id", kItemId}, {"sha256", std::string(64, 'd')}}, {item()}, "", -48006,
       "Manifest item is invalid: sha256 differs from the digest given"},
      {"unknown OS type", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}, {item({{"os_type", "plan9"}})},
       "", -48006, "Manifest item is invalid: unknown os_type 'plan9'"},
      {"unknown guest customisation", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}},
       {item({{"guest_customization", "none-such"}})}, "", -48006,
       "Manifest item is invalid: unknown guest_customization 'none-such'"},
      {"a pool without node", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}, {"pools", json::array({"impc"})}}, {item()},
       "", -48007, "Pool not found: impc"},
      {"already importing", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}, {item()},
       "INSERT INTO vm.os_profile (id, name, state, library_id, item_name, version) VALUES "
       "(gen_random_uuid(), 'x', 'importing', {lib}, 'alpine', 3)",
       -48003, "Image is already importing: alpine"},
      {"being deleted", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}, {item()},
       "INSERT INTO vm.os_profile (id, name, state, library_id, item_name, version) VALUES "
       "('11111111-1111-4111-8111-111111111111', 'x', 'deleting', {lib}, 'alpine', 3)",
       -48004, "Image is being deleted: os_profile 11111111-1111-4111-8111-111111111111"},
      {"the id is another item's", kGlobal, json{{"library_id", lib}, {"image_id", kItemId}}, {item()},
       "INSERT INTO vm.os_profile (id, name, state, library_id, item_name, version) VALUES "
       "('" + std::string(kItemId) + "', 'x', 'active', {lib}, 'debian', 1)",
       -48008, std::string("Image id already exists in catalog under a different source/version: ") + kItemId},
      {"an image of the item outside the grants", kScoped, json{{"library_id", lib7}, {"image_id", kItemId}}, {item()},
       "INSERT INTO vm.os_profile (id, name, state, library_id, item_name, version, is_cluster_shared) VALUES "
       "(gen_random_uuid(), 'x', 'active', {lib7}, 'alpine', 1, true)",
       -403, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row left by the setup of an earlier case, such as one being deleted, would cause the wrong
    // refusal here.
    sql("DELETE FROM vm.os_profile WHERE item_name IS NOT NULL");
    if (!c.setup.empty()) {
      std::string setup = c.setup;
      // The setup needs source ids known only at run time. Only the first occurrence is replaced,
      // so a setup may use each placeholder once; 6 and 5 are the lengths of {lib7} and {lib}.
      if (auto at = setup.find("{lib7}"); at != std::string::npos) setup.replace(at, 6, std::to_string(lib7));
      if (auto at = setup.find("{lib}"); at != std::string::npos) setup.replace(at, 5, std::to_string(lib));
      sql(setup);
    }
    serve(c.items);
    auto out = import(c.uid, c.params);
    ASSERT_FALSE(out) << out->result->dump();
    const auto reply = out.error().to_jsonrpc_response(last_.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_NE(reply.message.value_or("").find(c.message), std::string::npos) << reply.message.value_or("");
    // The setups name their own rows 'x', one of which is importing by design, so those are not
    // counted.
    EXPECT_EQ(scalar("SELECT count(*) FROM vm.os_profile WHERE item_name = 'alpine' AND state = 'importing' "
                     "AND name <> 'x'"),
              "0");
    // Also keeps the queue empty for the next case.
    EXPECT_FALSE(queued());
  }
  // Only a call that passed the access checks left an intent.
  const auto written = events();
  for (const auto& e : written) EXPECT_EQ(e["type"], "config.image_import_initiated");
}

}  // namespace
