// What the VM configuration check's method and reply area share: the configuration digest, the
// answer from a cached outcome, and the security events with their context.
#include <gtest/gtest.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "frame/caller.hpp"
#include "domain/vm/config_check.hpp"
#include "stores/vm_check_cache.hpp"

namespace methods_vm_test {
namespace {

using namespace ndd::domain::vm;
using ndd::core::security::SecurityEventType;
using nlohmann::json;

// Pins the pieces that a VM configuration check is built from, without a database or a broker: the
// digest of a configuration map, the reply made from a cached outcome, and the security events.
// The event tests share one path: caller_context() makes the audit context, a builder joins it
// with an event type and the facts of one check, and the finished event is compared field by
// field. kRequest is well-formed UUID text, so it can pass through an event's request id and come
// back unchanged.
constexpr const char* kRequest = "5f0c6a52-4b7e-4d0e-9a51-8c2f1e3d7b60";

// The digests are fixed texts, so a change in how the map is serialised shows up here even when it
// is consistent with itself. An empty map is valid input with a digest of its own.
TEST(HashVmConfigMap, DigestsTheCompactJsonObjectInKeyOrder) {
  EXPECT_EQ(hash_vm_config_map({}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // The pairs are given with b first, while the expected digest is that of the object with a
  // first: the order in which a caller lists the keys must not count.
  EXPECT_EQ(hash_vm_config_map({{"b", "2"}, {"a", "1"}}),
            "21f76dfbfe6dfe21f762080ef484112cf2952974cef30741fd1931e1c6d92112");  // {"a":"1","b":"2"}
  // Quotes, line ends and control characters escaped the standard way; other text as it is.
  EXPECT_EQ(hash_vm_config_map({{"pci.0.3.0.device", "nvme"}, {"k", "a\"b\n\x01\u00e9"}}),
            "7ec1fb85dd74cb65545bfa9b66e06d9a36affef28114f8b7d25791ebeaa97a0f");

  // Both maps get the same 50 pairs, one from key.0 up and one from key.49 down. std::map sorts
  // its keys as text, so key.10 comes before key.2 in both, and the digests must agree.
  std::map<std::string, std::string> forwards, backwards;
  for (int i = 0; i < 50; ++i) forwards.emplace("key." + std::to_string(i), std::to_string(i * i));
  for (int i = 49; i >= 0; --i) backwards.emplace("key." + std::to_string(i), std::to_string(i * i));
  EXPECT_EQ(hash_vm_config_map(forwards), hash_vm_config_map(backwards));
  // The loops stored 7 * 7 = 49 under key.7; one value changed to 48 is enough to give another
  // digest.
  backwards["key.7"] = "48";
  EXPECT_NE(hash_vm_config_map(forwards), hash_vm_config_map(backwards));
  // The byte 0xff can't occur in UTF-8, and nlohmann::json's dump() throws on such text by
  // default. The digest must not fail that way; only its length of 64 is pinned, not how the byte
  // is represented.
  EXPECT_EQ(hash_vm_config_map({{"k", "\xff"}}).size(), 64u) << "bytes that are not UTF-8 still give a digest";
}

TEST(CachedCheckReply, CarriesTheOutcomeAndTheTimeOfTheAnswer) {
  // Of these values only the status and the mismatch count 3 reach the reply; "h" and 40 must not
  // appear in it. fetched_at is the time passed as the second argument.
  const ndd::stores::CachedCheckOutcome outcome{"mismatch", "h", {}, 40, 3};
  EXPECT_EQ(build_cached_check_reply(outcome, 1'700'000'123),
            json::parse(R"({"meta": {"fetched_at": 1700000123}, "mismatch_count": 3, "status": "mismatch"})"));
}

// A request uid that is no UUID can be passed to see how the events deal with it; without one,
// kRequest is used.
VmCheckAuditContext caller_context(std::string request_uid = kRequest) {
  ndd::frame::AuthenticatedCaller caller;
  caller.uid = 702;
  caller.username = "operator";
  ndd::auth::CallerGrants grants;
  // The third number of each scope is the role: 7, 3 and 7 again. The context must turn them into
  // {3, 7}, sorted and without the repeat.
  grants.scopes = {{1, 4, 7, false}, {1, 5, 3, false}, {1, 6, 7, false}};
  ndd::amqp::MessageHeaders headers;
  headers.remote = "192.0.2.10";
  return build_vm_check_audit_context(caller, grants, headers, "web-01", "hv-03", std::move(request_uid));
}

TEST(VmCheckAuditContext, NamesTheCallerAndEachOfItsRolesOnce) {
  const auto audit = caller_context();
  EXPECT_EQ(audit.caller_roles, (std::vector<std::int32_t>{3, 7}));
  EXPECT_EQ(audit.user_id, 702);
  EXPECT_EQ(audit.username, "operator");
  EXPECT_EQ(audit.remote_ip, "192.0.2.10");
  EXPECT_EQ(audit.vm_name, "web-01");
  EXPECT_EQ(audit.hypervisor_hostname, "hv-03");
  EXPECT_EQ(audit.request_uid, kRequest);

  // A caller without grants, name or remote address is still accepted. The missing name and
  // address come out as nullopt, not as empty text, so an event can tell "not known" from a value.
  const auto empty = build_vm_check_audit_context({}, ndd::auth::CallerGrants::empty(), {}, "", std::nullopt, "");
  EXPECT_TRUE(empty.caller_roles.empty());
  EXPECT_EQ(empty.username, std::nullopt);
  EXPECT_EQ(empty.remote_ip, std::nullopt);
}

TEST(VmConfigCheckEvent, CarriesTheContextAndTheFactsGiven) {
  // The details every case shares. caller_role holds the context's roles as a list, and the
  // hypervisor's host name is stored under hypervisor_address.
  const json always = {{"vm_id", 45}, {"caller_role", {3, 7}}, {"hypervisor_address", "hv-03"}};
  const struct {
    const char* name;
    SecurityEventType type;
    // Facts a case doesn't set have no key in the details, while a zero that is set stays:
    // key_count 0 is written as 0. The two flags differ: from_cache and cached_capability are
    // written as false when not set.
    VmConfigCheckFacts facts;
    // The result follows the event type in these cases: a read is a success even with 2
    // mismatches, while a skipped or failed read is a failure.
    const char* result;
    json details;  // besides `always`
  } cases[] = {
      {"read from the cache", SecurityEventType::IntegrityVmConfigRead,
       {.key_count = 120, .mismatch_count = 2, .actual_hash = "abc", .from_cache = true},
       "success",
       {{"from_cache", true}, {"cached_capability", false}, {"key_count", 120}, {"mismatch_count", 2},
        {"actual_hash", "abc"}}},
      {"read with a note and no code", SecurityEventType::IntegrityVmConfigRead,
       {.key_count = 0, .mismatch_count = 0, .actual_hash = "h", .note = "match"},
       "success",
       {{"from_cache", false}, {"cached_capability", false}, {"key_count", 0}, {"mismatch_count", 0},
        {"actual_hash", "h"}, {"note", "match"}}},
      {"VM not running", SecurityEventType::IntegrityVmConfigReadSkipped,
       {.error_code = -4941, .note = "vm_not_running"},
       "failure",
       {{"from_cache", false}, {"cached_capability", false}, {"error_code", -4941}, {"note", "vm_not_running"}}},
      {"node known to lack the readout", SecurityEventType::IntegrityVmConfigReadFailed,
       {.error_code = -4943, .note = "cached_feature_not_supported", .cached_capability = true},
       "failure",
       {{"from_cache", false}, {"cached_capability", true}, {"error_code", -4943},
        {"note", "cached_feature_not_supported"}}},
      {"too many keys", SecurityEventType::IntegrityVmConfigReadFailed,
       {.key_count = 2001, .error_code = -4944, .note = "response_too_large"},
       "failure",
       {{"from_cache", false}, {"cached_capability", false}, {"key_count", 2001}, {"error_code", -4944},
        {"note", "response_too_large"}}},
  };
  const auto audit = caller_context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = build_vm_config_check_event(audit, c.type, 45, c.facts);
    EXPECT_EQ(event.event_type, c.type);
    EXPECT_EQ(event.result, c.result);
    EXPECT_EQ(event.user_id, 702);
    EXPECT_EQ(event.username, "operator");
    EXPECT_EQ(event.object_type, "vm");
    EXPECT_EQ(event.object_id, "45");
    EXPECT_EQ(event.object_name, "web-01");
    EXPECT_EQ(event.remote_ip, "192.0.2.10");
    // Fatal, because the next check dereferences the request id.
    ASSERT_TRUE(event.request_id.has_value());
    EXPECT_EQ(event.request_id->to_string(), kRequest);
    // Each case starts from a fresh copy, so that one case's keys don't leak into the next. The
    // whole objects are compared, so a surplus key fails as well as a missing one.
    json details = always;
    details.update(c.details);
    EXPECT_EQ(event.details, details);
  }
}

// The request id is dropped when "rpc-7" doesn't parse as a UUID, but the event itself is still
// built: an odd request uid must not cost the audit entry.
TEST(VmConfigCheckEvent, ARequestUidThatIsNoUuidLeavesTheRequestOut) {
  auto audit = caller_context("rpc-7");
  audit.hypervisor_hostname.reset();
  const auto event = build_vm_config_check_event(audit, SecurityEventType::IntegrityVmConfigRead, 9, {});
  EXPECT_EQ(event.request_id, std::nullopt);
  // An unknown host keeps its key with a null value; at() would throw if the key were left out.
  EXPECT_EQ(event.details->at("hypervisor_address"), nullptr);
  EXPECT_EQ(event.result, "success");
  // Without a log (before the core installs it) nothing is emitted, and nothing fails.
  emit_vm_config_check_event(nullptr, audit, SecurityEventType::IntegrityVmConfigRead, 9, {});
  emit_vm_config_violation_event(nullptr, audit, 9, 1, "h", false, std::nullopt);
}

TEST(VmConfigViolationEvent, IsAFailureNamingTheNodeWhenKnown) {
  const auto audit = caller_context();
  // The arguments after the context are the VM 45, its 3 mismatches, the actual hash, whether the
  // outcome came from the cache, and the node 7.
  const auto event = build_vm_config_violation_event(audit, 45, 3, "abc", false, 7);
  EXPECT_EQ(event.event_type, SecurityEventType::IntegrityVmConfigViolation);
  EXPECT_EQ(event.result, "failure");
  EXPECT_EQ(event.user_id, 702);
  EXPECT_EQ(event.object_id, "45");
  EXPECT_EQ(event.object_name, "web-01");
  EXPECT_EQ(event.details, json::parse(R"({"vm_id": 45, "mismatch_count": 3, "actual_hash": "abc",
      "from_cache": false, "node_id": 7, "caller_role": [3, 7], "hypervisor_address": "hv-03"})"));
  // Without a node the key node_id stays and is null, unlike the optional facts of the check
  // event, which are left out.
  const auto unknown = build_vm_config_violation_event(audit, 45, 3, "abc", true, std::nullopt);
  EXPECT_EQ(unknown.details->at("node_id"), nullptr);
  EXPECT_EQ(unknown.details->at("from_cache"), true);
}

}  // namespace
}  // namespace methods_vm_test
