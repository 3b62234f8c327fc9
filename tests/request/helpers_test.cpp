/*
 * Checks the request helpers that find a client address in a peer string, take a VM id from stored
 * JSON parameters, recognise duplicate-key database errors and turn a caller's scopes into VDC
 * ids. Most tests walk a table whose rows carry a name, an input and the expected result, and the
 * name is printed when a row fails. The inputs are built in place, so no database or broker is
 * needed and the tests share only constant tables. An empty optional means "none" for addresses
 * and ids, but "no restriction" for granted VDC ids.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/error.hpp"
#include "request/helpers.hpp"

namespace {

using nlohmann::json;
using namespace ndd::request;
using ndd::auth::CallerGrants;
using ndd::auth::ScopeEntry;

struct IpCase {
  const char* name;
  std::string remote;
  std::optional<std::string> ip;
};

const IpCase kIpCases[] = {
    {"bare address", "10.0.0.1", "10.0.0.1"},
    {"URL ending in the address", "amqp://broker/10.0.0.1", "10.0.0.1"},
    {"user at address", "guest@10.0.0.1", "10.0.0.1"},
    {"mapped IPv6 form", "::ffff:192.0.2.7", "192.0.2.7"},
    {"octet bounds", "0.0.0.0 255.255.255.255", "255.255.255.255"},
    // The quad must be a whole token with octets 0-255: never a shifted address.
    {"four-digit first group", "1234.5.6.7", std::nullopt},
    {"octet above 255", "300.1.1.1", std::nullopt},
    {"octet 256", "peer 10.0.0.256", std::nullopt},
    {"fifth group", "1.2.3.4.5", std::nullopt},
    {"leading zero", "10.0.0.01", std::nullopt},
    {"other script digits", "\xD9\xA1.\xD9\xA1.\xD9\xA1.\xD9\xA1", std::nullopt},
    {"port after the address", "10.0.0.1:5672", std::nullopt},
    {"trailing line feed", "10.0.0.1\n", std::nullopt},
    {"empty", "", std::nullopt},
    // IPv6 pieces for the callers that take them; the last one wins.
    {"bracketed IPv6", "peer [fe80::1]", "fe80::1"},
    {"last IPv6 piece", "2001:db8::1 ::1", "::1"},
    {"IPv6 before a non-address", "fe80::1 junk", "fe80::1"},
    {"IPv6 split by Unicode space", "2001:db8::2\xE3\x80\x80tail", "2001:db8::2"},
    {"full IPv6 form", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    {"IPv6 with zone", "fe80::1%eth0", std::nullopt},
    {"IPv6 with prefix", "2001:db8::/32", std::nullopt},
    {"bracketed IPv6 with port", "[fe80::1]:5672", std::nullopt},
};

TEST(ExtractClientIp, Cases) {
  for (const IpCase& c : kIpCases) EXPECT_EQ(extract_client_ip(c.remote), c.ip) << c.name;
}

// The same inputs as above, without the IPv6 answers: "[fe80::1]" gives none here, while the
// mapped form still gives its IPv4 part.
TEST(ExtractClientIp, Ipv4OnlyForTheGate) {
  EXPECT_EQ(extract_client_ipv4("guest@10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(extract_client_ipv4("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(extract_client_ipv4("[fe80::1]"), std::nullopt);
  EXPECT_EQ(extract_client_ipv4("300.1.1.1"), std::nullopt);
}

// One row serves two functions: `member` is what json_get_id_or_vm_id points to, `vm_id` the
// number json_vm_id makes of it. They differ when the member is found but is not an integer.
struct VmIdCase {
  const char* name;
  const char* params;  // nullptr: no stored parameters
  const char* member;  // JSON text of the member returned, nullptr for none
  std::optional<std::int64_t> vm_id;
};

// "id" is used only when it is an integer that fits signed 64 bits; 18446744073709551615 does not,
// so vm_id 3 is taken. "vm_id" is returned whatever its type: the string "9" comes back as the
// member but gives no number.
const VmIdCase kVmIdCases[] = {
    {"both members", R"({"id": 5, "vm_id": 9})", "5", 5},
    {"only vm_id", R"({"vm_id": 9})", "9", 9},
    {"string id falls back to vm_id", R"({"id": "abc", "vm_id": 9})", "9", 9},
    {"float id falls back to vm_id", R"({"id": 5.5, "vm_id": 9})", "9", 9},
    {"string id, no vm_id", R"({"id": "abc"})", nullptr, std::nullopt},
    {"string vm_id", R"({"vm_id": "9"})", R"("9")", std::nullopt},
    {"id beyond signed 64 bits", R"({"id": 18446744073709551615, "vm_id": 3})", "3", 3},
    {"negative id", R"({"id": -4})", "-4", -4},
    {"neither member", R"({"name": "x"})", nullptr, std::nullopt},
    {"array", "[1, 2]", nullptr, std::nullopt},
    {"number", "7", nullptr, std::nullopt},
    {"no parameters", nullptr, nullptr, std::nullopt},
};

TEST(VmIdFromStoredParams, Cases) {
  for (const VmIdCase& c : kVmIdCases) {
    // The pointers below lead into this value, so it has to live until the end of the loop body.
    const std::optional<json> params =
        c.params ? std::optional<json>(json::parse(c.params)) : std::nullopt;
    const json* in = params ? &*params : nullptr;
    const json* member = json_get_id_or_vm_id(in);
    if (c.member) {
      // Ends the test on a null pointer, because the next line dereferences it.
      ASSERT_NE(member, nullptr) << c.name;
      EXPECT_EQ(*member, json::parse(c.member)) << c.name;
    } else {
      EXPECT_EQ(member, nullptr) << c.name;
    }
    EXPECT_EQ(json_vm_id(in), c.vm_id) << c.name;
  }
}

// Either sign is enough: SQLSTATE 23505, PostgreSQL's unique violation, or the constraint
// auth_group_vdc_name_key. The foreign key row has a constraint with a similar name, and the P0001
// row carries the right words only in its texts; neither counts.
TEST(DuplicateKeyError, DecidedBySqlstateAndConstraintNotText) {
  const struct {
    const char* name;
    ndd::db::DbError error;
    bool duplicate;
  } cases[] = {
      {"unique violation, any constraint", {"23505", "san_thing_pkey", "duplicate key value violates unique constraint \"san_thing_pkey\"", ""}, true},
      {"unique violation without constraint", {"23505", "", "", ""}, true},
      {"auth group constraint", {"", "auth_group_vdc_name_key", "", ""}, true},
      {"foreign key violation", {"23503", "auth_group_vdc_fkey", "insert violates foreign key constraint", ""}, false},
      {"text mentions duplicate key", {"P0001", "", "duplicate key auth_group_vdc_name_key", "duplicate key"}, false},
      {"lost connection", ndd::db::DbError::other("server closed the connection unexpectedly"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_duplicate_key_error(c.error), c.duplicate) << c.name;
}

TEST(GrantedVdcIds, SortedUniqueVdcScopeValues) {
  // A global caller gets no list at all, even with a scope present, which means every VDC.
  EXPECT_EQ(granted_vdc_ids(CallerGrants{.scopes = {{1, 3}}, .is_global = true}), std::nullopt);
  // Only entries with attribute 1 and a value count: 7, 3, 7 again and -2, which become -2, 3, 7.
  // The value 5 belongs to attribute 2, and entries lacking the attribute or the value are
  // skipped.
  const CallerGrants restricted{
      .scopes = {{1, 7}, {2, 5}, {1, 3}, {std::nullopt, 4}, {1, std::nullopt}, {1, 7, 2}, {1, -2}},
      .is_global = false};
  EXPECT_EQ(granted_vdc_ids(restricted), (std::vector<std::int32_t>{-2, 3, 7}));
  // An empty list is not the same as none: this caller may see no VDC.
  EXPECT_EQ(granted_vdc_ids(CallerGrants{}), std::vector<std::int32_t>{});
}

// One granted id among those asked is enough, so {1, 7} passes through 7. {1, 2} fails because 1
// is granted only under attribute 2. With no ids a restricted caller is refused and a global one
// allowed.
TEST(AllowsAnyVdc, Cases) {
  const CallerGrants unrestricted{.scopes = {}, .is_global = true};
  const CallerGrants restricted{.scopes = {{1, 7}, {1, 3}, {2, 1}}, .is_global = false};
  const struct {
    const char* name;
    // A reference, so the grants above must outlive the table; the CallerGrants{} written inside a
    // row lives as long as the table does.
    const CallerGrants& grants;
    std::vector<std::int32_t> ids;
    bool allowed;
  } cases[] = {
      {"unrestricted, no ids", unrestricted, {}, true},
      {"unrestricted, any ids", unrestricted, {42}, true},
      {"one of them granted", restricted, {1, 7}, true},
      {"none granted (1 is another attribute's value)", restricted, {1, 2}, false},
      {"no ids", restricted, {}, false},
      {"no scope at all", CallerGrants{}, {1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allows_any_vdc(c.grants, c.ids), c.allowed) << c.name;
}

}  // namespace
