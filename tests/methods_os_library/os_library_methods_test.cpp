// os-library-set, os-library-sync and os-library-list through the router, against the migrated
// database, the security log and a stand-in library. Callers: 3901 holds the library privileges
// unscoped, 3902 within vDC 3, 3903 within no vDC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/os_library/source_access.hpp"
#include "methods_os_library/library_server.hpp"
#include "router/router_fixture.hpp"
#include "router/security_log_fixture.hpp"

namespace {

using nlohmann::json;
using router_test::RouterViews;

constexpr std::int32_t kGlobal = 3901;
constexpr std::int32_t kScoped = 3902;
constexpr std::int32_t kNoVdc = 3903;

class OsLibraryMethods : public RouterViews {
 protected:
  static void SetUpTestSuite() {
    RouterViews::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (4200, 1), (4202, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (3911, 'library keeper'), (3912, 'tenant keeper');
      INSERT INTO management.role_privilege (role_id, privilege_id)
        SELECT r, p FROM (VALUES (3911), (3912)) AS roles(r), (VALUES (4200), (4201), (4202), (4203)) AS privs(p);
      INSERT INTO management.vdc (id, name) VALUES (3, 'three'), (10, 'ten') ON CONFLICT DO NOTHING;
      INSERT INTO management.an_user (id, name, active)
        VALUES (3901, 'keeper', true), (3902, 'tenant', true), (3903, 'stranger', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (3901, 3911), (3902, 3912), (3903, 3912);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (3902, 3912, 1, 3);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (3903, 3912, 2, 1);
    )");
  }
  void SetUp() override {
    RouterViews::SetUp();
    sql("DELETE FROM vm.os_library; DELETE FROM security.security_event_log WHERE object_type = 'os_library'");
    ndd::domain::os_library::set_library_net_overrides(server_.overrides());
    services().config.os_library_sync_timeout = 1;
  }
  void TearDown() override { ndd::domain::os_library::set_library_net_overrides(std::nullopt); }

  // The library events written, oldest first, once the log has written what was queued.
  json events() {
    log_.stop();
    return json::parse(scalar(
        "SELECT coalesce(json_agg(json_build_object('type', event_type, 'result', result, 'object_id', object_id, "
        "'details', details) ORDER BY id), '[]') FROM security.security_event_log WHERE object_type = 'os_library'"));
  }
  std::int32_t add_source(const std::string& base, std::vector<int> vdcs = {}) {
    auto id = std::stoi(scalar(fmt::format("INSERT INTO vm.os_library (name, base_url, owner) VALUES ('src', '{}', "
                                           "3901) RETURNING id", base)));
    for (int v : vdcs) sql(fmt::format("INSERT INTO vm.link_library_vdc VALUES ({}, {})", id, v));
    return id;
  }

  os_library_test::LibraryServer server_{false};
  router_test::ScopedSecurityLog log_{services()};
};

TEST_F(OsLibraryMethods, SetRegistersAndRenames) {
  const std::string base = server_.base() + "/lib";
  auto created = data(call("os-library-set", kGlobal, json{{"name", "main"}, {"base_url", base}, {"allow_insecure", true}}));
  const int id = created.at("id");
  EXPECT_EQ(scalar(fmt::format("SELECT name || ' ' || base_url || ' ' || owner FROM vm.os_library WHERE id = {}", id)),
            "main " + base + " 3901");
  auto scoped = data(call("os-library-set", kScoped, json::array({"tenant", "https://public.test/t"})));
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(vdc_id::text, ',') FROM vm.link_library_vdc WHERE os_library_id = {}",
                               scoped.at("id").get<int>())),
            "3");
  auto renamed = data(call("os-library-set", kGlobal, json{{"name", "renamed"}, {"base_url", base}, {"id", id},
                                                           {"allow_insecure", true}}));
  EXPECT_EQ(renamed, json({{"id", id}}));
  EXPECT_EQ(scalar(fmt::format("SELECT name FROM vm.os_library WHERE id = {}", id)), "renamed");
  const auto written = events();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["type"], "config.library_registered");
  EXPECT_EQ(written[0]["details"], json({{"is_cluster_shared", true}}));
  EXPECT_EQ(written[1]["details"], json({{"vdc_ids", {3}}}));
  EXPECT_EQ(written[2]["object_id"], std::to_string(id));
}

