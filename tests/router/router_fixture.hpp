// A migrated database shared by a suite, a pool on it, the services context the router hands to
// handlers, and a call of the router on the test's own event loop; RouterViews adds the table of
// refusals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "amqp/message_context.hpp"
#include "router/route_table.hpp"
#include "router/router.hpp"
#include "services/services.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace router_test {

using RouteOutcome = ndd::Result<ndd::jsonrpc::JsonRpcResponse, ndd::error::DispatcherError>;

class RouterDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = nivaro_test::MigratedDatabase::open("router");
    if (!db_) return;
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 4}));
    if (!pool) {
      db_ = std::unexpected(pool.error());
      return;
    }
    services_ = std::make_unique<ndd::services::Services>(ndd::services::Services{
        .config = {},
        .cluster_options = {},
        .postgres = *pool,
        .security_postgres = *pool,
        .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
        .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
        .mailer = std::nullopt,
        .amqp = {},
        .export_area = {},
        .blocking = {},
        .tasks = nullptr,
    });
  }
  static void TearDownTestSuite() {
    services_.reset();
    if (db_) db_->reset();
  }
  void SetUp() override { ASSERT_TRUE(db_) << db_.error(); }

  static void sql(const std::string& text) { db_.value()->exec(text); }
  static std::string scalar(const std::string& text) { return db_.value()->scalar(text); }
  static ndd::services::Services& services() { return *services_; }

  static ndd::frame::AuthenticatedCaller caller(std::int32_t uid, bool temp_token = false) {
    ndd::frame::AuthenticatedCaller c;
    c.uid = uid;
    if (temp_token) c.temp_token_hash = std::string(96, 'a');
    return c;
  }

  // Routes through the built table, or through `table` when given.
  static RouteOutcome route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::frame::AuthenticatedCaller& who,
                            std::span<const ndd::router::RouteRow> table = {},
                            const ndd::amqp::MessageHeaders& headers = {}) {
    const std::optional<std::string> reply_to = "client.reply";
    if (table.empty()) {
      return nivaro_test::run(ndd::router::route_request(request, headers, who, *services_, reply_to));
    }
    return nivaro_test::run(
        ndd::router::route_request_in(table, request, headers, who, *services_, reply_to));
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  static inline std::unique_ptr<ndd::services::Services> services_;
};

// RouterDb for the suites that call methods by a caller's id: the call, its data, and the table
// of refusals.
class RouterViews : public RouterDb {
 protected:
  static RouteOutcome call(const char* method, std::int32_t uid, std::optional<nlohmann::json> params = {}) {
    return route(ndd::jsonrpc::JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // The reply's data; a failure fails the test.
  static nlohmann::json data(const RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }

  // One refused call: the caller, the params, and the reply's code and message.
  struct Refusal {
    const char* name;
    std::int32_t uid;
    std::optional<nlohmann::json> params;
    int code;
    std::string message;
  };
  static void expect_refusals(const char* method, std::span<const Refusal> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto request = ndd::jsonrpc::JsonRpcRequest::create(method, c.params);
      auto out = route(request, caller(c.uid));
      ASSERT_FALSE(out) << out->result->dump();
      const auto reply = out.error().to_jsonrpc_response(request.id);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.message, c.message);
    }
  }
};

}  // namespace router_test
