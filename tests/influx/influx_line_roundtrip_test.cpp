// Points built by the line builder, written to the local InfluxDB and read back: every escaped
// text comes back as it was given; and credentials are refused before a request that would carry
// them to another host in clear text.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "db/influx/client.hpp"
#include "db/influx/line.hpp"
#include "db/influx/query.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

using ndd::db::influx::InfluxClient;
using ndd::db::influx::InfluxClientError;
using ndd::db::influx::LinePoint;
using nivaro_test::run;
using nlohmann::json;

TEST(InfluxLineRoundTrip, EscapedTextComesBackAsGiven) {
  NIVARO_REQUIRE_ENV(url, "INFLUX_URL");
  InfluxClient client(url, nivaro_test::env_or_empty("INFLUX_DATABASE"));
  client.with_auth(nivaro_test::env_or_empty("INFLUX_USER"), nivaro_test::env_or_empty("INFLUX_PASSWORD"))
      .with_timeout(std::chrono::seconds(10));
  const auto measurement = nivaro_test::unique_name("nivaro_line") + " a,b=c";
  const std::vector<std::string> hosts = {"node \"1\", a=b", "C:\\tmp\\x", "x\\,y", "p\\ q", "r\\=s", "ünï"};
  const std::string note = "say \"hi\" \\ bye\\";
  std::vector<LinePoint> points;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    points.push_back(LinePoint(measurement).tag("host", hosts[i]).field("n", static_cast<std::int64_t>(i))
                         .field("note", note).field("the f=,", 0.5).at(1700000000 + static_cast<std::int64_t>(i)));
  auto body = ndd::db::influx::line_protocol(points);
  ASSERT_TRUE(body) << body.error();
  auto written = run(client.write(*body, "s"));
  ASSERT_TRUE(written) << written.error().message;

  std::string quoted = measurement;
  auto answer = run(client.query("SELECT * FROM \"" + quoted + "\"", {.epoch = "s"}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& series = (*answer)["results"][0]["series"][0];
  EXPECT_EQ(series["name"], measurement);
  EXPECT_EQ(series["columns"], json({"time", "host", "n", "note", "the f=,"}));
  ASSERT_EQ(series["values"].size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    EXPECT_EQ(series["values"][i], json({1700000000 + static_cast<std::int64_t>(i), hosts[i], i, note, 0.5}));
  }
  auto dropped = run(client.query("DROP MEASUREMENT \"" + quoted + "\"", {.post = true}));
  EXPECT_TRUE(dropped) << dropped.error().message;
}

// Nothing is sent: the address is not even resolved, so the refusal comes at once.
TEST(InfluxCredentialsRefused, BeforeAnythingIsSent) {
  InfluxClient client("http://influx.invalid:8086", "telegraf");
  client.with_auth("alice", "s3cret");
  for (auto outcome : {run(client.query("SHOW DATABASES")).error(), run(client.write("m f=1")).error()}) {
    EXPECT_EQ(outcome.kind, InfluxClientError::Kind::Insecure);
    EXPECT_EQ(outcome.message,
              "InfluxDB credentials are sent only over https or to a loopback address, not to "
              "http://influx.invalid:8086");
  }
  // A user-info of the address is a credential too; without any the request goes (and is refused:
  // a name below "localhost" is no loopback address to the rule, but libcurl takes it for this
  // host without asking any name server, so nothing leaves the machine).
  InfluxClient in_url("http://bob:hunter2@influx.invalid:8086", "telegraf");
  auto refused = run(in_url.query("SHOW DATABASES"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, InfluxClientError::Kind::Insecure);
  EXPECT_THAT(refused.error().message, testing::Not(testing::HasSubstr("hunter2")));
  InfluxClient anonymous("http://influx.localhost:1", "telegraf");
  auto sent = run(anonymous.query("SHOW DATABASES"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, InfluxClientError::Kind::Transport);

  ndd::config::Config config;
  config.influx_url = "http://influx.invalid:8086";
  config.influx_user = "alice";
  config.influx_password = "s3cret";
  auto blocking = ndd::core::runtime::make_blocking_pool(1);
  auto queried = run(ndd::db::influx::influx_query(config, *blocking, "SHOW DATABASES"));
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().kind, ndd::db::influx::InfluxQueryError::Kind::Request);
  EXPECT_THAT(queried.error().message, testing::HasSubstr("only over https or to a loopback address"));
}

}  // namespace