TEST_F(OsLibraryMethods, SetRefusals) {
  const int shared = add_source("https://public.test/shared");
  const int other = add_source("https://public.test/other", {4});
  const std::string long_name(256, 'n');
  const Refusal cases[] = {
      {"no params", kGlobal, std::nullopt, -32602, "missing field `name`"},
      {"id past i32", kGlobal, json{{"name", "a"}, {"base_url", "https://public.test/x"}, {"id", 2147483648}}, -32602,
       "invalid value: integer `2147483648`, expected i32"},
      {"name too long", kGlobal, json{{"name", long_name}, {"base_url", "https://public.test/x"}}, -32602,
       "name: Validation error: length [{\"max\": Number(255), \"min\": Number(1), \"value\": String(\"" + long_name +
           "\")}]"},
      {"http not allowed", kGlobal, json{{"name", "a"}, {"base_url", "http://public.test/x"}}, -46011,
       "Insecure scheme: HTTPS is required unless HTTP is explicitly allowed (http://public.test/x)"},
      {"loopback", kGlobal, json{{"name", "a"}, {"base_url", "https://127.0.0.1/x"}}, -46012,
       "base_url host is blocked (loopback/link-local/metadata): 127.0.0.1 resolves to blocked address 127.0.0.1"},
      {"user info", kGlobal, json{{"name", "a"}, {"base_url", "https://u:pw@public.test/x"}}, -46010,
       "Invalid base_url: https://***@public.test/x: user info is not allowed"},
      {"a token as user info", kGlobal, json{{"name", "a"}, {"base_url", "https://ghp_s3cr3t@public.test/x"}}, -46010,
       "Invalid base_url: https://***@public.test/x: user info is not allowed"},
      {"duplicate", kGlobal, json{{"name", "a"}, {"base_url", "https://public.test/shared"}}, -46013,
       "base_url already registered: https://public.test/shared"},
      {"to another's URL", kGlobal, json{{"name", "a"}, {"base_url", "https://public.test/other"}, {"id", shared}},
       -46013, "base_url already registered: https://public.test/other"},
      {"unknown id", kScoped, json{{"name", "a"}, {"base_url", "https://public.test/x"}, {"id", 999999}}, -46002,
       "Unknown library source: 999999"},
      {"scoped on a shared source", kScoped, json{{"name", "a"}, {"base_url", "https://public.test/y"}, {"id", shared}},
       -403, "Access denied"},
      {"scoped on another tenant's", kScoped, json{{"name", "a"}, {"base_url", "https://public.test/y"}, {"id", other}},
       -403, "Access denied"},
      {"no vDC to register in", kNoVdc, json{{"name", "a"}, {"base_url", "https://public.test/z"}}, -403,
       "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = ndd::jsonrpc::JsonRpcRequest::create("os-library-set", c.params);
    auto out = route(request, caller(c.uid));
    ASSERT_FALSE(out) << out->result->dump();
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_NE(reply.message.value_or("").find(c.message), std::string::npos) << reply.message.value_or("");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.os_library"), "2");
  EXPECT_EQ(events(), json::array());
}

TEST_F(OsLibraryMethods, SyncAnswersTheItemsAndRecordsTheRefresh) {
  const std::string item = R"({"name": "deb", "version": 1, "format": "zfs", "url_path": "d/deb.zfs", "size": 5,
                               "sha256": ")" + std::string(64, 'b') + R"(", "other": 1})";
  server_.answer("/lib/manifest.json", os_library_test::ok(R"({"schema_version": 1, "items": [)" + item + "]}"));
  const int id = add_source(server_.base() + "/lib//", {3, 4});
  auto got = data(call("os-library-sync", kScoped, json::array({id})));
  ASSERT_EQ(got.at("items").size(), 1u);
  EXPECT_EQ(got["items"][0].size(), 20u);
  EXPECT_EQ(got["items"][0]["importable"], true);
  EXPECT_EQ(scalar(fmt::format("SELECT last_sync IS NOT NULL FROM vm.os_library WHERE id = {}", id)), "t");
  const auto written = events();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["type"], "config.library_sync_initiated");
  EXPECT_EQ(written[0]["details"], json({{"library_id", id}, {"vdc_ids", {3, 4}}}));
  EXPECT_EQ(written[1]["type"], "config.library_synced");
  EXPECT_EQ(written[1]["details"], json({{"item_count", 1}, {"vdc_ids", {3, 4}}}));
}

