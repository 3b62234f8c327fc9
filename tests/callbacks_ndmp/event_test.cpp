// The NDMP agent's events: a backup snapshot recorded against its VM and removed again, a restore
// recorded in the import area as it starts and ends, every malformed event dropped with its line,
// and only the NDMP agent's broker user heard.
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/ndmp/area.hpp"
#include "db_vm/fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace ndmp_event_test {
namespace {

using nlohmann::json;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Builds NDMP events by hand, passes them to handle_ndmp_event and reads the outcome back from
// PostgreSQL and the captured log. The fixture seeds one VM and a context that expects kAgent as
// the sender; deliver() turns a JSON event or a raw text into a message and runs the handler to
// its end. A dropped event still returns success, so the tests tell applied from dropped by rows
// and log lines; an error comes back when the pool cannot be had. The last test sends its events
// over the broker first and hands the handler what was delivered.
constexpr const char* kAgent = "ndmp_agent_test";
constexpr std::int32_t kVm = 1042;
// Must name the same VM as kVm: the last component is the id padded with zeros to nine digits,
// 1042 as 000001042. The malformed cases below show that the unpadded form is refused.
constexpr const char* kDataset = "z01/.vm_V4/000001042";

class NdmpEvents : public vm_test::VmStoreTest {
 protected:
  // The VM has to exist before an event arrives, because a snapshot for an id without a VM ends in
  // a database error. The pool is handed over as a callable, so a test can swap it for one that
  // fails.
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = kVm});
    ctx_ = {.postgres = [this]() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return pool(); },
            .publisher = kAgent};
  }

  // Takes raw text so that a body that is no JSON can be sent too. The default user equals
  // ctx_.publisher and so passes the sender check; a test of that check has to change one of the
  // two.
  ndd::Result<void, ndd::error::DispatcherError> deliver(const std::string& body,
                                                         std::optional<std::string> user = kAgent) {
    ndd::amqp::MessageContext message;
    message.body.assign(body.begin(), body.end());
    message.user_id = std::move(user);
    return nivaro_test::run(ndd::callbacks::ndmp::handle_ndmp_event(ctx_, message));
  }
  // A plain string literal converts to std::string and to json alike and would be ambiguous
  // between the overloads, so a caller with text passes a std::string.
  ndd::Result<void, ndd::error::DispatcherError> deliver(const json& body, std::optional<std::string> user = kAgent) {
    return deliver(body.dump(), std::move(user));
  }
  // The id is the same for each event built here. Several events of one test are applied one after
  // the other under "e-1", so the tests rely on the handler not treating a repeated id as a
  // duplicate.
  static json event(const char* method, json params) {
    return json{{"id", "e-1"}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  }
  // The VM's snapshots as "guid@epoch seconds", joined by blanks in the order of the guids, for
  // example "77001@1700000000". string_agg over no rows is NULL, which coalesce turns into an
  // empty string.
  std::string snapshots() const {
    return scalar(fmt::format("SELECT coalesce(string_agg(guid::text || '@' || extract(epoch FROM crtime)::bigint, ' ' "
                              "ORDER BY guid), '') FROM vm.snapshot_assignment WHERE machine_id = {}",
                              kVm));
  }

  // GoogleTest builds a new fixture object for each test, so a publisher or pool changed here does
  // not carry over into the next one.
  ndd::callbacks::ndmp::NdmpEventContext ctx_;
};

