// What the iSCSI methods accept and send, without services: names, IQNs, networks, pool guids,
// CHAP credentials and their masking, the shared SAN commands, and the verdict on a controller's
// reply to a teardown step.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "error/target.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"

namespace {

namespace us = ndd::domain::unified_storage;
using ndd::error::DispatcherError;
using nlohmann::json;

TEST(SanInputs, NamesIqnsAndNetworksAreAsciiOnly) {
  const struct {
    const char* text;
    bool name, iqn, cidr;
  } kCases[] = {
      {"a", true, false, false},
      {"7", true, false, false},
      {"db-01.prod", true, false, false},
      {"", false, false, false},
      {"-a", false, false, false},
      {"a.", false, false, false},
      {"Ab", false, false, false},
      {"a_b", false, false, false},
      {"a\xd9\xa3", false, false, false},  // an Arabic-Indic digit is no digit here
      {"iqn.2024-01.com.example", true, true, false},
      {"IQN.2024-01.COM.EXAMPLE:Disk_1", false, true, false},
      {"iqn.2024-01.com.example:a.b:c-d", false, true, false},
      {"iqn.com.example", true, false, false},
      {"iqn.202-01.com.example", true, false, false},
      {"iqn.2024-01.com example", false, false, false},
      {"iqn.\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-01.com.x", false, false, false},  // full-width digits
      {"iqn.2024-01.\xe2\x84\xaa" "elvin", false, false, false},  // the Kelvin sign folds to k only by Unicode rules
      {"10.0.0.0/8", false, false, true},
      {"192.168.10.1/32", false, false, true},
      {"10.0.0.0", true, false, false},
      {"10.0.0.0/100", false, false, false},
      {"10.0.0.\xd9\xa1/8", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(us::is_san_name(c.text), c.name);
    EXPECT_EQ(us::is_iqn(c.text), c.iqn);
    EXPECT_EQ(us::is_cidr_text(c.text), c.cidr);
  }
  // A name may have at most 63 characters: 63 pass and 64 are refused, though every character is
  // legal.
  EXPECT_TRUE(us::is_san_name(std::string(63, 'a')));
  EXPECT_FALSE(us::is_san_name(std::string(64, 'a')));
}

// The parser returns the number's plain decimal text, so different spellings of one guid compare
// equal. "4.01e2" is 4.01 times 100 and "4010e-1" is 4010 divided by 10, both giving "401", and
// the zero in front of "0401" is dropped. "4.015e2" is 401.5, which is not whole, and is refused.
TEST(SanInputs, PoolGuidsAreWholeDecimalNumbers) {
  const struct {
    const char* text;
    // The guid is kept as text because it may exceed 64 bits: 99999999999999999999 has 20 digits
    // and is accepted although it is above 18446744073709551615, the largest unsigned 64-bit
    // value. An empty optional means the text is refused.
    std::optional<std::string> guid;
  } kCases[] = {
      {"401", "401"},
      {"0401", "401"},
      {"4.01e2", "401"},
      {"401E0", "401"},
      {"4010e-1", "401"},
      {"18446744073709551615", "18446744073709551615"},
      {"99999999999999999999", "99999999999999999999"},
      {"100000000000000000000", std::nullopt},  // 21 digits
      {"4.015e2", std::nullopt},                // not whole
      {"-401", std::nullopt},
      {"", std::nullopt},
      {"e5", std::nullopt},
      {"401 ", std::nullopt},
      {"0x191", std::nullopt},
      {"\xd9\xa4\xd9\xa0\xd9\xa1", std::nullopt},  // Arabic-Indic 401
      {"1e999999", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(us::parse_pool_guid(c.text), c.guid);
  }
  // The wrapper turns a text that is no guid into an unknown pool error quoting the text as given.
  // The caller thus gets the same kind of answer for a malformed guid as for a guid that no pool
  // has.
  const auto refused = us::pool_guid_or_unknown("pool-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Unknown pool: pool-a");
}

// A guid in a reply: a number while it has at most 15 characters after its minus signs, the text
// beyond that (a JSON reader could not take it exactly) or when it is no plain integer.
TEST(SanInputs, GuidsAreShownAsNumbersWhileShort) {
  const struct {
    const char* text;
    // Holds JSON rather than text because the kind matters: the number 906 and the string "906"
    // are unequal, so the comparison below also checks which form was chosen. 999999999999999 has
    // 15 digits and stays a number, while 1000000000000000 has 16 and becomes a string.
    json shown;
  } kCases[] = {
      {"906", 906},
      {"999999999999999", 999999999999999},
      {"-999999999999999", -999999999999999},
      {"1000000000000000", "1000000000000000"},
      {"4100000000000000041", "4100000000000000041"},
      {"4.01", "4.01"},
      {"", ""},
      {"-", "-"},
      {"12a", "12a"},
      {"--5", "--5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(us::display_to_json_number(c.text), c.shown);
  }
}

// Each row feeds one credential through read, validate and to_json, and compares the failures in
// order. Mutual CHAP needs a non-empty muser together with msecret: an empty muser alone counts as
// not given, but an empty muser beside an msecret breaks the pair rule. A muser of 300 characters
// without msecret reports its length and not the missing partner.
TEST(SanInputs, CredentialRulesCollectEveryFailureAndNeverRepeatASecret) {
  const std::string u255(255, 'u');
  // Builds 200 characters of two bytes each, 400 bytes in all. The row using it passes the limit
  // of 255, which shows that the length is counted in characters and not in bytes.
  const std::string two_byte_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
    return s;
  }();
  const struct {
    const char* name;
    json input;
    // Chooses the input type for the row. The form for changing a credential accepts a missing or
    // empty secret, while the other form refuses an empty one with secret:length and a missing one
    // already in read.
    bool set_form;  // AuthSecretSetInput
    std::vector<std::string> fields_codes;  // "field:code"
  } kCases[] = {
      {"complete", {{"user", "u"}, {"secret", "sEcReT-value"}}, false, {}},
      {"empty secret", {{"user", "u"}, {"secret", ""}}, false, {"secret:length"}},
      {"empty secret when changing", {{"user", "u"}, {"secret", ""}}, true, {}},
      {"no secret when changing", {{"user", "u"}}, true, {}},
      {"user of 255", {{"user", u255}, {"secret", "sEcReT"}}, false, {}},
      {"user of 256", {{"user", u255 + "u"}, {"secret", "sEcReT"}}, false, {"user:length"}},
      {"200 two-byte characters", {{"user", two_byte_200}, {"secret", "sEcReT"}}, false, {}},
      {"muser alone", {{"user", "u"}, {"secret", "sEcReT"}, {"muser", "m"}}, false, {"__all__:mutual_chap"}},
      {"empty muser alone", {{"user", "u"}, {"secret", "sEcReT"}, {"muser", ""}}, false, {}},
      {"both mutual", {{"user", "u"}, {"secret", "sEcReT"}, {"muser", "m"}, {"msecret", "mSeCrEt"}}, false, {}},
      {"empty muser, msecret", {{"user", "u"}, {"secret", "sEcReT"}, {"muser", ""}, {"msecret", "mSeCrEt"}}, false,
       {"__all__:mutual_chap"}},
      {"long muser only", {{"user", "u"}, {"secret", "sEcReT"}, {"muser", std::string(300, 'm')}}, false, {"muser:length"}},
      {"everything too long",
       {{"user", ""}, {"secret", std::string(256, 'S')}, {"muser", std::string(256, 'm')},
        {"msecret", std::string(256, 'M')}},
       false,
       {"user:length", "secret:length", "muser:length", "msecret:length"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<us::FieldRule> rules;
    json written;
    // Both types offer the same three calls but share no variable here, so each branch copies its
    // rules and its JSON out before the input goes out of scope. A failed read ends the test,
    // since validate needs a decoded value.
    if (c.set_form) {
      auto in = us::AuthSecretSetInput::read(c.input);
      ASSERT_TRUE(in) << in.error();
      rules = in->validate();
      written = in->to_json();
    } else {
      auto in = us::AuthSecretInput::read(c.input);
      ASSERT_TRUE(in) << in.error();
      rules = in->validate();
      written = in->to_json();
    }
    std::vector<std::string> got;
    for (const auto& r : rules) got.push_back(r.field + ":" + r.code);
    EXPECT_EQ(got, c.fields_codes);
    const std::string text = us::render_rules(rules);
    // The rendered failures must not quote a secret, even one refused for its length. Empty
    // secrets are skipped because searching for an empty string succeeds at position 0 in any
    // text, which would fail the check for no reason.
    for (const char* member : {"secret", "msecret"})
      if (c.input.contains(member) && !c.input[member].get<std::string>().empty())
        EXPECT_EQ(text.find(c.input[member].get<std::string>()), std::string::npos) << text;
    // The written form leaves the secret members out altogether instead of masking them. The muser
    // member is present even when the input had none, as in the row "complete", so a reader of
    // this JSON can rely on the key.
    EXPECT_FALSE(written.contains("secret"));
    EXPECT_FALSE(written.contains("msecret"));
    EXPECT_TRUE(written.contains("muser"));
  }
  // The prefix given to validate goes in front of the field name, which places the failure within
  // a list of credentials. Unlike a secret, the refused user name is quoted in full as the value.
  auto in = us::AuthSecretInput::read({{"user", std::string(256, 'u')}, {"secret", "sEcReT"}});
  ASSERT_TRUE(in);
  EXPECT_EQ(us::render_rules(in->validate("secrets[0].")),
            "secrets[0].user: Validation error: length [{\"max\": Number(255), \"min\": Number(1), \"value\": String(\"" +
                std::string(256, 'u') + "\")}]");
}

// A decoding error is built from the member's name and the expected type, so a secret of the wrong
// type cannot reach a log or an answer through it. When user is missing, the error names that
// member and says nothing about the secret that was sent.
TEST(SanInputs, DecodingTextsNameTheMemberNotItsValue) {
  const struct {
    json input;
    const char* text;
  } kCases[] = {
      {{{"user", "u"}, {"secret", 123456789}}, "invalid type for `secret`, expected a string"},
      {{{"user", "u"}, {"secret", "sEcReT"}, {"msecret", json::array({"hidden-value"})}},
       "invalid type for `msecret`, expected a string"},
      {{{"secret", "hidden-value"}}, "missing field `user`"},
      {{{"user", "u"}}, "missing field `secret`"},
      {json("hidden-value"), "invalid type: expected struct AuthSecretInput"},
  };
  for (const auto& c : kCases) {
    auto in = us::AuthSecretInput::read(c.input);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), c.text);
  }
  // List errors carry the index counted from 0: the first entry is valid in this form without a
  // secret, so the number in msecret of the second entry is reported as credential 1.
  auto list = us::AuthSecretSetInput::read_list(json::array({{{"user", "u"}}, {{"user", "v"}, {"msecret", 42424242}}}));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "credential 1: invalid type for `msecret`, expected a string");
  EXPECT_EQ(us::AuthSecretInput::read_list(json("hidden-value")).error(),
            "invalid type: expected a sequence of credentials");
  auto two = us::AuthSecretInput::read_list(json::array({{{"user", "u"}, {"secret", "a"}}, {{"user", "v"}, {"secret", "b"}}}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST(SanInputs, ChapSecretsAreMaskedAtAnyDepth) {
  const json saved = {
      {"vdc", 7},
      {"secrets", json::array({{{"user", "u"}, {"secret", "s1"}, {"muser", "m"}, {"msecret", "s2"}}})},
      {"deeper", {{"list", json::array({json::array({{{"chap_secret", "s3"}, {"chap_msecret", "s4"}}})})}}},
      {"chap_user", "cu"},
      {"msecret", nullptr},
      {"password", "not a chap member"},
  };
  // The masking returns a new value and leaves its input alone, so the same document can be dumped
  // unmasked below to test the text variant. A null secret stays null, which still tells a reader
  // that none was set.
  const json masked = us::masked_chap_secrets(saved);
  EXPECT_EQ(masked["secrets"][0], json({{"user", "u"}, {"secret", "***"}, {"muser", "m"}, {"msecret", "***"}}));
  EXPECT_EQ(masked["deeper"]["list"][0][0], json({{"chap_secret", "***"}, {"chap_msecret", "***"}}));
  EXPECT_EQ(masked["chap_user"], "cu");
  EXPECT_TRUE(masked["msecret"].is_null());
  // The search includes the quotation marks, so it looks for a whole string value such as "s1" and
  // not for those two characters inside some longer text.
  const std::string text = us::masked_chap_text(saved.dump());
  for (const char* s : {"s1", "s2", "s3", "s4"}) EXPECT_EQ(text.find(std::string("\"") + s + "\""), std::string::npos);
  // The closing brace is missing, so the text cannot be parsed and its secrets cannot be located.
  // The whole text is replaced, since passing it on unchanged would expose s1.
  EXPECT_EQ(us::masked_chap_text("{\"secret\": \"s1\""), "<unreadable>");
}

// One of three things admits a caller: the global flag on the grants, a scope entry that is itself
// global, or an entry pairing the tenant attribute with the tenant's id. Having no entries at all
// means no access, not unlimited access.
TEST(SanInputs, TheTenantRuleAdmitsUnrestrictedUnscopedOrThatTenantsCallers) {
  using ndd::auth::CallerGrants;
  using ndd::auth::ScopeEntry;
  auto grants = [](bool global, std::vector<ScopeEntry> scopes) {
    CallerGrants g;
    g.is_global = global;
    g.scopes = std::move(scopes);
    return g;
  };
  const ScopeEntry tenant7{.attr_id = ndd::auth::kVdcScopeAttribute, .value = 7};
  // Carries the right number under the wrong attribute, so a check comparing only the value would
  // wrongly admit it. In the row "a grant without scope" it stands beside a global entry, which is
  // what lets that caller in.
  const ScopeEntry other_attribute{.attr_id = 2, .value = 7};
  const struct {
    const char* name;
    CallerGrants grants;
    bool admitted;
  } kCases[] = {
      {"unrestricted", grants(true, {}), true},
      {"a grant without scope", grants(false, {other_attribute, ScopeEntry{.global = true}}), true},
      {"tenant 7", grants(false, {tenant7}), true},
      {"another tenant", grants(false, {{.attr_id = ndd::auth::kVdcScopeAttribute, .value = 8}}), false},
      {"7 under another attribute", grants(false, {other_attribute}), false},
      {"nothing granted", grants(false, {}), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(us::may_act_on_vdc(c.grants, 7), c.admitted) << c.name;
}

// A protocol may be written as a plain string or as an object whose key is the variant and whose
// value is null. The variant is matched with regard to case, so ISCSI is refused with the same
// wording as an unknown protocol.
TEST(SanInputs, AVolumeMapsProtocolAndItsNewInitiatorGroup) {
  const struct {
    json v;
    std::optional<us::Protocol> protocol;
    const char* error;
  } kCases[] = {
      {"iscsi", us::Protocol::Iscsi, ""},
      {{{"nvme", nullptr}}, us::Protocol::Nvme, ""},
      {"fc", std::nullopt, "unknown variant `fc`, expected `iscsi` or `nvme`"},
      {{{"ISCSI", nullptr}}, std::nullopt, "unknown variant `ISCSI`, expected `iscsi` or `nvme`"},
  };
  for (const auto& c : kCases) {
    const auto got = us::read_protocol(c.v);
    if (c.protocol) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.protocol);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  const auto number = us::read_protocol(5);
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().find("expected string or map"), std::string::npos) << number.error();
  // The text is compared exactly, so the order name, initiators, networks is part of the contract.
  // A default nlohmann object would sort its keys and put initiators first.
  const us::NewInitiatorGroup group{"ig1", {"iqn.2024-01.a:b"}, {"10.0.0.0/8"}};
  EXPECT_EQ(group.to_json_text(), R"({"name":"ig1","initiators":["iqn.2024-01.a:b"],"networks":["10.0.0.0/8"]})");
}

TEST(SanCommands, BuildersWriteTheControllersForm) {
  // The two records separate a missing member from an empty one: plain has no mutual members and
  // the command omits them, while the empty muser of mutual is still written as "muser":"". Of the
  // old credential, the change command sends only the user name.
  const ndd::stores::contexts::AuthSecretRecord plain{"u", "s", std::nullopt, std::nullopt};
  const ndd::stores::contexts::AuthSecretRecord mutual{"u", "s", "", "ms"};
  const struct {
    json built;
    const char* text;
  } kCases[] = {
      {us::build_iscsi_create_initiator_group("r1", 0, {"iqn.2024-01.a:b"}, {"10.0.0.0/8"}),
       R"({"id":"r1","jsonrpc":"2.0","method":"iscsi-create-initiator-group","params":{"initiators":["iqn.2024-01.a:b"],"netmasks":["10.0.0.0/8"],"tag":0}})"},
      {us::build_iscsi_create_auth_group("r2", -3, plain),
       R"({"id":"r2","jsonrpc":"2.0","method":"iscsi-create-auth-group","params":{"secrets":{"secret":"s","user":"u"},"tag":-3}})"},
      {us::build_iscsi_change_secret_in_auth_group("r3", 5, mutual, "old"),
       R"({"id":"r3","jsonrpc":"2.0","method":"iscsi-change-secret-in-auth-group","params":{"secrets":{"new":{"msecret":"ms","muser":"","secret":"s","user":"u"},"old":{"user":"old"}},"tag":5}})"},
      {us::build_iscsi_remove_target_lun_mask("r4", "iqn.t", "p/.vol/v", 9),
       R"({"id":"r4","jsonrpc":"2.0","method":"iscsi-remove-target-lun-mask","params":{"ig_tag":9,"target_iqn":"iqn.t","volname":"p/.vol/v"}})"},
      {us::build_iscsi_remove_target_lun("r5", "iqn.t", "p/.vol/v"),
       R"({"id":"r5","jsonrpc":"2.0","method":"iscsi-remove-target-lun","params":{"target_iqn":"iqn.t","volname":"p/.vol/v"}})"},
      {us::build_volume_prop_get("r6", "p/.vol/v"),
       R"({"id":"r6","jsonrpc":"2.0","method":"volume-prop-get","params":{"volname":"p/.vol/v"}})"},
  };
  // The dump has sorted keys and no spaces, so comparing text pins down the member names and the
  // value types as well, such as a tag sent as 0 and not as "0".
  for (const auto& c : kCases) EXPECT_EQ(c.built.dump(), c.text);
}

// An error whose message says the object is missing passes as a success, in any mix of capitals,
// so a repeated teardown can go on. Other failures keep the controller's code if it is an integer:
// 3.5 becomes 0, and 4294967297, which is 2^32 + 1, keeps its low 32 bits and becomes 1. Without
// an error member, the code comes from result and the message from result.data.
TEST(SanCommands, ATeardownReplyIsSuccessAlreadyGoneOrTheControllersError) {
  const struct {
    const char* name;
    json reply;
    bool ok;  // the outcome's flag
    bool passes;
    std::int32_t code;
    const char* message;
    json data;  // null: none
  } kCases[] = {
      {"no error, whatever the code", {{"result", {{"code", 0}}}}, true, true, 0, "", nullptr},
      {"NOT FOUND in capitals", {{"error", {{"code", -5}, {"message", "LUN NOT FOUND"}}}}, false, true, 0, "", nullptr},
      {"no lun", {{"error", {{"code", -5}, {"message", "target has No LUN 3"}}}}, false, true, 0, "", nullptr},
      {"doesn't exist", {{"error", {{"message", "mask doesn't exist"}}}}, false, true, 0, "", nullptr},
      {"other failure", {{"error", {{"code", -17}, {"message", "busy"}, {"data", {{"x", 1}}}}}}, false, false, -17, "busy",
       {{"x", 1}}},
      {"message a number", {{"error", {{"code", -9}, {"message", 404}}}}, false, false, -9, "controller error", nullptr},
      {"fractional code", {{"error", {{"code", 3.5}, {"message", "busy"}}}}, false, false, 0, "busy", nullptr},
      {"code beyond 32 bits", {{"error", {{"code", 4294967297LL}, {"message", "busy"}}}}, false, false, 1, "busy", nullptr},
      {"verdict in result", {{"result", {{"code", 7}, {"data", {{"message", "refused"}}}}}}, false, false, 7, "refused",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto judged = us::classify_san_reply({c.reply, c.ok}, "vdc-volume-unmap", "remove-target-lun", "p/.vol/v");
    ASSERT_EQ(judged.has_value(), c.passes);
    // A passing verdict holds no error, so the checks below would read a value that is not there.
    if (c.passes) continue;
    const auto* controller = judged.error().controller();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->code, c.code);
    EXPECT_EQ(controller->message, c.message);
    // The client's response repeats the controller's code, and has a data member only if the
    // controller's error had one.
    const auto reply = judged.error().to_jsonrpc_response(std::nullopt);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.data.has_value(), !c.data.is_null());
  }
}

// A timeout and a closed wait share the code -45020, since in both cases the outcome on the
// controller is unknown, and the timeout's own text is dropped. Any other failure, here a channel
// that could not be had, gets -45021 and keeps its cause at the end of the text.
TEST(SanCommands, AFailedTeardownExchangeNamesItsStep) {
  const auto timed_out = us::san_teardown_error("vdc-volume-delete", "remove-target-lun",
                                                DispatcherError::WaitTimeout("callback wait timeout"));
  EXPECT_EQ(timed_out.to_string(), "Storage teardown timed out: vdc-volume-delete: remove-target-lun");
  EXPECT_EQ(timed_out.to_jsonrpc_response(std::nullopt).code, -45020);
  const auto closed = us::san_teardown_error("c", "s", DispatcherError::WaitClosed("x"));
  EXPECT_EQ(closed.to_jsonrpc_response(std::nullopt).code, -45020);
  const auto failed = us::san_teardown_error("vdc-volume-unmap", "remove-target-lun-mask",
                                             DispatcherError::AmqpError("Failed to get san channel: gone"));
  EXPECT_EQ(failed.to_string(),
            "Storage teardown failed: vdc-volume-unmap: remove-target-lun-mask: AMQP error: Failed to get san channel: gone");
  EXPECT_EQ(failed.to_jsonrpc_response(std::nullopt).code, -45021);
}

}  // namespace