TEST_F(OsLibraryMethods, SyncFailures) {
  server_.answer("/v2/manifest.json", os_library_test::ok(R"({"schema_version": 2})"));
  server_.answer("/moved/manifest.json", os_library_test::status(301, "Location: http://library.test/v2/\r\n"));
  server_.answer("/slow/manifest.json", {os_library_test::ok("{}").raw, std::chrono::milliseconds(2500)});
  struct Case {
    const char* name;
    std::string base;
    int code;
    std::string message;
    json second;  // the failure event's type and details beside the scope member
    // The request could not be sent: the event's error is the HTTP client's own text, which the
    // client's message carries after "Library source is unreachable: ".
    bool client_text = false;
  };
  const Case cases[] = {
      {"not found", server_.base() + "/missing", -46020, "Library source is unreachable: HTTP 404",
       {{"type", "config.library_sync_failed"}, {"details", {{"http_status", 404}, {"is_cluster_shared", true}}}}},
      {"redirect", server_.base() + "/moved", -46020, "Library source is unreachable: HTTP 301",
       {{"type", "config.library_sync_failed"}, {"details", {{"http_status", 301}, {"is_cluster_shared", true}}}}},
      {"schema two", server_.base() + "/v2", -46022, "Unsupported manifest schema_version: found 2, supported up to 1",
       {{"type", "integrity.manifest_invalid"}}},
      {"now resolves to a private address", "https://mixed.test/lib", -46012,
       "base_url host is blocked (loopback/link-local/metadata): mixed.test resolves to blocked address 10.1.2.3",
       {{"type", "config.library_sync_failed"}}},
      {"slow", server_.base() + "/slow", -46020, "Library source is unreachable: ", {{"type", "config.library_sync_failed"}},
       true},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM vm.os_library");
    const int id = add_source(c.base);
    auto request = ndd::jsonrpc::JsonRpcRequest::create("os-library-sync", json{{"library_id", id}});
    auto out = route(request, caller(kGlobal));
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_TRUE(reply.message.value_or("").starts_with(c.message)) << reply.message.value_or("");
    messages.push_back(reply.message.value_or(""));
    EXPECT_EQ(scalar(fmt::format("SELECT last_sync IS NULL FROM vm.os_library WHERE id = {}", id)), "t");
  }
  const auto written = events();
  ASSERT_EQ(written.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(written[2 * i]["type"], "config.library_sync_initiated");
    EXPECT_EQ(written[2 * i + 1]["result"], "failure");
    for (auto& [k, v] : cases[i].second.items()) EXPECT_EQ(written[2 * i + 1][k], v);
    if (cases[i].client_text) {
      const std::string prefix = "Library source is unreachable: ";
      ASSERT_TRUE(messages[i].starts_with(prefix)) << messages[i];
      EXPECT_EQ(written[2 * i + 1]["details"]["error"], messages[i].substr(prefix.size()));
    }
  }
}

// A node's own address is no library source, whatever its class: the guard reads the nodes at
// each check, so a node added after the source was registered is refused too.
TEST_F(OsLibraryMethods, ANodesOwnAddressIsNoSource) {
  const int id = add_source(server_.base() + "/lib");
  sql("INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES (3990, 'n3990', '127.0.0.1/8', 1, 1)");
  auto request = ndd::jsonrpc::JsonRpcRequest::create("os-library-sync", json{{"library_id", id}});
  auto out = route(request, caller(kGlobal));
  sql("DELETE FROM node.node WHERE id = 3990");
  ASSERT_FALSE(out);
  const auto reply = out.error().to_jsonrpc_response(request.id);
  EXPECT_EQ(reply.code, -46012);
  EXPECT_EQ(reply.message.value_or(""),
            "base_url host is blocked (loopback/link-local/metadata): library.test resolves to blocked address 127.0.0.1");
}

TEST_F(OsLibraryMethods, SyncRefusalsLeaveNoEvent) {
  const int tenant4 = add_source("https://public.test/four", {4});
  const int shared = add_source("https://public.test/shared");
  const Refusal cases[] = {
      {"no params", kGlobal, json::object(), -32602, "missing field `library_id`"},
      {"a string", kGlobal, json{{"library_id", "5"}}, -32602, "invalid type: string \"5\", expected i32"},
      {"two elements", kGlobal, json::array({5, 6}), -32602, "invalid length 2, expected fewer elements in array"},
      {"unknown", kGlobal, json{{"library_id", 999999}}, -46002, "Unknown library source: 999999"},
      {"another tenant's", kScoped, json{{"library_id", tenant4}}, -403, "Access denied"},
      {"a shared source for a scoped caller", kScoped, json{{"library_id", shared}}, -403, "Access denied"},
  };
  expect_refusals("os-library-sync", cases);
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_EQ(events(), json::array());
}