TEST_F(NdmpEvents, ABackupSnapshotIsRecordedAndRemovedAgain) {
  // The creation time is part of the name: 1700000000, the number before the last dot, has to come
  // back as crtime in the assignment.
  const std::string name = std::string(kDataset) + "@ndmp.0.level.d.1700000000.1";
  ASSERT_TRUE(deliver(event("backup-snapshot-done",
                            {{"dataset", kDataset}, {"snapshot", name}, {"snapshot_guid", "77001"}})));
  EXPECT_EQ(snapshots(), "77001@1700000000");
  // Recording a snapshot also writes a row in storage.dataset, under the full name and with type
  // 2.
  EXPECT_EQ(scalar("SELECT name || ' ' || type FROM storage.dataset WHERE guid = 77001"), name + " 2");

  // Without the creation time: now, with its warning.
  ScopedCapture capture(Level::Warn);
  ASSERT_TRUE(deliver(event("backup-snapshot-done",
                            {{"dataset", kDataset}, {"snapshot", "plain"}, {"snapshot_guid", "77002"}})));
  EXPECT_EQ(capture.with_message("Using current time instead of create-time").size(), 1u);
  // The exact time is unknown to the test, so it accepts anything within the last hour. That still
  // tells the current time from a fixed date such as the 1700000000 above.
  EXPECT_EQ(scalar("SELECT crtime > now() - interval '1 hour' FROM vm.snapshot_assignment WHERE guid = 77002"), "t");

  ASSERT_TRUE(deliver(event("backup-previous-snapshot-removed",
                            {{"dataset", kDataset}, {"snapshot", name}, {"snapshot_guid", "77001"}})));
  EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset WHERE guid = 77001"), "0");
  // A guid the VM does not have: nothing changes.
  ASSERT_TRUE(deliver(event("backup-previous-snapshot-removed",
                            {{"dataset", kDataset}, {"snapshot", "x"}, {"snapshot_guid", "99999"}})));
  // Guids are sorted, so 77001 would stand first if its assignment had survived the removal. The
  // text is cut after the "@" because the time of 77002 is whatever the clock said.
  EXPECT_EQ(snapshots().substr(0, 6), "77002@");
}

