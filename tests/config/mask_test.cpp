#include "config/config.hpp"
#include "fixture.hpp"

namespace config_test {
namespace {

using ndd::config::Config;
using ndd::config::mask_url_password;

struct MaskCase {
  const char* url;
  const char* masked;
};

const MaskCase kMaskCases[] = {
    {"postgres://user:pass@host:5432/db", "postgres://user:***@host:5432/db"},
    {"postgres://user:p@ss:w@host/db?sslmode=require", "postgres://user:***@host/db?sslmode=require"},
    {"postgres://user@host/db", "postgres://user@host/db"},
    {"postgres://host/db", "postgres://host/db"},
    {"postgres://user:@host/db", "postgres://user:***@host/db"},
    {"http://localhost:8086", "http://localhost:8086"},
    {"postgres://host/db?user=a&password=secret&sslmode=disable",
     "postgres://host/db?user=a&password=***&sslmode=disable"},
    {"host=db user=a password=secret dbname=x", "host=db user=a password=*** dbname=x"},
    {"host=db password='se cret' dbname=x", "host=db password=*** dbname=x"},
    {"/var/db/sqlite/store.db", "/var/db/sqlite/store.db"},
    {"", ""},
};

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  for (const auto& k : kMaskCases) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(mask_url_password(k.url), k.masked);
  }
}

TEST(ConfigLogString, ShowsSettingsButNoSecret) {
  Config c = expected_base();
  c.amqp_mgmt2nodeside_pass = "secret-nodeside";
  c.amqp_mgmt2ndmp_pass = "secret-ndmp";
  c.amqp_mgmt2san_pass = "secret-san";
  c.amqp_mgmt_dispatcher_pass = "secret-disp";
  c.influx_password = "secret-influx";
  c.database_url = "postgres://app:secret-db@db.local/cluster";
  c.security_database_url = "postgres://sec:secret-sec@db.local/security";
  c.influx_url = "http://reader:secret-influx-url@influx:8086";
  c.amqp_mgmt_api_url = "https://api:secret-mgmt-url@broker.local:15671";
  c.amqp_mgmt_api_user = "edges-admin";
  c.amqp_mgmt_api_pass = "secret-mgmt-api";
  const std::string text = fmt::format("{}", c);
  for (const char* secret : {"secret", "-pw", c.amqp_edge_ctrl_pwd.c_str()})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("amqp_port: 5672"), std::string::npos);
  EXPECT_NE(text.find("request_max_bytes: 4194304"), std::string::npos);
  EXPECT_NE(text.find("amqp_mgmt_dispatcher_user: \"disp\""), std::string::npos);
  EXPECT_NE(text.find("database_url: \"postgres://app:***@db.local/cluster\""), std::string::npos);
  EXPECT_NE(text.find("amqp_mgmt2vi_pass: \"***\""), std::string::npos);
  EXPECT_NE(text.find("amqp_mgmt_api_user: \"edges-admin\""), std::string::npos);
  EXPECT_NE(text.find("amqp_mgmt_api_pass: \"***\""), std::string::npos);
}

}  // namespace
}  // namespace config_test
