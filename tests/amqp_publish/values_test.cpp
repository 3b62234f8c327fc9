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

// Each body is parsed, masked and dumped again. nlohmann::json keeps object keys sorted, so the
// expected text lists them in byte order, capitals first, whatever the order of the input.
TEST(LogBody, SecretsAreMaskedWhereverTheyAre) {
  struct Case {
    const char* name;
    const char* body;
    const char* logged;
  };
  // The key decides, and then the kind of value: the number in "pwd":5 becomes "***", while true
  // and null stay readable under password names. Containers such as "secrets" and "auth" are
  // walked into, but a dataset key property is replaced whole, even when it is an object. Within a
  // script string only the text after "password=" goes, up to a delimiter: pw1 ends at the
  // backslash of a literal \n, pw2 at the "&".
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
      {"a dataset's key properties, whole",
       R"({"properties":{"keylocation":{"value":"file:///k","source":"local"},"KeyFormat":"hex","pbkdf2salt":7,"used":1}})",
       R"({"properties":{"KeyFormat":"***","keylocation":"***","pbkdf2salt":"***","used":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pub::masked_body(json::parse(c.body)), c.logged) << c.name;
  // The byte 0xff is not valid UTF-8, so the JSON cannot be dumped; the result is an empty string,
  // not an exception.
  EXPECT_EQ(pub::masked_body(json{{"bad", "\xff"}}), "");
}

TEST(AgentMessage, BodyEnvelopeAndMethod) {
  // Arguments are the request id, the method and the params. Keys come out sorted at each level,
  // so z before a on input ends as a before z.
  EXPECT_EQ(*pub::serialize_body(pub::agent_request_body("r", "pd-led", {{"z", 1}, {"a", {{"d", 1}, {"c", 2}}}})),
            R"({"id":"r","jsonrpc":"2.0","method":"pd-led","params":{"a":{"c":2,"d":1},"z":1}})");
  // Params left out are still sent, as an empty object.
  EXPECT_EQ(*pub::serialize_body(pub::agent_request_body("r", "x")), R"({"id":"r","jsonrpc":"2.0","method":"x","params":{}})");
  EXPECT_EQ(pub::body_method(json{{"method", "vms-stop"}}), "vms-stop");
  // A method that is not a string, or a body that is not an object, yields an empty name instead
  // of throwing.
  EXPECT_EQ(pub::body_method(json{{"method", 3}}), "");
  EXPECT_EQ(pub::body_method(json::array()), "");
}

TEST(NodeSecurityEvent, DetailsAndAddress) {
  // The caller chooses which params are copied into the details; "other" is not listed here and so
  // is dropped.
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
