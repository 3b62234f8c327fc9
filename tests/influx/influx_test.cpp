// The InfluxDB client and the start-up check, against the local InfluxDB 1.x and against small
// stand-in servers for the failures a real one does not show on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "init/influx.hpp"
#include "nivaro_observability/testing.hpp"
#include "stand_in.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

using nivaro_test::run;

namespace asio = boost::asio;
using ndd::db::influx::InfluxClient;
using ndd::db::influx::InfluxClientError;
using nivaro_observability::testing::ScopedCapture;
using Kind = InfluxClientError::Kind;

using influx_test::Listener;

// Answers one request with a fixed reply and keeps what was asked.
class OneShotServer : public influx_test::StandIn {
 public:
  OneShotServer(int status, std::string body) : StandIn(influx_test::reply(status, body)) {}
};

ndd::config::Config config_for(std::string url) {
  ndd::config::Config cfg;
  cfg.influx_url = std::move(url);
  cfg.influx_database = "telegraf";
  cfg.influx_timeout = 2;
  return cfg;
}

TEST(InitInflux, ChecksTheRealServer) {
  NIVARO_REQUIRE_ENV(url, "INFLUX_URL");
  auto cfg = config_for(url);
  cfg.influx_user = nivaro_test::env_or_empty("INFLUX_USER");
  cfg.influx_password = nivaro_test::env_or_empty("INFLUX_PASSWORD");
  ScopedCapture capture;
  auto client = run(ndd::init::init_influx(cfg));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->database(), "telegraf");
  EXPECT_EQ(client->timeout(), std::chrono::seconds(2));
  EXPECT_EQ(capture.with_message(fmt::format("Connecting to InfluxDB 1.x: {} (database: telegraf)", url)).size(), 1u);
  EXPECT_EQ(capture.with_message("InfluxDB 1.x client initialized").size(), 1u);
}

// Each failure ends the step with the client's text behind "InfluxDB connection failed: ",
// after one error line; a server that accepts and never answers is cut off by INFLUX_TIMEOUT.
TEST(InitInflux, FailuresAreFatalWithTheClientText) {
  struct Case {
    const char* name;
    std::function<std::string()> server;  // returns the URL; keeps its server alive via `keep`
    const char* contains;
  };
  std::vector<std::shared_ptr<void>> keep;
  const Case cases[] = {
      {"refused", [&] { Listener l; return l.url(); /* closed again: nothing listens */ }, "Failed to connect"},
      {"silent", [&] { auto l = std::make_shared<Listener>(); keep.push_back(l); return l->url(); }, "timed out"},
      {"credentials refused",
       [&] {
         auto s = std::make_shared<OneShotServer>(401, R"({"error":"authorization failed"})");
         keep.push_back(s);
         return s->url();
       },
       "HTTP status 401: authorization failed"},
      {"error in the answer",
       [&] {
         auto s = std::make_shared<OneShotServer>(200, R"({"results":[{"statement_id":0,"error":"boom"}]})");
         keep.push_back(s);
         return s->url();
       },
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config_for(c.server());
    cfg.influx_timeout = 1;
    ScopedCapture capture;
    auto client = run(ndd::init::init_influx(cfg));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ndd::error::DispatcherError::Kind::InfluxError);
    EXPECT_THAT(client.error().to_string(), testing::StartsWith("InfluxDB error: InfluxDB connection failed: "));
    EXPECT_THAT(client.error().to_string(), testing::HasSubstr(c.contains));
    auto events = capture.events();
    auto errors = std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.level == nivaro_observability::Level::Error &&
             e.message.starts_with("InfluxDB connection check failed: ");
    });
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(capture.with_message("InfluxDB 1.x client initialized").empty());
  }
}

