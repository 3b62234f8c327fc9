// The rules of a network's creation on their own: the decoder's forms, the rules' order where two
// could fail, the effective values, the IPv4 pool and the cluster's VXLAN group.
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonrpc/jsonrpc.hpp"
#include "methods/network/nets_create_params.hpp"
#include "params/record.hpp"

namespace nets_params_test {
namespace {

namespace mn = ndd::methods::network;
using nlohmann::json;

// Runs the decoder alone, without the rules of validate_nets_create, and puts the outcome into one
// string: "ok" or the code and message a client would get.
std::string decoded(const json& params) {
  auto request = ndd::jsonrpc::JsonRpcRequest::create("nets-create", params);
  auto p = ndd::params::parse_params<mn::NetsCreateParams>(request);
  if (p) return "ok";
  const auto e = p.error().to_jsonrpc_response(std::nullopt);
  return fmt::format("{} {}", e.code, e.message.value_or(""));
}

// Decodes and then applies the rules, with the limits and the caller's privileges as plain
// arguments, so neither a database nor a router is needed.
std::string validated(const json& params, mn::NetsCreateLimits limits = {}, std::set<std::int32_t> privileges = {}) {
  auto request = ndd::jsonrpc::JsonRpcRequest::create("nets-create", params);
  auto p = ndd::params::parse_params<mn::NetsCreateParams>(request);
  // A fixed word instead of the decoder's message, so a case whose params do not decode cannot
  // pass for one that a rule refused.
  if (!p) return "undecodable";
  auto s = mn::validate_nets_create(*p, limits, privileges);
  if (!s) {
    const auto e = s.error().to_jsonrpc_response(std::nullopt);
    return fmt::format("{} {}", e.code, e.message.value_or(""));
  }
  // Writes the effective values, after defaults are filled in, as one line to compare. A dash
  // stands for a missing value, so a network without an IPv4 pool reads "pool=---": a dash for the
  // first address, the separator and a dash for the last.
  return fmt::format("mtu={} backend={} ext={} pool={}-{} gw={} v6gw={} vxlan={}", s->mtu, s->backend,
                     s->ext_managed_ippool, s->pool ? s->pool->first : "-", s->pool ? s->pool->last : "-",
                     s->pool ? s->pool->gateway : "-", s->gw_v6_host.value_or("-"), s->vxlan_group.value_or("-"));
}

TEST(NetsCreateParams, DecoderForms) {
  // The array form has at most eleven positions, so twelve are too many, and null may stand for
  // those not given. Numbers are taken strictly: "7" is refused for vlan_id, although the other
  // methods accept ids as strings of digits.
  const struct {
    json params;
    std::string expected;
  } cases[] = {
      {json("x"), "-32602 invalid type: string \"x\", expected struct NetsCreateParams"},
      {json::array({1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1}),
       "-32602 invalid length 12, expected fewer elements in array"},
      {{{"type", 1.5}}, "-32602 invalid type: floating point `1.5`, expected i32"},
      {{{"type", 1}, {"vlan_id", "7"}}, "-32602 invalid type: string \"7\", expected i32"},
      {json::array({1, "n", "10.0.0.0/24", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.params), c.expected) << c.params.dump();
}

TEST(NetsCreateParams, RulesAndWhatTheyGive) {
  const struct {
    const char* name;
    json params;
    std::string expected;
    mn::NetsCreateLimits limits = {};
  } cases[] = {
      {"defaults", {{"type", 1}, {"cidr", "10.1.0.0/24"}},
       "mtu=1500 backend=2 ext=0 pool=10.1.0.1-10.1.0.252 gw=10.1.0.1 v6gw=- vxlan=239.248.77.197/32"},
      {"host bits kept apart", {{"type", 3}, {"cidr", "10.1.0.77/29"}, {"vlan_id", 4}},
       "mtu=1500 backend=2 ext=0 pool=10.1.0.73-10.1.0.76 gw=10.1.0.73 v6gw=- vxlan=-"},
      {"a gateway anywhere", {{"type", 1}, {"cidr", "10.1.0.0/29"}, {"default_gw", "10.1.0.6"}},
       "mtu=1500 backend=2 ext=0 pool=10.1.0.1-10.1.0.6 gw=10.1.0.6 v6gw=- vxlan=239.248.77.197/32"},
      {"ext managed only as 1", {{"type", 1}, {"cidr", "10.1.0.0/24"}, {"ext_managed_ippool", 2}, {"backend", 0}},
       "mtu=1500 backend=0 ext=0 pool=10.1.0.1-10.1.0.252 gw=10.1.0.1 v6gw=- vxlan=239.248.77.197/32"},
      {"v6 only", {{"type", 1}, {"cidr_v6", "fd00::/64"}, {"default_gw_v6", "fd00::1"}, {"default_gw", "x"}},
       "mtu=1500 backend=2 ext=0 pool=--- gw=- v6gw=fd00::1/128 vxlan=239.248.77.197/32"},
      {"q-in-q without vlan", {{"type", 4}, {"qinq_id", 5}, {"cidr", "10.1.0.0/24"}}, "-601 Bad param vlan_id"},
      {"a null gateway even unused", {{"type", 1}, {"cidr_v6", "fd00::/64"}, {"default_gw", nullptr}},
       "-680 default_gw param is NULL"},
      {"backend null", {{"type", 1}, {"backend", nullptr}, {"cidr", "10.1.0.0/24"}}, "-637 Empty backend param value"},
      {"backend negative", {{"type", 1}, {"backend", -1}, {"cidr", "10.1.0.0/24"}}, "-636 Bad backend param value"},
      {"the default mtu above the cluster's", {{"type", 1}, {"cidr", "10.1.0.0/24"}},
       "-629 mtu param value 1500 exceeds maximal 1400", {.mtu_max = 1400}},
      {"mtu out of range", {{"type", 1}, {"mtu", 999}, {"cidr", "10.1.0.0/24"}},
       "-628 mtu param value is out of acceptable range (1000-9180)"},
      {"qinq out of range", {{"type", 4}, {"vlan_id", 1}, {"qinq_id", 4095}, {"cidr", "10.1.0.0/24"}},
       "-611 qinq_id param value is out of acceptable range"},
      {"qinq null", {{"type", 4}, {"vlan_id", 1}, {"qinq_id", nullptr}, {"cidr", "10.1.0.0/24"}}, "-610 Bad param qinq_id"},
      {"a leading space", {{"type", 1}, {"cidr", " 10.1.0.0/24"}}, "-644 Bad cidr param value"},
      {"v4 as v6", {{"type", 1}, {"cidr_v6", "10.1.0.0/24"}}, "-644 Bad cidr param value"},
      {"an empty gateway", {{"type", 1}, {"cidr", "10.1.0.0/24"}, {"default_gw", " "}}, "-680 default_gw param is NULL"},
      {"no address", {{"type", 1}, {"cidr", "10.1.0.0/24"}, {"default_gw", "gw"}}, "-681 default_gw param has bad value"},
      {"v6 gateway of v4", {{"type", 1}, {"cidr", "10.1.0.0/24"}, {"default_gw", "fd00::1"}},
       "-682 default_gw value is out of cidr block"},
      {"v6 gateway outside", {{"type", 1}, {"cidr_v6", "fd00::/64"}, {"default_gw_v6", "fd01::1"}},
       "-682 default_gw value is out of cidr block"},
  };
  // No privileges are passed here, so the types in the table have to do without one. The type 1
  // cases get the group that the last test expects for cluster 127.
  for (const auto& c : cases) EXPECT_EQ(validated(c.params, c.limits), c.expected) << c.name;
  // Both the privilege and vlan_id are missing, and the refusal for access must win. Moving that
  // check behind the VLAN rules would change the code the caller gets.
  EXPECT_EQ(validated({{"type", 2}, {"cidr", "10.1.0.0/24"}}), "-403 Access denied") << "before the missing vlan";
  // With privilege 2004 and a VLAN the same type is accepted, and it gets no VXLAN group.
  EXPECT_EQ(validated({{"type", 2}, {"vlan_id", 9}, {"cidr", "10.1.0.0/24"}}, {}, {2004}),
            "mtu=1500 backend=2 ext=0 pool=10.1.0.1-10.1.0.252 gw=10.1.0.1 v6gw=- vxlan=-");
}

TEST(NetsCreateParams, TheClustersVxlanGroup) {
  const struct {
    std::uint16_t cluster;
    const char* group;
  } cases[] = {{0, "239.248.77.70/32"},   {127, "239.248.77.197/32"}, {200, "239.248.78.14/32"},
               {45754, "239.248.77.70/32"}, {65535, "239.248.77.69/32"}};
  for (const auto& c : cases) EXPECT_EQ(mn::vxlan_multicast_group(c.cluster), c.group) << c.cluster;
}

}  // namespace
}  // namespace nets_params_test
