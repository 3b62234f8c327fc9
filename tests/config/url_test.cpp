#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/url.hpp"

namespace {

using ndd::config::read_url;

TEST(ReadUrl, UserInfoByTheTextRestAsLibcurlReadsIt) {
  struct Case {
    const char* url;
    std::optional<std::string> user_info;
    bool readable;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    bool credentials;
  };
  const Case cases[] = {
      {"http://bob:pw@10.0.0.5:8086/x", "bob:pw", true, "http", "10.0.0.5", 8086, true},
      {"HTTPS://Influx.Example/prefix", std::nullopt, true, "https", "Influx.Example", std::nullopt, false},
      {"http://127.1:8086", std::nullopt, true, "http", "127.0.0.1", 8086, false},
      {"http://[::1]:8086", std::nullopt, true, "http", "[::1]", 8086, false},
      {"http://@host/", "", true, "http", "host", std::nullopt, false},
      {"http://:@host/", ":", true, "http", "host", std::nullopt, false},
      {"http://host/a@b", std::nullopt, true, "http", "host", std::nullopt, false},
      // A password with an unencoded '@': the text's last '@' ends the user-info; libcurl refuses it.
      {"postgres://user:p@ss:w@host/db?x=1", "user:p@ss:w", false, "", "", std::nullopt, false},
      {"http://host:99999/", std::nullopt, false, "", "", std::nullopt, false},
      {"not a url", std::nullopt, false, "", "", std::nullopt, false},
      {"127.0.0.1:8086", std::nullopt, false, "", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string url = c.url;
    const auto parts = read_url(url);
    ASSERT_EQ(parts.user_info.has_value(), c.user_info.has_value());
    if (parts.user_info) {
      EXPECT_EQ(url.substr(parts.user_info->begin, parts.user_info->end - parts.user_info->begin), *c.user_info);
      EXPECT_EQ(url[parts.user_info->end], '@');
    }
    EXPECT_EQ(parts.readable, c.readable);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.credentials, c.credentials);
  }
}

TEST(ReadUrl, SchemesWithoutAProtocolOnlyWhenAsked) {
  EXPECT_FALSE(read_url("postgres://app@db.local/cluster").readable);
  const auto parts = read_url("postgres://app@db.local/cluster", true);
  EXPECT_TRUE(parts.readable);
  EXPECT_EQ(parts.scheme, "postgres");
  EXPECT_EQ(parts.host, "db.local");
  EXPECT_TRUE(parts.credentials);
}

}  // namespace