TEST_F(OsLibraryMethods, ListShowsWhatTheScopeReaches) {
  const int shared = add_source("https://public.test/shared");
  const int both = add_source("https://public.test/both", {3, 7});
  const int seven = add_source("https://public.test/seven", {7});
  sql(fmt::format("UPDATE vm.os_library SET last_sync = '1969-12-31T23:59:59.5Z' WHERE id = {}", shared));
  auto all = data(call("os-library-list", kGlobal));
  ASSERT_EQ(all.at("libraries").size(), 3u);
  EXPECT_EQ(all["libraries"][0], json({{"id", shared}, {"name", "src"}, {"base_url", "https://public.test/shared"},
                                       {"last_sync", -1}}));
  auto scoped = data(call("os-library-list", kScoped, json{{"objective", false}}));
  EXPECT_EQ(scoped.at("libraries"),
            json({{std::to_string(shared), {{"id", shared}, {"name", "src"}, {"base_url", nullptr}, {"last_sync", -1}}},
                  {std::to_string(both), {{"id", both}, {"name", "src"}, {"base_url", "https://public.test/both"},
                                          {"last_sync", nullptr}}}}));
  (void)seven;
  auto positional = data(call("os-library-list", kGlobal, json::array({nullptr})));
  EXPECT_TRUE(positional.at("libraries").is_array());
  expect_refusals("os-library-list", std::array{Refusal{"a string", kGlobal, json("x"), -32602,
                                                         "invalid type: string \"x\", expected struct Params"}});
}

TEST_F(OsLibraryMethods, GoldenImagesListShowsWhatTheScopeReaches) {
  EXPECT_EQ(data(call("golden-images-list", kGlobal)), json({{"images", json::array()}, {"min_size_by_vdc", json::object()}}));
  const int library = add_source("https://public.test/img");
  const std::string images = R"(
    INSERT INTO vm.os_profile (id, name, state, is_cluster_shared, owner_vdc, min_size, size, download_bytes_done,
                               per_pool_status, library_id, version, sha256) VALUES
      ('00000000-0000-4000-8000-000000003901', 'shared', 'active', true, NULL, 5, NULL, 7,
       '{"p1": {"status": "active"}, "_op": {"rpc_id": "x"}}', LIBRARY, 2, 'ab'),
      ('00000000-0000-4000-8000-000000003902', 'linked', 'importing', false, 10, NULL, 100, NULL, NULL, NULL, NULL, NULL),
      ('00000000-0000-4000-8000-000000003903', 'owned', 'deleting', false, 3, 40, NULL, NULL, NULL, NULL, NULL, NULL),
      ('00000000-0000-4000-8000-000000003904', 'other', 'failed', false, 10, 9, NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO vm.link_image_vdc (os_profile_id, vdc_id) VALUES
      ('00000000-0000-4000-8000-000000003902', 3), ('00000000-0000-4000-8000-000000003902', 10);
  )";
  std::string text = images;
  text.replace(text.find("LIBRARY"), 7, std::to_string(library));
  sql(text);
  auto all = data(call("golden-images-list", kGlobal));
  ASSERT_EQ(all.at("images").size(), 4u);
  EXPECT_EQ(all["images"][0],
            json({{"id", "00000000-0000-4000-8000-000000003901"}, {"name", "shared"}, {"version", 2}, {"os_name", nullptr},
                  {"size", nullptr}, {"state", "active"}, {"progress_pct", nullptr},
                  {"download", {{"bytes_done", 7}, {"bytes_total", nullptr}}}, {"fail_reason", nullptr},
                  {"fail_error", nullptr}, {"per_pool_status", {{"p1", {{"status", "active"}}}, {"_op", {{"rpc_id", "x"}}}}},
                  {"sha256", "ab"}, {"is_cluster_shared", true}, {"owner_vdc", nullptr}, {"library_id", library},
                  {"vdc_ids", json::array()}}));
  EXPECT_EQ(all["images"][1]["per_pool_status"], json::object());
  EXPECT_EQ(all["images"][1]["vdc_ids"], json({3, 10}));
  EXPECT_EQ(all["min_size_by_vdc"], json({{"10", 9}, {"3", 40}}));
  // vDC 3 sees the shared image and the one linked to it, not the one it merely owns; it counts
  // only what its own vDCs own.
  auto scoped = data(call("golden-images-list", kScoped, json::array({true})));
  ASSERT_EQ(scoped.at("images").size(), 2u);
  EXPECT_TRUE(scoped["images"].contains("00000000-0000-4000-8000-000000003902"));
  EXPECT_EQ(scoped["min_size_by_vdc"], json::object());
  // A state the service does not know (written past the schema's check) fails the whole list.
  sql("ALTER TABLE vm.os_profile DROP CONSTRAINT os_profile_state_check; "
      "UPDATE vm.os_profile SET state = 'gone' WHERE name = 'other'");
  expect_refusals("golden-images-list",
                  std::array{Refusal{"an unknown state", kGlobal, std::nullopt, -2301,
                                     "Couldn't get golden images catalog: Type Error: unexpected value for ImageState enum: gone"},
                             Refusal{"two elements", kGlobal, json::array({1, 2}), -32602,
                                     "invalid length 2, expected fewer elements in array"}});
}

}  // namespace