// u and p travel only as a pair; the user-info of the URL never reaches the log.
TEST(InitInflux, CredentialsOnlyAsAPairAndNeverLogged) {
  struct Case {
    const char* user;
    const char* password;
    bool sent;
  };
  const Case cases[] = {{"alice", "s3cret", true}, {"alice", "", false}, {"", "s3cret", false}, {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("user={:?} password={:?}", c.user, c.password));
    OneShotServer server(200, R"({"results":[{"statement_id":0}]})");
    auto url = server.url();
    auto cfg = config_for("http://bob:hunter2@" + url.substr(std::string("http://").size()));
    cfg.influx_user = c.user;
    cfg.influx_password = c.password;
    ScopedCapture capture;
    auto client = run(ndd::init::init_influx(cfg));
    ASSERT_TRUE(client) << client.error().to_string();
    const auto& line = server.request_line();
    EXPECT_THAT(line, testing::StartsWith("GET /query?db=telegraf&q=SHOW%20DATABASES"));
    if (c.sent) {
      EXPECT_THAT(line, testing::HasSubstr("&u=alice&p=s3cret"));
    } else {
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("&u=")));
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("&p=")));
    }
    auto connecting = fmt::format("Connecting to InfluxDB 1.x: http://***@127.0.0.1:{} (database: telegraf)",
                                  url.substr(url.rfind(':') + 1));
    EXPECT_EQ(capture.with_message(connecting).size(), 1u);
    for (const auto& e : capture.events()) {
      EXPECT_THAT(e.message, testing::Not(testing::HasSubstr("hunter2")));
      EXPECT_THAT(e.message, testing::Not(testing::HasSubstr("bob")));
      EXPECT_THAT(e.message, testing::Not(testing::HasSubstr("s3cret")));
    }
  }
}

TEST(InfluxClient, WriteThenQueryRoundTrip) {
  NIVARO_REQUIRE_ENV(url, "INFLUX_URL");
  InfluxClient client(url, nivaro_test::env_or_empty("INFLUX_DATABASE"));
  client.with_auth(nivaro_test::env_or_empty("INFLUX_USER"), nivaro_test::env_or_empty("INFLUX_PASSWORD"))
      .with_timeout(std::chrono::seconds(10));
  const auto measurement = nivaro_test::unique_name("nivaro_test");
  const auto host = "node \"1\", a=b";  // tag needing line-protocol escapes
  auto written = run(client.write(fmt::format("{},host=node\\ \"1\"\\,\\ a\\=b load=0.5,count=3i 1700000000\n"
                                              "{},host=other load=1.5,count=4i 1700000060",
                                              measurement, measurement),
                                  "s"));
  ASSERT_TRUE(written) << written.error().message;

  auto answer = run(client.query(
      fmt::format("SELECT load, count FROM \"{}\" WHERE host = '{}'", measurement, host), {.epoch = "s"}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& series = (*answer)["results"][0]["series"][0];
  EXPECT_EQ(series["columns"], nlohmann::json({"time", "load", "count"}));
  EXPECT_EQ(series["values"], nlohmann::json::parse("[[1700000000, 0.5, 3]]"));

  auto dropped = run(client.query(fmt::format("DROP MEASUREMENT \"{}\"", measurement), {.post = true}));
  EXPECT_TRUE(dropped) << dropped.error().message;
}

// 100,000 levels: the callers copy and write the answer, which would run out of stack.
TEST(InfluxClient, AnAnswerNestedPastTheLimitIsRefused) {
  OneShotServer server(200, R"({"results":[{"series":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}");
  InfluxClient client(server.url(), "telegraf");
  client.with_timeout(std::chrono::seconds(5));
  auto answer = run(client.query("SELECT * FROM m"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Decode);
}

TEST(InfluxClient, ServerErrorsComeBackClassified) {
  NIVARO_REQUIRE_ENV(url, "INFLUX_URL");
  InfluxClient client(url, "nivaro_no_such_database");
  client.with_timeout(std::chrono::seconds(10));
  auto missing = run(client.query("SELECT * FROM m"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Query);
  EXPECT_THAT(missing.error().message, testing::HasSubstr("database not found"));

  auto unparsable = run(client.query("SELEKT nothing"));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind, Kind::Status);
  EXPECT_EQ(unparsable.error().status, 400);

  auto bad_write = run(client.write("not line protocol"));
  ASSERT_FALSE(bad_write);
  EXPECT_EQ(bad_write.error().kind, Kind::Status);
}

}  // namespace
