// The values the publishers build without the broker: masked log bodies, the pending contexts of
// storage and SAN commands, the security event of a node system event.
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "publish/log_body.hpp"
#include "publish/message.hpp"
#include "publish/node_security.hpp"
#include "publish/san.hpp"
#include "publish/storage.hpp"

namespace {

namespace pub = ndd::publish;
using nlohmann::json;

TEST(LogBody, SecretsAreMaskedWhereverTheyAre) {
  struct Case {
    const char* name;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"nothing secret", R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {"CHAP secrets beside their users",
       R"({"params":{"secrets":{"new":{"user":"u","secret":"s","msecret":"m","muser":"mu"},"old":{"user":"o"}}}})",
       R"({"params":{"secrets":{"new":{"msecret":"***","muser":"mu","secret":"***","user":"u"},"old":{"user":"o"}}}})"},
      {"column names too", R"({"chap_secret":"s","chap_msecret":"m","chap_user":"u"})",
       R"({"chap_msecret":"***","chap_secret":"***","chap_user":"u"})"},
      {"passwords at any depth, any case", R"([{"user":{"root":{"Password":"h","ssh-authorized-keys":["k"]}}}])",
       R"([{"user":{"root":{"Password":"***","ssh-authorized-keys":["k"]}}}])"},
      {"client credentials", R"({"auth":{"cookie":"c"},"temp_token":"t","pwd":5})",
       R"({"auth":{"cookie":"***"},"pwd":"***","temp_token":"***"})"},
      {"flags stay", R"({"must_change_password":true,"password":null})", R"({"must_change_password":true,"password":null})"},
      {"inside a script", R"({"s":"printf \"User=u\\nPassword=pw1\\nVhost=v\"; x password=pw2&y=1"})",
       R"({"s":"printf \"User=u\\nPassword=***\\nVhost=v\"; x password=***&y=1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pub::masked_body(json::parse(c.body)), c.logged) << c.name;
  EXPECT_EQ(pub::masked_body(json{{"bad", "\xff"}}), "");
}

TEST(AgentMessage, BodyEnvelopeAndMethod) {
  EXPECT_EQ(*pub::serialize_body(pub::agent_request_body("r", "pd-led", {{"z", 1}, {"a", {{"d", 1}, {"c", 2}}}})),
            R"({"id":"r","jsonrpc":"2.0","method":"pd-led","params":{"a":{"c":2,"d":1},"z":1}})");
  EXPECT_EQ(*pub::serialize_body(pub::agent_request_body("r", "x")), R"({"id":"r","jsonrpc":"2.0","method":"x","params":{}})");
  EXPECT_EQ(pub::body_method(json{{"method", "vms-stop"}}), "vms-stop");
  EXPECT_EQ(pub::body_method(json{{"method", 3}}), "");
  EXPECT_EQ(pub::body_method(json::array()), "");
}

TEST(PendingContexts, WrittenInTheirMemberOrder) {
  const pub::SanEnableContext san{"12345678901234567890", "tank", "vdc_7"};
  EXPECT_EQ(to_json_text(san), R"({"pool_guid":"12345678901234567890","pool_name":"tank","fs_name":"vdc_7"})");
  EXPECT_EQ(*pub::read_san_enable_context(to_json_text(san)), san);

  const pub::InitiatorGroupCreateContext ig{7, 12, "tank", "ig1", {"iqn.2020-01.a:b"}, {"10.0.0.0/24", "fd00::/64"}};
  EXPECT_EQ(to_json_text(ig),
            R"({"vdc":7,"ig_id":12,"pool_name":"tank","name":"ig1","iqns":["iqn.2020-01.a:b"],"netmasks":["10.0.0.0/24","fd00::/64"]})");
  EXPECT_EQ(*pub::read_initiator_group_create_context(to_json_text(ig)), ig);
  EXPECT_EQ(to_json_text(pub::InitiatorGroupCreateContext{-1, 0, "p", "n", {}, {}}),
            R"({"vdc":-1,"ig_id":0,"pool_name":"p","name":"n","iqns":[],"netmasks":[]})");
  EXPECT_FALSE(pub::read_san_enable_context(R"({"pool_guid":"1"})"));
}

// The ids come back exactly or not at all: a fraction is not cut off, a large value not wrapped,
// and a number beyond every integer is refused rather than converted.
TEST(PendingContexts, InitiatorGroupIdsAreWhole32BitIntegers) {
  const auto text = [](std::string_view vdc, std::string_view ig_id) {
    return fmt::format(R"({{"vdc":{},"ig_id":{},"pool_name":"p","name":"n","iqns":[],"netmasks":[]}})", vdc, ig_id);
  };
  const auto read = pub::read_initiator_group_create_context(text("-2147483648", "2147483647"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->vdc, -2147483648);
  EXPECT_EQ(read->ig_id, 2147483647);
  struct Case {
    const char* vdc;
    const char* ig_id;
    const char* error;
  };
  const Case refused[] = {
      {"1e300", "1", "vdc: 1e+300 is no 32-bit integer"},
      {"3.5", "1", "vdc: 3.5 is no 32-bit integer"},
      {"-2147483649", "1", "vdc: -2147483649 is no 32-bit integer"},
      {"1", "4294967297", "ig_id: 4294967297 is no 32-bit integer"},
      {"1", "\"12\"", "ig_id: \"12\" is no 32-bit integer"},
  };
  for (const auto& c : refused) {
    const auto r = pub::read_initiator_group_create_context(text(c.vdc, c.ig_id));
    ASSERT_FALSE(r) << c.vdc << " " << c.ig_id;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(NodeSecurityEvent, DetailsAndAddress) {
  constexpr std::array<std::string_view, 2> kSsh = {"username", "source_ip"};
  struct Case {
    const char* name;
    json params;
    std::optional<std::string> remote;
    std::optional<json> details;
  };
  const Case cases[] = {
      {"no params", nullptr, std::nullopt, std::nullopt},
      {"listed keys, null left out", {{"username", "root"}, {"source_ip", nullptr}, {"other", 1}}, std::nullopt,
       json{{"username", "root"}}},
      {"values copied as they are", {{"username", {{"uid", 0}}}, {"source_ip", json::array({1, 2})}}, std::nullopt,
       json{{"source_ip", json::array({1, 2})}, {"username", {{"uid", 0}}}}},
      {"only the node address", {{"node_address", "10.0.0.5"}}, "10.0.0.5", json{{"node_address", "10.0.0.5"}}},
      {"a numeric node address is neither", {{"node_address", 5}}, std::nullopt, std::nullopt},
      {"params not an object", json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = pub::node_security_event_fields(kSsh, c.params);
    EXPECT_EQ(f.remote_address, c.remote) << c.name;
    EXPECT_EQ(f.details, c.details) << c.name;
  }
}

}  // namespace
