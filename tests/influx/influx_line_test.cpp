// The line protocol builder (typed values, escapes, what cannot be carried) and the rule on where
// InfluxDB credentials may travel; no server.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/influx/line.hpp"
#include "db/influx/transport.hpp"

namespace {

using ndd::db::influx::check_credentials_transport;
using ndd::db::influx::line_protocol;
using ndd::db::influx::LinePoint;
using ndd::db::influx::url_has_user_info;

std::string line_of(const LinePoint& point) {
  auto line = point.line();
  EXPECT_TRUE(line) << line.error();
  return line.value_or("");
}

TEST(InfluxLine, TypedFieldsKeepTheirType) {
  const std::int32_t small = 7;
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();
  LinePoint point("storpervm");
  point.tag("vm_id", 12).tag("vdc_id", 3).field("pr", 3.0).field("ratio", 0.25).field("count", small)
      .field("big", big).field("on", true).field("off", false).field("note", "text").at(1700000000000000000);
  EXPECT_EQ(line_of(point),
            "storpervm,vm_id=12,vdc_id=3 pr=3,ratio=0.25,count=7i,big=-9223372036854775808i,on=true,off=false,"
            "note=\"text\" 1700000000000000000");
  EXPECT_EQ(line_of(LinePoint("m").field("f", 1e21)), "m f=1e+21");
}

// Whatever a name or a tag value holds, the line keeps one measurement, its tags and its fields.
TEST(InfluxLine, EscapesWhatWouldEndAnElement) {
  struct Case {
    const char* name;
    LinePoint point;
    const char* line;
  };
  const Case cases[] = {
      {"measurement: comma and blank, equals kept", LinePoint("cpu load,x=1").field("f", 1), "cpu\\ load\\,x=1 f=1i"},
      {"tag value: comma, equals, blank", LinePoint("m").tag("host", "node \"1\", a=b").field("f", 1),
       "m,host=node\\ \"1\"\\,\\ a\\=b f=1i"},
      {"tag key", LinePoint("m").tag("a key=,", "v").field("f", 1), "m,a\\ key\\=\\,=v f=1i"},
      {"field key", LinePoint("m").field("the f=,", 1), "m the\\ f\\=\\,=1i"},
      {"a backslash inside a tag value stays", LinePoint("m").tag("path", "C:\\tmp\\x").field("f", 1),
       "m,path=C:\\tmp\\x f=1i"},
      {"string field: quote and backslash", LinePoint("m").field("s", "say \"hi\" \\ bye\\"),
       "m s=\"say \\\"hi\\\" \\\\ bye\\\\\""},
      {"string field may hold a line break", LinePoint("m").field("s", "a\nb"), "m s=\"a\nb\""},
      {"an empty tag value is left out", LinePoint("m").tag("t", "").tag("u", "1").field("f", 1), "m,u=1 f=1i"},
      {"no time stamp", LinePoint("m").field("f", 1.5), "m f=1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of(c.point), c.line);
  }
}

// Text the protocol cannot carry fails the point rather than being changed or let through.
TEST(InfluxLine, RefusesWhatTheProtocolCannotCarry) {
  struct Case {
    const char* name;
    LinePoint point;
    const char* error;
  };
  const Case cases[] = {
      {"empty measurement", LinePoint("").field("f", 1), "measurement is empty"},
      {"a comment line", LinePoint("#m").field("f", 1), "begins with '#'"},
      {"line break in a tag value", LinePoint("m").tag("t", "a\nm2 f=1").field("f", 1), "line break"},
      {"carriage return in a measurement", LinePoint("m\r").field("f", 1), "line break"},
      {"NUL in a field key", LinePoint("m").field(std::string_view("f\0g", 3), 1), "NUL"},
      {"trailing backslash of a tag value", LinePoint("m").tag("t", "a\\").field("f", 1), "ends with a backslash"},
      {"empty tag key", LinePoint("m").tag("", "v").field("f", 1), "tag key is empty"},
      {"not a number", LinePoint("m").field("f", std::numeric_limits<double>::quiet_NaN()), "not a finite number"},
      {"infinity", LinePoint("m").field("f", std::numeric_limits<double>::infinity()), "not a finite number"},
      {"no field", LinePoint("m").tag("t", "v"), "has no field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = c.point.line();
    ASSERT_FALSE(line) << *line;
    EXPECT_THAT(line.error(), testing::HasSubstr(c.error));
  }
}

TEST(InfluxLine, ABatchIsItsLinesOrNothing) {
  std::vector<LinePoint> points;
  points.push_back(LinePoint("m").tag("n", 1).field("f", 1.0).at(5));
  points.push_back(LinePoint("m").tag("n", 2).field("f", 2.0).at(5));
  auto body = line_protocol(points);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "m,n=1 f=1 5\nm,n=2 f=2 5");
  points.push_back(LinePoint("m").tag("n", "x\ny").field("f", 3.0));
  EXPECT_FALSE(line_protocol(points));
}

TEST(InfluxCredentials, TravelOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://influx.example:8086", true},
      {"HTTPS://10.0.0.5:8086/prefix", true},
      {"http://localhost:8086", true},
      {"http://LocalHost:8086", true},
      {"http://127.0.0.1:8086", true},
      {"http://127.10.20.30:8086", true},
      {"http://[::1]:8086", true},
      {"http://[::ffff:127.0.0.1]:8086", true},
      {"http://10.0.0.5:8086", false},
      {"http://influx.example:8086", false},
      {"http://localhost.example:8086", false},
      {"http://[::2]:8086", false},
      {"http://[::ffff:10.0.0.1]:8086", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:8086", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(static_cast<bool>(check_credentials_transport(c.url)), c.allowed);
  }
  const auto refused = check_credentials_transport("http://bob:hunter2@10.0.0.5:8086");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "InfluxDB credentials are sent only over https or to a loopback address, not to http://***@10.0.0.5:8086");
}

TEST(InfluxCredentials, UserInfoOfTheAddressCounts) {
  EXPECT_TRUE(url_has_user_info("http://bob:pw@10.0.0.5:8086"));
  EXPECT_TRUE(url_has_user_info("http://bob@10.0.0.5:8086"));
  EXPECT_FALSE(url_has_user_info("http://10.0.0.5:8086"));
  EXPECT_FALSE(url_has_user_info("not a url"));
}

}  // namespace