TEST_F(NdmpEvents, MalformedEventsAreDroppedWithTheirLine) {
  // A complete event for the seeded VM. Each case made with with() spoils one key of it, so a
  // refusal can be laid to that key alone.
  const json good = {{"dataset", kDataset}, {"snapshot", "s@ndmp.0.level.d.1700000000.1"}, {"snapshot_guid", "77101"}};
  // Null removes the key instead of storing a JSON null, which gives the cases of an absent field.
  // Any other value replaces the field, such as the number 77101 where a text guid is expected.
  auto with = [&](const char* key, json value) {
    json p = good;
    if (value.is_null())
      p.erase(key);
    else
      p[key] = std::move(value);
    return p;
  };
  // The dataset cases pin the whole path: a pool name of two characters, an id without padding, a
  // further component and even a final line feed are each refused, so the match must cover the
  // text to its very end.
  const struct Case {
    const char* name;
    std::string body;
    const char* line;  // "" for none
  } cases[] = {
      {"no JSON", "{", "NDMP: bad JSON: "},
      {"no method", json{{"params", good}}.dump(), ""},
      {"an unknown method", event("backup-other", good).dump(), ""},
      {"no params", json{{"method", "backup-snapshot-done"}}.dump(), "NDMP backup-snapshot-done: missing dataset"},
      {"a short pool name", event("backup-snapshot-done", with("dataset", "z1/.vm_V4/000001042")).dump(),
       "Can't find VM id inside backup-snapshot-done() payload"},
      {"a short id", event("backup-snapshot-done", with("dataset", "z01/.vm_V4/1042")).dump(),
       "Can't find VM id inside backup-snapshot-done() payload"},
      {"a disk", event("backup-snapshot-done", with("dataset", "z01/.vm_V4/000001042/disk_0")).dump(),
       "Can't find VM id inside backup-snapshot-done() payload"},
      {"a trailing line feed", event("backup-snapshot-done", with("dataset", "z01/.vm_V4/000001042\n")).dump(),
       "Can't find VM id inside backup-snapshot-done() payload"},
      {"no snapshot", event("backup-snapshot-done", with("snapshot", nullptr)).dump(),
       "NDMP backup-snapshot-done: missing snapshot"},
      {"a numeric guid", event("backup-snapshot-done", with("snapshot_guid", 77101)).dump(),
       "NDMP backup-snapshot-done: missing or invalid snapshot_guid"},
      {"a guid that is no number", event("backup-snapshot-done", with("snapshot_guid", "7x")).dump(),
       "NDMP backup-snapshot-done: missing or invalid snapshot_guid"},
      {"an unknown VM", event("backup-snapshot-done", with("dataset", "z01/.vm_V4/000009999")).dump(),
       "NDMP backup-snapshot-done: DB error: "},
      {"removal: no dataset", event("backup-previous-snapshot-removed", with("dataset", nullptr)).dump(),
       "NDMP backup-previous-snapshot-removed: missing dataset"},
      {"removal: no VM id", event("backup-previous-snapshot-removed", with("dataset", "z01/x")).dump(),
       "Can't find VM id inside backup-previous-snapshot-removed() payload"},
      {"removal: no snapshot", event("backup-previous-snapshot-removed", with("snapshot", 5)).dump(),
       "NDMP backup-previous-snapshot-removed: missing snapshot"},
      {"removal: no guid", event("backup-previous-snapshot-removed", with("snapshot_guid", nullptr)).dump(),
       "NDMP backup-previous-snapshot-removed: invalid or missing snapshot_guid"},
      {"a restore the database refuses", event("restore-start", {{"dataset", "r/1"}, {"local_ip", "no address"}}).dump(),
       "NDMP event error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(Level::Error);
    // Success for a malformed event too: it is dropped and logged, not reported to the caller as a
    // failure.
    EXPECT_TRUE(deliver(c.body));
    if (*c.line) {
      ASSERT_EQ(capture.events().size(), 1u);
      // rfind with position 0 tests for a prefix. The lines for bad JSON and for database errors
      // go on with the text of the parser or the database, which the test leaves open.
      EXPECT_EQ(capture.events()[0].message.rfind(c.line, 0), 0u) << capture.events()[0].message;
    } else {
      EXPECT_TRUE(capture.events().empty());
    }
    // Checked after each case, because the cases share one database: a row written by one of them
    // would otherwise be blamed on a later one.
    EXPECT_EQ(snapshots(), "");
    EXPECT_EQ(scalar("SELECT count(*) FROM vm.import_area"), "0");
  }
}

TEST_F(NdmpEvents, ARestoreIsRecordedInTheImportAreaAsItGoes) {
  // The starting figures, 10 transferred in 1, differ from the 2048 in 5 of the progress event, so
  // the values read later show that the second event reached the row.
  const json open = {{"dataset", "z01/.ndmp/.vm_V4/000000007"}, {"full_size", 4096}, {"local_ip", "10.1.0.1"},
                     {"peer_ip", "10.2.0.2"}, {"duration", 1}, {"transferred", 10}};
  ASSERT_TRUE(deliver(event("restore-start", open)));
  json progress = open;
  progress["transferred"] = 2048;
  progress["duration"] = 5;
  ASSERT_TRUE(deliver(event("restore-progress", progress)));
  // Concatenation turns the boolean into "false", while a boolean selected on its own is read as
  // "f" or "t", as in the test above.
  EXPECT_EQ(scalar("SELECT transferred || ' ' || duration || ' ' || finished FROM vm.import_area"), "2048 5 false");
  // Built on the progress event, so the closing event repeats its fields and adds those of the
  // finished restore. The pool guid is the largest unsigned 64-bit number, beyond a signed one,
  // and travels as text.
  json done = progress;
  done.update({{"pool_name", "z01"}, {"pool_guid", "18446744073709551615"}, {"vm", {{"id", 7}, {"vdc", 1}}},
               {"guid", "88001"}, {"disks", json::array()}, {"snapshot", "s@ndmp.0.level.d.1700000000.1"},
               {"snapshot_guid", "88002"}});
  ASSERT_TRUE(deliver(event("restore-done", done)));
  EXPECT_EQ(scalar("SELECT finished || ' ' || guid || ' ' || (vm_item->>'id') || ' ' || r_snapshot_guid "
                   "FROM vm.import_area"),
            "true 88001 7 88002");
}

TEST_F(NdmpEvents, WithoutThePoolEveryEventWithAMethodFails) {
  ctx_.postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> {
    return ndd::unexpected(ndd::error::DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
  };
  // The unknown method fails here although it is dropped quietly when there is a pool: the pool is
  // asked for before the method is looked at.
  for (const char* method : {"backup-snapshot-done", "frobnicate"}) {
    auto r = deliver(event(method, json::object()));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().to_string(), "Database error: PostgreSQL pool not initialized");
  }
  // The body is parsed before the pool is asked for, so bad JSON is still just dropped.
  EXPECT_TRUE(deliver(std::string("not json")));
}

// Through the real broker, which takes no user_id but the publisher's own: an event of the NDMP
// agent's user is applied, one of any other user changes nothing, one naming no user is taken.
TEST_F(NdmpEvents, OnlyTheAgentsBrokerUserIsHeard) {
  const char* user = std::getenv("AMQP_MGMT2NDMP_USER");
  ASSERT_NE(user, nullptr) << "run the suite via scripts/test";
  ASSERT_EQ(nivaro_test::agent_exchange_ready("ndmp_vhost", "ndmp_events_test"), "");
  auto login = nivaro_test::broker_login("ndmp_vhost");
  ASSERT_TRUE(login) << login.error();
  auto sim = nivaro_test::AgentSim::start({.login = *login, .queue = nivaro_test::unique_name("ndmp_ev"), .declare = true});
  ASSERT_TRUE(sim) << sim.error();

  const struct Case {
    const char* name;
    // The broker lets a publisher name no user but its own, so the message cannot carry a foreign
    // one. The mismatch is made from the other side, by changing the user the handler expects.
    const char* publisher;  // whom the dispatcher hears
    bool named;             // the message carries its publisher's user_id
    bool heard;
    const char* guid;
  } cases[] = {
      {"the agent", user, true, true, "77201"},
      {"another user", "someone_else", true, false, "77202"},
      {"no user named", "someone_else", false, true, "77203"},
  };
  // The simulated agent keeps what it has received, so the expected size grows by one with each
  // case and the newest message is the last.
  std::size_t arrived = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.publisher = c.publisher;
    const std::string body = event("backup-snapshot-done", {{"dataset", kDataset},
                                                            {"snapshot", "s@ndmp.0.level.d.1700000000.1"},
                                                            {"snapshot_guid", c.guid}})
                                 .dump();
    nivaro_rabbitmq::Properties props;
    if (c.named) props.user_id = std::string(user);
    // The empty exchange name is the broker's default exchange, which routes by queue name, so no
    // binding is needed.
    auto sent = nivaro_test::run(
        nivaro_rabbitmq::RabbitPools::publish("ndmp_vhost", "", (*sim)->queue(), props, body, {.confirm = true}));
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto got = (*sim)->settle();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), ++arrived);
    // Rebuilt from the delivery and not from props, so the handler sees the user_id as the broker
    // passed it on.
    const auto message = ndd::amqp::MessageContext::from_delivery(got->back().properties, {}, got->back().body);
    ScopedCapture capture(Level::Warn);
    EXPECT_TRUE(nivaro_test::run(ndd::callbacks::ndmp::handle_ndmp_event(ctx_, message)));
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.snapshot_assignment WHERE guid = {}", c.guid)),
              c.heard ? "1" : "0");
    if (!c.heard)
      EXPECT_EQ(capture.with_message(fmt::format("NDMP_EVENT: event from user {} dropped: not the NDMP agent", user))
                    .size(),
                1u);
  }
}

}  // namespace
}  // namespace ndmp_event_test
