// The node-side agent's disk events projected onto the disk rows: a disk's role and online mark,
// the replacement disk's pool role, a pool member's health, and the security events of the last two.
#include <string>

#include <gtest/gtest.h>

#include "nivaro_observability/testing.hpp"
#include "fixture.hpp"

namespace pd_reply_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// The helpers send events through the whole entry and not straight to a projection, so journal,
// sender check and dispatch by method take part in each test. The results are read from the disk
// rows, the log and the security events.
class DiskEvents : public PdReplyStand {
 protected:
  // The event through the "NS event" entry (journal, then the row of its method).
  static void deliver(const char* method, const char* id, const json& params,
                      std::optional<std::string> user_id = std::nullopt) {
    // A null params leaves the key out of the event altogether, which is how the "no params" case
    // is made.
    json event = {{"id", id}, {"method", method}};
    if (!params.is_null()) event["params"] = params;
    // A failure here ends only this helper, not the calling test, which goes on to its own checks.
    ASSERT_TRUE(deliver_ns_event(event, std::move(user_id)));
  }
  // Each helper has a fixed id, which the expected log lines contain. Tests send the same id
  // several times with other contents and expect each to be projected, so a repeated id must not
  // be dropped as a duplicate.
  static void create(const json& params) { deliver("disk-create-event", "ev1", params); }
  static void replace(const json& params) { deliver("disk-replace-event", "ev2", params); }
  static void status(const json& params) { deliver("device_status", "ev3", params); }
  // The security events of `type` emitted in this test, as {result, object_id, details}.
  static json emitted(ndd::core::security::SecurityEventType type) {
    // Keeps the order of emission, on which the comparisons below rely. An absent object type or
    // id becomes an empty text, an absent user or details becomes null.
    json out = json::array();
    for (const auto& e : security_events())
      if (e.event_type == type)
        out.push_back({{"result", e.result},
                       {"object_type", e.object_type.value_or("")},
                       {"object_id", e.object_id.value_or("")},
                       {"user_id", e.user_id ? json(*e.user_id) : json()},
                       {"details", e.details.value_or(json())}});
    return out;
  }
};

