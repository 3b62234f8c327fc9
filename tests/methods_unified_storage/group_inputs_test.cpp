// The groups' input helpers: the strict (ASCII) network checks, the normalisation of networks,
// the initiator lists and objects, and the validator's texts of the group methods' params.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "road/journal_claim.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "methods/unified_storage/iscsi_auth_group_create.hpp"
#include "methods/unified_storage/iscsi_auth_group_set.hpp"
#include "methods/unified_storage/iscsi_initiator_group_create.hpp"

namespace {

using nlohmann::json;
namespace us = ndd::methods::unified_storage;

TEST(GroupInputs, NetworksAreDottedIpv4WithAPrefix) {
  for (const char* ok : {"10.0.0.7/24", "0.0.0.0/0", "255.255.255.255/32"}) EXPECT_TRUE(us::is_ipv4_cidr(ok)) << ok;
  // The refused texts each add a different way to be wrong: prefix above 32, octet above 255,
  // IPv6, no prefix, three octets, a prefix with a leading zero, a four-digit octet, a second
  // slash, Arabic-Indic digits in UTF-8, and a leading blank. The digits case would pass if the
  // check accepted Unicode digits instead of ASCII ones.
  for (const char* bad : {"10.0.0.0/33", "256.0.0.0/8", "300.1.1.1/24", "fd00::/64", "10.0.0.0", "10.0.0/8",
                          "10.0.0.0/024", "1000.0.0.0/8", "10.0.0.0/8/8", "\xd9\xa1\xd9\xa0.0.0.0/8", " 10.0.0.0/8"})
    EXPECT_FALSE(us::is_ipv4_cidr(bad)) << bad;
  // One bad entry refuses the whole list, even after a good one. The text ends in an empty [{}]
  // because the value is added only when the params are parsed, as the refusal cases further down
  // show.
  EXPECT_EQ(us::validate_cidr_list({"10.0.0.0/8", "10.0.0.0/33"}), "Validation error: cidr [{}]");
  // An empty list holds no bad entry, so it passes here. That initiators may not be empty is a
  // separate length rule of the create params.
  EXPECT_EQ(us::validate_cidr_list({}), std::nullopt);
  EXPECT_EQ(us::validate_iqn_list({"iqn.2020-01.a", "nope"}), "Validation error: iqn [{}]");
}

// The limit counts bytes: 223 pass, 224 do not, whatever the characters.
TEST(GroupInputs, IqnsAreAtMost223Bytes) {
  const std::string prefix = "iqn.2020-01.com.example:";
  // The prefix is 24 bytes, so 223 gives 199 letters after it. n must not be below 24, because the
  // unsigned subtraction would wrap to a huge length.
  const auto of_bytes = [&](std::size_t n) { return prefix + std::string(n - prefix.size(), 'a'); };
  EXPECT_EQ(us::validate_iqn_list({of_bytes(223)}), std::nullopt);
  EXPECT_EQ(us::validate_iqn_list({"iqn.2020-01.a", of_bytes(224)}), "Validation error: iqn [{}]");
}

TEST(GroupInputs, NetworksNormaliseToTheirNetworkOnce) {
  EXPECT_EQ(us::normalize_networks({"10.0.0.7/24", "10.0.0.0/24", "10.0.1.0/24", "10.0.0.7/32"}).value(),
            (std::vector<std::string>{"10.0.0.0/24", "10.0.1.0/24", "10.0.0.7/32"}));
  // Prefix 0 clears all 32 bits. It is the edge to watch when changing the mask, since shifting a
  // 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(us::normalize_networks({"0.1.2.3/0"}).value(), std::vector<std::string>{"0.0.0.0/0"});
  // A bad entry fails the whole call, and the good network before it is not returned. The error
  // names the offending text.
  const auto bad = us::normalize_networks({"10.0.0.0/8", "fd00::/8"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid initiator group parameters: bad CIDR: fd00::/8");
}

TEST(GroupInputs, InitiatorsKeepTheirFirstOccurrenceAndCase) {
  // Entries are compared byte for byte: the second iqn.b goes, while IQN.a stays beside iqn.a.
  EXPECT_EQ(us::dedupe_initiators({"iqn.b", "iqn.a", "iqn.b", "IQN.a"}),
            (std::vector<std::string>{"iqn.b", "iqn.a", "IQN.a"}));
  // Building the objects neither drops repeats nor empty names, so a caller that wants unique
  // initiators has to run dedupe_initiators first. Quote and backslash stay plain characters of
  // the value.
  EXPECT_EQ(us::build_initiator_objects({"iqn.b", "", "iqn.b", "\"q\\"}),
            (std::vector<json>{{{"iqn", "iqn.b"}}, {{"iqn", ""}}, {{"iqn", "iqn.b"}}, {{"iqn", "\"q\\"}}}));
  EXPECT_TRUE(us::build_initiator_objects({}).empty());
}

// The Result is used the other way round: its value is the refusal text as "<code> <message>", and
// its error is the word "accepted". Any method other than the two auth group ones is parsed as an
// initiator group create.
ndd::Result<std::string, std::string> refusal_of(const std::string& method, const json& params) {
  const auto request = ndd::jsonrpc::JsonRpcRequest::create(method, params);
  const auto failed = [](const ndd::error::DispatcherError& e) {
    const auto r = e.to_jsonrpc_response(std::nullopt);
    return std::to_string(r.code) + " " + r.message.value_or("");
  };
  if (method == "iscsi-auth-group-create") {
    auto p = us::IscsiAuthGroupCreateParams::parse(request);
    if (!p) return failed(p.error());
  } else if (method == "iscsi-auth-group-set") {
    auto p = us::IscsiAuthGroupSetParams::parse(request);
    if (!p) return failed(p.error());
  } else {
    auto p = us::IscsiInitiatorGroupCreateParams::parse(request);
    if (!p) return failed(p.error());
  }
  return ndd::unexpected(std::string("accepted"));
}

// Expected texts list the broken fields in alphabetical order, one per line, not in the order the
// request gave them. Broken rules carry a method's own code, while params of the wrong shape give
// -32602.
TEST(GroupInputs, RefusedParamsNameEveryRuleAndNoSecret) {
  // Both secret values contain SECRET in capitals. The search at the end is case-sensitive, so it
  // finds a leaked value but not the field names secret and msecret.
  const json ok_secret = {{"user", "u"}, {"secret", "TOPSECRET"}, {"muser", "m"}, {"msecret", "MSECRET"}};
  const struct {
    const char* name;
    const char* method;
    json params;
    std::string refusal;  // "accepted" when the params pass
  } kCases[] = {
      {"create ig accepted", "iscsi-initiator-group-create",
       {{"vdc_id", 0}, {"name", "a"}, {"initiators", {"iqn.2020-01.a"}}, {"networks", {"10.0.0.1/8"}}}, "accepted"},
      {"create ig every rule", "iscsi-initiator-group-create",
       {{"vdc_id", -1}, {"name", "Bad"}, {"initiators", json::array()}, {"networks", {"300.1.1.1/24"}}},
       "-45025 Invalid initiator group parameters: initiators: Validation error: length [{\"min\": Number(1), "
       "\"value\": Array([])}]\nname: Validation error: regex [{\"value\": String(\"Bad\")}]\nnetworks: Validation "
       "error: cidr [{\"value\": Array([\"300.1.1.1/24\"])}]\nvdc_id: Validation error: range [{\"min\": Number(0.0), "
       "\"value\": Number(-1)}]"},
      {"create ig three elements", "iscsi-initiator-group-create", json::array({1, "a", json::array()}),
       "-32602 invalid length 3, expected struct IscsiInitiatorGroupCreateParams with 4 elements"},
      {"create ag array form", "iscsi-auth-group-create",
       json::array({1, "ag", json::array({json::array({"u", "s", "m", "ms"})})}), "accepted"},
      {"create ag two secrets, none shown", "iscsi-auth-group-create",
       {{"vdc_id", 1}, {"name", "ag"}, {"secrets", {ok_secret, ok_secret}}},
       "-45035 Invalid auth group parameters: secrets: Validation error: length [{\"max\": Number(1), \"min\": "
       "Number(1), \"value\": Array([{\"muser\":\"m\",\"user\":\"u\"},{\"muser\":\"m\",\"user\":\"u\"}])}]"},
      {"create ag empty secret and half pair", "iscsi-auth-group-create",
       {{"vdc_id", 1}, {"name", "ag"}, {"secrets", {{{"user", "u"}, {"secret", ""}}}}},
       "-45035 Invalid auth group parameters: secrets[0].secret: Validation error: length [{\"max\": Number(255), "
       "\"min\": Number(1)}]"},
      {"create ag muser without msecret", "iscsi-auth-group-create",
       {{"vdc_id", 1}, {"name", "ag"}, {"secrets", {{{"user", "u"}, {"secret", "s"}, {"muser", "m"}}}}},
       "-45035 Invalid auth group parameters: secrets[0].__all__: Validation error: mutual_chap [{}]"},
      {"create ag five-element secret", "iscsi-auth-group-create",
       json::array({1, "ag", json::array({json::array({"u", "s", "m", "ms", "x"})})}),
       "-32602 invalid length 5, expected fewer elements in array"},
      {"set ag only user", "iscsi-auth-group-set", json::array({1, 2, nullptr, json::array({json::array({"u"})})}),
       "accepted"},
      {"set ag long secret, not shown", "iscsi-auth-group-set",
       {{"vdc_id", 1}, {"auth_group_id", 0}, {"secrets", {{{"user", "u"}, {"secret", std::string(256, 'S')}}}}},
       "-45035 Invalid auth group parameters: auth_group_id: Validation error: range [{\"min\": Number(1.0), \"value\": "
       "Number(0)}]\nsecrets[0].secret: Validation error: length [{\"max\": Number(255)}]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = refusal_of(c.method, c.params);
    // Value and error are folded into one string, so accepted and refused cases share the same
    // comparison.
    const std::string got = r ? *r : r.error();
    EXPECT_EQ(got, c.refusal);
    // The 256-letter secret of the last case does not contain this word; there the exact
    // comparison above is what proves that the value is left out.
    EXPECT_EQ(got.find("SECRET"), std::string::npos);
  }
}

// The journal's copy of an auth group request keeps no CHAP secret, whichever form the
// credential and the params come in.
TEST(GroupInputs, TheJournalKeepsNoChapSecret) {
  // In array form a credential is read by position: user, secret, muser, msecret. Removing secrets
  // by key name alone would miss this form.
  const json as_array = json::array({"u", "SECRET-A", "m", "SECRET-B"});
  const json as_object = {{"user", "u"}, {"secret", "SECRET-A"}, {"muser", "m"}, {"msecret", "SECRET-B"}};
  const struct {
    const char* method;
    json params;
  } kCases[] = {
      {"iscsi-auth-group-create", {{"vdc_id", 1}, {"name", "a"}, {"secrets", {as_object}}}},
      {"iscsi-auth-group-create", {{"vdc_id", 1}, {"name", "a"}, {"secrets", {as_array}}}},
      {"iscsi-auth-group-create", json::array({1, "a", json::array({as_array})})},
      {"iscsi-auth-group-set", json::array({1, 2, nullptr, json::array({as_array, as_object})})},
      {"iscsi-auth-group-set", {{"vdc_id", 1}, {"auth_group_id", 2}, {"secrets", {as_array}}}},
  };
  for (const auto& c : kCases) {
    const auto stored = ndd::road::journal_params(ndd::jsonrpc::JsonRpcRequest::create(c.method, c.params)).dump();
    EXPECT_EQ(stored.find("SECRET"), std::string::npos) << stored;
    // The user name must survive, otherwise a journal copy that dropped the whole params would
    // pass the test too.
    EXPECT_NE(stored.find("\"u\""), std::string::npos) << stored;
  }
}

}  // namespace
