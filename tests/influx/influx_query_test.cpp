// influx_query against the local InfluxDB 1.x, and against a stand-in server for the request's
// shape and for the answers a real server does not give on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "db/influx/client.hpp"
#include "db/influx/query.hpp"
#include "stand_in.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

// Its own names, apart from those of the suite's other files it is compiled with.
namespace influx_query_test {
namespace {

using ndd::db::influx::influx_query;
using ndd::db::influx::InfluxQueryError;
using nivaro_test::run;
using Kind = InfluxQueryError::Kind;
using nlohmann::json;

ndd::core::runtime::BlockingPool& pool() {
  static ndd::core::runtime::BlockingPool p(2);
  return p;
}

ndd::config::Config config_for(std::string url) {
  ndd::config::Config cfg;
  cfg.influx_url = std::move(url);
  cfg.influx_database = "telegraf";
  cfg.influx_timeout = 10;
  return cfg;
}

using influx_test::Listener;
using influx_test::reply;
using influx_test::StandIn;

TEST(InfluxQuery, AgainstTheRealServer) {
  NIVARO_REQUIRE_ENV(url, "INFLUX_URL");
  const auto user = nivaro_test::env_or_empty("INFLUX_USER");
  const auto password = nivaro_test::env_or_empty("INFLUX_PASSWORD");
  const auto database = nivaro_test::env_or_empty("INFLUX_DATABASE");
  const auto measurement = nivaro_test::unique_name("nivaro_query_test");
  ndd::db::influx::InfluxClient writer(url, database);
  writer.with_auth(user, password).with_timeout(std::chrono::seconds(10));
  auto written = run(writer.write(fmt::format("{},host=n1 load=0.5 1700000000", measurement), "s"));
  ASSERT_TRUE(written) << written.error().message;

  const auto select = fmt::format("SELECT load FROM \"{}\" WHERE host = 'n1'", measurement);
  struct Case {
    const char* name;
    std::string database;
    std::string query;
    std::optional<std::string_view> epoch;
    std::optional<json> results;  // the answer's `results` when it succeeds
    std::optional<InfluxQueryError> error;
  };
  const auto series = [&](json time) {
    return json::array({{{"statement_id", 0},
                         {"series", json::array({{{"name", measurement},
                                                  {"columns", {"time", "load"}},
                                                  {"values", json::array({json::array({time, 0.5})})}}})}}});
  };
  const Case cases[] = {
      {"series, epoch s", database, select, "s", series(1700000000), {}},
      {"series, time as text", database, select, std::nullopt, series("2023-11-14T22:13:20Z"), {}},
      {"empty result", database, fmt::format("SELECT * FROM \"{}_none\"", measurement), std::nullopt,
       json::array({{{"statement_id", 0}}}), {}},
      {"statement error inside a 200 answer", "nivaro_no_such_database", "SELECT * FROM m", std::nullopt,
       json::array({{{"statement_id", 0}, {"error", "database not found: nivaro_no_such_database"}}}), {}},
      {"unparsable query", database, "SELEKT nothing", std::nullopt, {}, InfluxQueryError{Kind::Status, "Bad Request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config_for(url);
    cfg.influx_user = user;
    cfg.influx_password = password;
    cfg.influx_database = c.database;
    auto answer = run(influx_query(cfg, pool(), c.query, c.epoch));
    if (c.results) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ((*answer)["results"], *c.results);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, c.error->kind);
      EXPECT_EQ(answer.error().message, c.error->message);
    }
  }

  auto dropped = run(writer.query(fmt::format("DROP MEASUREMENT \"{}\"", measurement), {.post = true}));
  EXPECT_TRUE(dropped) << dropped.error().message;
}

TEST(InfluxQuery, UnreachableServerIsARequestError) {
  std::string url;
  {
    Listener l;
    url = fmt::format("http://127.0.0.1:{}", l.port);
  }  // closed again: nothing listens
  auto answer = run(influx_query(config_for(url), pool(), "SHOW DATABASES"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Request);
  EXPECT_THAT(answer.error().message, testing::HasSubstr("connect"));
}

// The request line and credentials the server sees, and how odd answers come back.
TEST(InfluxQuery, RequestShapeAndAnswersOfAStandIn) {
  const std::string ok = reply(200, R"({"results":[]})");
  struct Case {
    const char* name;
    std::string reply;
    std::string base_suffix;  // after the authority
    std::string user_info;    // before the authority
    std::string user, password;
    std::optional<std::string_view> epoch;
    std::string request_line;              // expected; empty: not checked
    std::optional<std::string> authorization;  // expected header value; nullopt: no header
    std::optional<InfluxQueryError> error;  // nullopt: {"results": []}
  };
  const std::string q = "SELECT \"v\" FROM m WHERE t = 'a b'; SHOW DATABASES";
  const std::string q_form = "q=SELECT+%22v%22+FROM+m+WHERE+t+%3D+%27a+b%27%3B+SHOW+DATABASES";
  const Case cases[] = {
      {"no epoch, trailing slashes", ok, "//", "", "", "", std::nullopt,
       fmt::format("GET /query?db=telegraf&{}&pretty=true HTTP/1.1", q_form), std::nullopt, std::nullopt},
      {"epoch last", ok, "", "", "", "", "s",
       fmt::format("GET /query?db=telegraf&{}&pretty=true&epoch=s HTTP/1.1", q_form), std::nullopt, std::nullopt},
      {"basic authentication", ok, "", "", "alice", "s3cret", std::nullopt,
       fmt::format("GET /query?db=telegraf&{}&pretty=true HTTP/1.1", q_form), "Basic YWxpY2U6czNjcmV0",
       std::nullopt},
      {"user without password", ok, "", "", "alice", "", std::nullopt, "", std::nullopt, std::nullopt},
      {"password without user", ok, "", "", "", "s3cret", std::nullopt, "", std::nullopt, std::nullopt},
      {"user-info of the address", ok, "", "bob:hunter2@", "", "", std::nullopt, "", std::nullopt, std::nullopt},
      {"401", reply(401, R"({"error":"authorization failed"})"), "", "", "", "", std::nullopt, "", std::nullopt,
       InfluxQueryError{Kind::Status, "Unauthorized"}},
      {"unregistered status", reply(599, "{}"), "", "", "", "", std::nullopt, "", std::nullopt,
       InfluxQueryError{Kind::Status, "Unknown error"}},
      {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "", "", "", "", std::nullopt, "",
       std::nullopt, InfluxQueryError{Kind::Parse, ""}},
      {"not JSON", reply(200, "<html>"), "", "", "", "", std::nullopt, "", std::nullopt,
       InfluxQueryError{Kind::Parse, ""}},
      // 100,000 levels: the callers copy and write the answer, which would run out of stack.
      {"nested past the limit", reply(200, R"({"results":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "", "", "", "", std::nullopt, "", std::nullopt, InfluxQueryError{Kind::Parse, ""}},
      {"body cut short",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"re",
       "", "", "", "", std::nullopt, "", std::nullopt, InfluxQueryError{Kind::Parse, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(c.reply);
    auto cfg = config_for(fmt::format("http://{}{}{}", c.user_info, server.authority(), c.base_suffix));
    cfg.influx_user = c.user;
    cfg.influx_password = c.password;
    auto answer = run(influx_query(cfg, pool(), q, c.epoch));
    if (!c.request_line.empty()) EXPECT_EQ(server.request_line(), c.request_line);
    auto auth = server.head().find("\r\nAuthorization: ");
    if (c.authorization) {
      ASSERT_NE(auth, std::string::npos);
      auto value = server.head().substr(auth + 17);
      EXPECT_EQ(value.substr(0, value.find("\r\n")), *c.authorization);
    } else {
      EXPECT_EQ(auth, std::string::npos);
    }
    EXPECT_THAT(server.request_line(), testing::Not(testing::HasSubstr("&u=")));
    EXPECT_THAT(server.request_line(), testing::Not(testing::HasSubstr("&p=")));
    if (!c.error) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, json({{"results", json::array()}}));
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.error->kind);
    if (c.error->kind == Kind::Status) EXPECT_EQ(answer.error().message, c.error->message);
    else EXPECT_FALSE(answer.error().message.empty());
  }
}

}  // namespace
}  // namespace influx_query_test