TEST_F(DiskEvents, ACreatedDiskGetsItsRoleAndOnlineMarkWhenInventoried) {
  struct Case {
    const char* name;
    json params;
    const char* d2;  // lifecycle/spare_magic/ctl_serial of D2 afterwards
    const char* line;
  };
  // D2 starts as 3/f/NULL. SPARE gives lifecycle 2 with the spare mark, ZFS-POOL gives 1 without
  // it. Role and online mark are independent: the unknown literal 'spare' leaves 3/f, yet its
  // empty diskid is still written, hence "3/f/" and not "3/f/NULL". A "used" of the wrong type
  // rejects the whole payload, so CTL-2 is not stored either. The model "?" still finds D2.
  const Case kCases[] = {
      {"spare, online", {{"model", "M"}, {"serial", "D2"}, {"used", "SPARE"}, {"diskid", "CTL-2"}}, "2/t/CTL-2",
       "disk-create-event ev1: online projected for (M/D2), 1 row(s)"},
      {"pool member, not online", {{"model", "?"}, {"serial", "D2"}, {"used", "ZFS-POOL"}}, "1/f/NULL",
       "disk-create-event ev1: role projected for (M/D2), 1 row(s)"},
      {"an unknown role still marks online", {{"model", "M"}, {"serial", "D2"}, {"used", "spare"}, {"diskid", ""}},
       "3/f/", "disk-create-event ev1: unknown disk role literal 'spare', role left untouched"},
      {"used as a number", {{"model", "M"}, {"serial", "D2"}, {"used", 2}, {"diskid", "CTL-2"}}, "3/f/NULL",
       "disk-create-event ev1: payload without model/serial/used, projection skipped"},
      {"no params", json(nullptr), "3/f/NULL",
       "disk-create-event ev1: payload without model/serial/used, projection skipped"},
      {"not inventoried", {{"model", "M"}, {"serial", "DX"}, {"used", "SPARE"}, {"diskid", "CTL-X"}}, "3/f/NULL",
       "disk-create-event ev1: disk (serial=DX) not inventoried, role/online deferred to inventory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each expectation assumes D2 in its seeded state. Without this, the cases expecting 3/f would
    // see the role left by the first one.
    reseed();
    ScopedCapture cap(Level::Debug);
    create(c.params);
    EXPECT_EQ(disk("D2", "lifecycle, spare_magic, coalesce(ctl_serial, 'NULL')"), c.d2);
    EXPECT_EQ(cap.with_message(c.line).size(), 1u) << c.line;
  }
}

TEST_F(DiskEvents, AnAutomaticReplacementGivesTheNewDiskThePoolRole) {
  // The new disk is found by its online serial: "/dev/diskid/DISK-CTL-NEW" without the prefix
  // "/dev/diskid/DISK-" leaves CTL-NEW, which must be on D2 for the success case to resolve.
  exec("UPDATE storage.physical_disk SET ctl_serial = 'CTL-NEW' WHERE serial = 'D2'");
  struct Case {
    const char* name;
    json params;
    const char* d2;
  };
  const json base = {{"pool", "tank"}, {"device", "da1"}, {"status", "success"}, {"new-device", "/dev/diskid/DISK-CTL-NEW"}};
  // Works on a copy of base: update() replaces the keys given and adds new ones such as message.
  const auto with = [&](json more) {
    json p = base;
    p.update(more);
    return p;
  };
  // The rows are not reseeded between cases, so the order matters. Those that must leave D2 at 3/f
  // come first, "succeeded" moves it to 1/f, and the last case only has to leave that as it is.
  const Case kCases[] = {
      {"failed, with its message", with({{"status", "failed"}, {"message", "no spare"}}), "3/f"},
      {"succeeded, not a diskid path", with({{"new-device", "/dev/da2"}}), "3/f"},
      {"succeeded, nothing after the prefix", with({{"new-device", "/dev/diskid/DISK-"}}), "3/f"},
      {"succeeded, unknown serial", with({{"new-device", "/dev/diskid/DISK-CTL-GONE"}}), "3/f"},
      {"succeeded", base, "1/f"},
      {"no status", {{"pool", "tank"}, {"device", "da1"}, {"new-device", "/dev/diskid/DISK-CTL-NEW"}}, "1/f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    replace(c.params);
    EXPECT_EQ(disk("D2", "lifecycle, spare_magic"), c.d2);
  }
  // Builds one expected event. The object id is the device path as reported, even when no disk was
  // found for it; resolved tells whether one was. The user is null because these events are
  // delivered without one.
  const auto event = [](const char* result, const char* new_device, bool resolved, std::optional<std::string> message) {
    json details = {{"new_device", new_device}, {"pool", "tank"}, {"device", "da1"}, {"resolved", resolved}};
    if (message) details["message"] = *message;
    return json{{"result", result}, {"object_type", "disk"}, {"object_id", new_device}, {"user_id", nullptr},
                {"details", details}};
  };
  // Five events for six cases, in case order. The failed one is unresolved although its path would
  // lead to D2, so a failed replacement does not claim the disk.
  EXPECT_EQ(emitted(ndd::core::security::SecurityEventType::DiskAutoReplaced),
            json::array({event("failure", "/dev/diskid/DISK-CTL-NEW", false, "no spare"),
                         event("success", "/dev/da2", false, std::nullopt),
                         event("success", "/dev/diskid/DISK-", false, std::nullopt),
                         event("success", "/dev/diskid/DISK-CTL-GONE", false, std::nullopt),
                         event("success", "/dev/diskid/DISK-CTL-NEW", true, std::nullopt)}))
      << "an event without status is no event";
}

TEST_F(DiskEvents, APoolMembersHealthIsWrittenAndAlwaysRecorded) {
  const json base = {{"pool", "tank"}, {"device", "da1"}, {"health", "Critical"}, {"path", "/dev/da1"},
                     {"serial_number", "CTL-9"}};
  ScopedCapture cap(Level::Debug);
  // The payload has no model or disk serial. CTL-9 leads to the row of D9, and the log line takes
  // M/D9 from there. Critical is stored as status 2.
  status(base);
  EXPECT_EQ(disk("D9", "status"), "2") << "found by its online serial on any node";
  EXPECT_EQ(cap.with_message("device_status ev3: health projected for (M/D9) → 'Critical', 1 row(s)").size(), 1u);
  // An unknown health word leaves the status at 2, but the event is still recorded as the second
  // of the three below.
  status({{"pool", "tank"}, {"device", "da1"}, {"health", "Mystery"}, {"path", "/dev/da1"}, {"serial_number", "CTL-9"}});
  EXPECT_EQ(disk("D9", "status"), "2");
  status({{"pool", "tank"}, {"device", "da2"}, {"health", "OK"}, {"path", "/dev/da2"}});
  EXPECT_EQ(cap.with_message("device_status ev3: no serial_number, identity unresolved (health no-op)").size(), 1u);
  // Without path the payload is not valid, so this one is neither projected nor recorded.
  status({{"pool", "tank"}, {"device", "da2"}, {"health", "OK"}});
  EXPECT_EQ(cap.with_message("device_status ev3: payload without pool/device/health/path, projection skipped").size(),
            1u);
  const auto recorded = emitted(ndd::core::security::SecurityEventType::DiskDegraded);
  ASSERT_EQ(recorded.size(), 3u) << "one per valid event, whatever the projection did";
  // The object is the pool's device name, not the disk's serial, and path is not carried into the
  // details.
  EXPECT_EQ(recorded[0], (json{{"result", "failure"},
                               {"object_type", "disk"},
                               {"object_id", "da1"},
                               {"user_id", nullptr},
                               {"details", {{"pool", "tank"}, {"device", "da1"}, {"health", "Critical"},
                                            {"serial_number", "CTL-9"}}}}));
  // A serial number that was not reported is left out of the details, not set to null. Even a
  // health of OK is recorded under this event type.
  EXPECT_EQ(recorded[2].at("details"), (json{{"pool", "tank"}, {"device", "da2"}, {"health", "OK"}}));
}

// A node's agent tells only of its own node's disks.
TEST_F(DiskEvents, TheBrokersUserChangesOnlyItsNodesDisks) {
  // Lets the replacement path resolve to D2. Otherwise the unchanged role after u3 would not show
  // that the sender's node was what stopped it.
  exec("UPDATE storage.physical_disk SET ctl_serial = 'CTL-NEW' WHERE serial = 'D2'");
  ScopedCapture cap(Level::Warn);
  const json created = {{"model", "M"}, {"serial", "D2"}, {"used", "SPARE"}};
  deliver("disk-create-event", "u1", created, node(1).hostname);
  EXPECT_EQ(disk("D2", "lifecycle"), "3");
  EXPECT_EQ(cap.with_message(fmt::format("disk-create-event u1: disk (serial=D2) is on node {}, not on the reporting "
                                         "node {}, left untouched",
                                         node(0).id, node(1).id))
                .size(),
            1u);
  // The same payload from the node that holds D2 is applied: lifecycle goes from 3 to 2.
  deliver("disk-create-event", "u2", created, node(0).hostname);
  EXPECT_EQ(disk("D2", "lifecycle"), "2");

  const json replaced = {{"pool", "tank"}, {"device", "da1"}, {"status", "success"},
                         {"new-device", "/dev/diskid/DISK-CTL-NEW"}};
  // D2 stays a spare (2); an accepted replacement would have made it 1. The event itself is
  // accepted, as node 1 is known, and is recorded as unresolved.
  deliver("disk-replace-event", "u3", replaced, node(1).hostname);
  EXPECT_EQ(disk("D2", "lifecycle"), "2");
  // A user who matches no node is refused before anything is recorded, unlike a known node
  // speaking of another node's disk.
  deliver("disk-replace-event", "u4", replaced, "stranger");
  EXPECT_EQ(cap.with_message("disk-replace-event u4: event refused user_id=stranger: no node has host name stranger")
                .size(),
            1u);
  deliver("device_status", "u5",
          {{"pool", "tank"}, {"device", "da1"}, {"health", "Critical"}, {"path", "/dev/da1"}, {"serial_number", "CTL-9"}},
          node(0).hostname);
  EXPECT_EQ(disk("D9", "status"), "1") << "D9 is node 1's";
  const auto replaced_events = emitted(ndd::core::security::SecurityEventType::DiskAutoReplaced);
  ASSERT_EQ(replaced_events.size(), 1u) << "a refused sender's event is not recorded";
  EXPECT_EQ(replaced_events[0].at("details").at("resolved"), false);
  // The health event u5 is recorded although the status of D9 was left alone.
  EXPECT_EQ(emitted(ndd::core::security::SecurityEventType::DiskDegraded).size(), 1u);
}

}  // namespace
}  // namespace pd_reply_test
