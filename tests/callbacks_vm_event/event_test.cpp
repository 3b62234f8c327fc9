// The VM agent event: which events are taken, the status barrier against late events, the
// console binding, the hand-over to a running migration, masked trace lines and the sender check.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "amqp/message_context.hpp"
#include "callbacks/vm/dispatch_helpers.hpp"
#include "callbacks/vm/event_support.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "fixture.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace vi_event_test {
namespace {

namespace vm = ndd::callbacks::vm;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using namespace std::chrono_literals;
// The migration that watches a VM in these cases.
const ndd::core::Uuid kWatching = *ndd::core::Uuid::parse("00000000-0000-4000-8000-000000001140");

// A fixed barrier in the past: the write caps a barrier at now() + 60 s, so it never moves.
constexpr const char* kBarrierSql = "2026-01-01 00:00:00+00";
// The same instant as kBarrierSql, for arithmetic in C++. The two must be changed together, or the
// lags computed here no longer match the rows inserted through SQL.
const vm::UtcTime kBarrier = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

TEST(ViEventHelpers, BarrierDecision) {
  const vm::UtcTime b = kBarrier;
  // Ten minutes after the barrier, so the lag against now differs from the lag against the
  // barrier: an event 61 s behind the barrier is 661 s behind now.
  const vm::UtcTime now = b + 10min;
  const auto at = [](vm::UtcTime t) { return vm::CorrelationTime{vm::CorrelationTime::Kind::At, t}; };
  struct Case {
    const char* name;
    vm::CorrelationTime time;
    std::optional<vm::UtcTime> barrier;
    vm::BarrierCheck::Kind kind;
    std::string_view reason;
    std::int64_t lag = 0;
  };
  // An event is stale when its lag in whole seconds exceeds the tolerance of 60. A lag of 60.5 s
  // is cut to 60 and passes, 61 s does not, and an event ahead of the barrier is fresh. Without a
  // usable time or a barrier there is nothing to compare, so the event is let through unguarded
  // with the reason named.
  const Case cases[] = {
      {"no correlation id", {}, b, vm::BarrierCheck::Kind::Unguarded, "missing_correlation_id"},
      {"no time in it", {vm::CorrelationTime::Kind::NotUsable}, b, vm::BarrierCheck::Kind::Unguarded, "not_uuid_v1"},
      {"no barrier", at(b), std::nullopt, vm::BarrierCheck::Kind::Unguarded, "barrier_absent"},
      {"61 s behind", at(b - 61s), b, vm::BarrierCheck::Kind::Stale, {}, 61},
      {"60.5 s behind", at(b - 60500ms), b, vm::BarrierCheck::Kind::Fresh, {}},
      {"60 s behind", at(b - 60s), b, vm::BarrierCheck::Kind::Fresh, {}},
      {"ahead", at(b + 5s), b, vm::BarrierCheck::Kind::Fresh, {}},
  };
  for (const auto& c : cases) {
    const auto got = vm::check_status_barrier(c.time, c.barrier, now, 60);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(got.lag_vs_barrier_secs, c.lag) << c.name;
    // The lag against now is checked for stale events alone; the other outcomes make no promise
    // about it here.
    if (c.kind == vm::BarrierCheck::Kind::Stale) EXPECT_EQ(got.lag_vs_now_secs, 61 + 600) << c.name;
  }
}

TEST(ViEventHelpers, CorrelationTime) {
  // A version 1 UUID counts in steps of 100 ns. This fraction is a whole number of steps, so the
  // time comes back exactly and can be compared for equality.
  const vm::UtcTime t = kBarrier + 123456700ns;
  const auto v1 = vm::correlation_id_time(time_uuid(t));
  ASSERT_EQ(v1.kind, vm::CorrelationTime::Kind::At);
  EXPECT_EQ(v1.at, t);
  // Version 7: the first 48 bits are Unix milliseconds.
  const auto v7 = vm::correlation_id_time("0194ef1a-8e00-7000-8000-000000000000");
  ASSERT_EQ(v7.kind, vm::CorrelationTime::Kind::At);
  // The expected number is the UUID's first twelve hex digits, 0194ef1a8e00, read as one integer.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(v7.at.time_since_epoch()).count(), 0x0194ef1a8e00);
  EXPECT_EQ(vm::correlation_id_time(std::nullopt).kind, vm::CorrelationTime::Kind::Absent);
  // A version 4 UUID is well formed but random, so it holds no time and ends up the same as text
  // that is no UUID at all. Absent stays a separate kind because the log gives it another reason.
  EXPECT_EQ(vm::correlation_id_time(ndd::core::Uuid::random_v4().to_string()).kind,
            vm::CorrelationTime::Kind::NotUsable);
  EXPECT_EQ(vm::correlation_id_time("not-a-uuid").kind, vm::CorrelationTime::Kind::NotUsable);
}

TEST(ViEventHelpers, ExitInfo) {
  // The exit code arrives as text here and must still be read as the number 137; the missing
  // signal stays empty rather than becoming 0.
  const auto info = vm::parse_exit_info(json{{"data", {{"exit", {{"code", "137"}, {"initiator", "timeout"}}}}}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 137);
  EXPECT_FALSE(info->signal);
  EXPECT_EQ(info->initiator, "timeout");
  EXPECT_EQ(info->kind, vm::ExitInitiator::Timeout);
  // An initiator of the wrong type does not void the exit block: its text is dropped, the kind
  // falls back to Other and the rest is still returned.
  const auto other = vm::parse_exit_info(json{{"data", {{"exit", {{"initiator", 5}}}}}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->initiator);
  EXPECT_EQ(other->kind, vm::ExitInitiator::Other);
  // Only an object counts as an exit block; an array, or no exit at all, gives no info.
  EXPECT_FALSE(vm::parse_exit_info(json{{"data", {{"exit", json::array()}}}}));
  EXPECT_FALSE(vm::parse_exit_info(json{{"data", json::object()}}));
}

// Which events are taken, and how the barrier guards the status write.
TEST_F(ViEventTest, ValidationAndBarrier) {
  // Which correlation id the event carries: none, a random UUID without a time, or a time-based
  // one placed before_barrier ahead of the barrier.
  enum class Corr { None, Random, AtBarrier };
  struct Case {
    const char* name;
    std::int32_t vm;
    json body;            // "VM" in vm_id/jname is replaced by the row's VM id
    bool map_row = true;  // with a barrier at kBarrier
    Corr corr = Corr::None;
    std::chrono::milliseconds before_barrier{0};
    const char* map = nullptr;   // the status map row written ("status/progress"); none: nothing written
    const char* line = nullptr;  // expected log message, if any
  };
  // Takes raw JSON values, so a case can send a field with the wrong type or out of range.
  const auto ev = [](json id, json status, json progress) {
    return json{{"vm_id", std::move(id)}, {"status", std::move(status)}, {"progress", std::move(progress)}};
  };
  // The two late cases show two guards at different precision. At 61 s the check before the write
  // drops the event. At 60.5 s that check passes, as it works in whole seconds, but the write
  // itself compares more finely and rejects it with its own message. Exactly 60 s is accepted by
  // both. VM ids up to 29 belong to service VMs and are skipped, so 30 is the first one written.
  const std::vector<Case> cases = {
      {"lenient texts", 1101, ev("1101", "1", 100), true, Corr::None, 0ms, "1/100",
       "VI_EVENT: guard not applied vm_id=1101 reason=missing_correlation_id"},
      {"progress 101", 1102, ev(1102, 1, 101)},
      {"progress 50.5", 1103, ev(1103, 1, 50.5)},
      {"status -1", 1104, ev(1104, -1, 100)},
      {"no status", 1105, json{{"vm_id", 1105}, {"progress", 100}}},
      {"vm_id x, jname", 1106, json{{"vm_id", "x"}, {"jname", 1106}, {"status", 1}, {"progress", 100}}, true,
       Corr::None, 0ms, nullptr, "VI_EVENT: no vm_id/jname in event"},
      {"jname only", 1107, json{{"jname", 1107}, {"status", 1}, {"progress", 100}}, true, Corr::None, 0ms, "1/100"},
      {"service VM 29", 29, ev(29, 1, 100)},
      {"VM 30", 30, ev(30, 1, 100), true, Corr::None, 0ms, "1/100"},
      {"random UUID", 1108, ev(1108, 3, 100), true, Corr::Random, 0ms, "3/100",
       "VI_EVENT: guard not applied vm_id=1108 reason=not_uuid_v1"},
      {"no barrier yet", 1109, ev(1109, 3, 100), false, Corr::AtBarrier, 0ms, "3/100",
       "VI_EVENT: guard not applied vm_id=1109 reason=barrier_absent"},
      {"61 s late", 1110, ev(1110, 3, 100), true, Corr::AtBarrier, 61000ms, nullptr, "VI_EVENT: stale event dropped"},
      {"60.5 s late", 1111, ev(1111, 3, 100), true, Corr::AtBarrier, 60500ms, nullptr,
       "VI_EVENT: stale event dropped (rejected by barrier on write, race with inventory)"},
      {"60 s late", 1112, ev(1112, 3, 100), true, Corr::AtBarrier, 60000ms, "3/100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created without a status map row, so that the case itself decides whether a row, and with it
    // a barrier, exists.
    create_vm({.id = c.vm, .status_map = false});
    // Starts at 2/50, values no accepted event in the table sends, with the barrier at the fixed
    // instant.
    if (c.map_row)
      exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES ({}, 2, 50, "
                       "now(), '{}')",
                       c.vm, kBarrierSql));
    std::optional<std::string> corr;
    if (c.corr == Corr::Random) corr = ndd::core::Uuid::random_v4().to_string();
    if (c.corr == Corr::AtBarrier) corr = time_uuid(kBarrier - c.before_barrier);
    // Made anew for each case and after the set-up, so the count of messages covers this one
    // delivery.
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver(c.body, corr));
    // A taken event adds exactly one history row, a rejected one none. This also catches a write
    // that the status map comparison, made only for accepted events, would not see.
    EXPECT_EQ(history_rows(c.vm), c.map ? 1 : 0);
    if (c.map) EXPECT_EQ(status_map(c.vm), c.map);
    if (c.line) EXPECT_EQ(capture.with_message(c.line).size(), 1u) << c.line;
    // An event refused for its values or for a service VM must not be reported as stale or as
    // lacking an id, which would hide the real reason.
    if (!c.map && !c.line) {
      EXPECT_TRUE(capture.with_message("VI_EVENT: no vm_id/jname in event").empty());
      EXPECT_TRUE(capture.with_message("VI_EVENT: stale event dropped").empty());
    }
  }
  // The barrier moves forward only and stays where it was for an event behind it.
  EXPECT_EQ(scalar("SELECT observed_at = '2026-01-01 00:00:00+00' FROM vm.status_map WHERE vm_id = 1112"), "t");
  // A new map row starts at the time of the write.
  EXPECT_EQ(scalar("SELECT abs(extract(epoch FROM observed_at - now())) < 300 FROM vm.status_map WHERE vm_id = 1109"),
            "t");
}

TEST_F(ViEventTest, StaleEventCarriesItsLags) {
  create_vm({.id = 1120, .status_map = false});
  exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES (1120, 2, 50, now(), "
                   "'{}')",
                   kBarrierSql));
  ScopedCapture capture(Level::Warn);
  // Ninety seconds before midnight falls on the previous day, so event_ts below reads 23:58:30 on
  // 31 December 2025. This also checks that the times are logged in UTC.
  const std::string corr = time_uuid(kBarrier - 90s);
  ASSERT_TRUE(deliver(json{{"vm_id", 1120}, {"status", 3}, {"progress", 100}}, corr));
  const auto lines = capture.with_message("VI_EVENT: stale event dropped");
  ASSERT_EQ(lines.size(), 1u);
  namespace t = nivaro_observability::testing;
  EXPECT_EQ(t::value_as<std::string>(lines[0].field("corr_id")), corr);
  EXPECT_EQ(t::value_as<std::int64_t>(lines[0].field("lag_vs_barrier_secs")), 90);
  EXPECT_EQ(t::value_as<std::string>(lines[0].field("observed_at")), "2026-01-01T00:00:00.000000Z");
  EXPECT_EQ(t::value_as<std::string>(lines[0].field("event_ts")), "2025-12-31T23:58:30.000000Z");
  // The row still holds what was inserted above, so the event was dropped and not just logged.
  EXPECT_EQ(status_map(1120), "2/50");
}

TEST_F(ViEventTest, FutureEventMovesTheBarrierAtMostAMinuteAhead) {
  create_vm({.id = 1121, .status_map = false});
  exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES (1121, 2, 50, now(), "
                   "'{}')",
                   kBarrierSql));
  // An event ten minutes ahead is taken, but storing its time as it stands would make correct
  // events look stale until the clock caught up; hence the cap.
  ASSERT_TRUE(deliver(json{{"vm_id", 1121}, {"status", 3}, {"progress", 100}},
                      time_uuid(std::chrono::system_clock::now() + 10min)));
  EXPECT_EQ(status_map(1121), "3/100");
  // The cap is now plus 60 s at the moment of the write. The query runs a little later, so the
  // upper bound holds, and the lower bound of 30 s allows for the time between the two.
  EXPECT_EQ(scalar("SELECT observed_at <= now() + interval '60 seconds' AND observed_at > now() + interval '30 seconds' "
                   "FROM vm.status_map WHERE vm_id = 1121"),
            "t");
}

TEST_F(ViEventTest, UnknownVmAndBrokenBodies) {
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver(json{{"vm_id", 1199}, {"status", 1}, {"progress", 100}}));
  // An event for a VM that has no row is logged with its values but is not an error: the delivery
  // above still succeeds.
  EXPECT_EQ(capture.with_message("An event for unknown VM id==1199 has been received (agent status=1, progress=100)")
                .size(),
            1u);
  EXPECT_EQ(history_rows(1199), 0);
  // A body that cannot be parsed is also consumed with a log line rather than returned as a
  // failure.
  ASSERT_TRUE(deliver_text("{not json"));
  bool parse_line = false;
  // Only the start of the message is compared, since the parser's own wording follows it.
  for (const auto& e : capture.events()) parse_line |= e.message.starts_with("VI_EVENT: failed to parse body: ");
  EXPECT_TRUE(parse_line);
}

TEST_F(ViEventTest, ConsoleBinding) {
  struct Case {
    std::int32_t vm;
    json data;
    const char* binding;  // vnc_host/vnc_port/txt_console_port
  };
  // The port drives the write: it goes to both the VNC and the text console column, and may arrive
  // as text. Without a host the host stays empty, while a host without a port writes nothing at
  // all.
  const Case cases[] = {
      {1130, {{"bhyve_vnc_tcp_bind", "10.1.2.3"}, {"vnc_port", 5901}}, "10.1.2.3/5901/5901"},
      {1131, {{"vnc_port", "5902"}}, "-/5902/5902"},
      {1132, {{"bhyve_vnc_tcp_bind", "10.1.2.3"}}, "-/-/-"},
  };
  for (const auto& c : cases) {
    create_vm({.id = c.vm});
    ASSERT_TRUE(deliver(json{{"vm_id", c.vm}, {"status", 3}, {"progress", 100}, {"data", c.data}}));
    // Joins the three columns into one text, with a dash for null, so a single comparison covers
    // them. The host() call drops the network mask from the address.
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(host(vnc_host), '-') || '/' || coalesce(vnc_port::text, '-') || '/' "
                                 "|| coalesce(txt_console_port::text, '-') FROM vm.machine WHERE id = {}",
                                 c.vm)),
              c.binding)
        << c.vm;
  }
}

// A migration owns the VM's status: events reach it, even stale ones, and nothing is written to
// the status map; the console binding still is.
TEST_F(ViEventTest, MigrationOwnsTheStatus) {
  create_vm({.id = 1140, .status_map = false});
  exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) VALUES (1140, 2, 50, now(), "
                   "'{}')",
                   kBarrierSql));
  std::vector<vm::VmAgentEvent> seen;
  // The callback keeps a reference to the list declared above, so the list must outlive the
  // subscription, which ends before the events are examined.
  stores().migration_watch().subscribe(1140, kWatching, [&](const vm::VmAgentEvent& e) { seen.push_back(e); });
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver(json{{"vm_id", 1140}, {"status", 3}, {"progress", 100}, {"data", {{"vnc_port", 5910}}}}));
  // Dated 120 s before the barrier, this would be dropped as stale for any other VM. The watching
  // migration must still see it, so the hand-over comes ahead of the barrier check.
  ASSERT_TRUE(deliver(json{{"vm_id", 1140}, {"status", 1}, {"progress", 100}}, time_uuid(kBarrier - 120s)));
  stores().migration_watch().unsubscribe(1140, kWatching);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].status, 1);
  // Neither the fresh event nor the stale one changed the row; writing it is left to the
  // migration.
  EXPECT_EQ(status_map(1140), "2/50");
  EXPECT_EQ(history_rows(1140), 0);
  // The console port came with the first event and is stored even though that event's status was
  // not.
  EXPECT_EQ(scalar("SELECT vnc_port FROM vm.machine WHERE id = 1140"), "5910");
  EXPECT_EQ(capture
                .with_message("VI_EVENT: status_map not written vm_id=1140 status=3 progress=100 (migration in flight; "
                              "status is owned by the pipeline)")
                .size(),
            1u);

  // The quiet period after a move counts as the move; an ended one does not.
  stores().migration_watch().set_quiet_period(1140, std::chrono::steady_clock::now() + 1h);
  // The subscription has already ended, so the quiet period set just above is all that can make
  // this true.
  EXPECT_TRUE(vm::vm_in_migration_quiet_period(stores(), 1140));
  // An end time in the past stands for a period that has run out; with no subscription either, the
  // VM no longer counts as migrating.
  stores().migration_watch().set_quiet_period(1140, std::chrono::steady_clock::now() - 1s);
  EXPECT_FALSE(vm::vm_in_migration_quiet_period(stores(), 1140));
  EXPECT_FALSE(vm::vm_in_migration(stores(), 1140));
}

// Secrets in an event never reach the trace line.
TEST_F(ViEventTest, TraceLineIsMasked) {
  create_vm({.id = 1150});
  ScopedCapture capture(Level::Trace);
  ASSERT_TRUE(deliver(json{{"method", "vm-state"},
                           {"vm_id", 1150},
                           {"status", 3},
                           {"progress", 10},
                           {"data", {{"admin_password", "hunter2"}}}}));
  // Without this flag the test would pass if no trace line were written, since the loop would then
  // check nothing.
  bool traced = false;
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with("VI_EVENT method=vm-state body: ")) continue;
    traced = true;
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos);
    // The mask must appear as well: a line that left the data out altogether would pass the check
    // above and tell a maintainer nothing.
    EXPECT_NE(e.message.find("***"), std::string::npos);
  }
  EXPECT_TRUE(traced);
}

// Where the broker names the sender (a node's agent logs in under the node's host name), an event
// about a VM bound to another node is dropped.
TEST_F(ViEventTest, EventFromAnotherNodesAgentIsDropped) {
  exec("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (7, 'agent-07', '192.0.2.17/24'), "
       "(8, 'agent-08', '192.0.2.18/24') ON CONFLICT DO NOTHING");
  // Bound to node 7, so agent-07 is the one sender whose events about this VM count.
  create_vm({.id = 1160, .rhost = 7});
  ScopedCapture capture(Level::Warn);
  ASSERT_TRUE(deliver(json{{"vm_id", 1160}, {"status", 3}, {"progress", 100}}, std::nullopt, "agent-08"));
  EXPECT_EQ(capture.with_message("VI_EVENT: event from unexpected peer dropped").size(), 1u);
  EXPECT_EQ(history_rows(1160), 0);
  // The same event from the bound node's agent is taken, which proves that the sender alone caused
  // the drop before.
  ASSERT_TRUE(deliver(json{{"vm_id", 1160}, {"status", 3}, {"progress", 100}}, std::nullopt, "agent-07"));
  EXPECT_EQ(history_rows(1160), 1);
}

// A user the broker vouches for that is no known node's agent changes nothing, whatever VM the
// event names.
TEST_F(ViEventTest, EventFromNoNodesAgentIsRefused) {
  // Created without a binding, so the refusal rests on the sender matching no node and not on a
  // mismatch with the VM's node.
  create_vm({.id = 1161});
  ScopedCapture capture(Level::Warn);
  ASSERT_TRUE(deliver(json{{"vm_id", 1161}, {"status", 3}, {"progress", 100}}, std::nullopt, "stranger"));
  EXPECT_EQ(capture.with_message("VI_EVENT: event refused user_id=stranger: no node has host name stranger").size(), 1u);
  EXPECT_EQ(history_rows(1161), 0);
  EXPECT_EQ(status_map(1161), "1/100");
}

TEST_F(ViEventTest, NoDatabaseIsTheOnlyError) {
  // Both PostgreSQL pools are null while the stores still come from the fixture, so the missing
  // database is the one fault the handler can meet.
  ndd::services::Services bare{.config = {},
                               .cluster_options = {},
                               .postgres = ndd::db::PgPool(nullptr),
                               .security_postgres = ndd::db::PgPool(nullptr),
                               .sqlite = services().sqlite,
                               .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
                               .mailer = std::nullopt,
                               .amqp = {},
                               .export_area = {},
                               .blocking = {},
                               .tasks = nullptr};
  const ndd::frame::AgentPort agents(bare, stores());
  const ndd::callbacks::ReplyAreaContext ctx{.postgres = bare.postgres,
                                             .stores = stores(),
                                             .config = bare.config,
                                             .cluster_options = bare.cluster_options,
                                             .agents = agents,
                                             .publish_client_reply = {}};
  // The second body names no VM and carries a pool's state instead, so the error must come back
  // for that kind of event too, not just for a VM's status.
  for (const json& body : {json{{"vm_id", 1170}, {"status", 1}, {"progress", 100}},
                           json{{"data", {{"pool_name", "z42"}, {"state", "Consuming"}}}}}) {
    ndd::amqp::MessageContext message;
    const std::string text = body.dump();
    message.body.assign(text.begin(), text.end());
    // The handler is called directly with a context over the bare services; the fixture's deliver
    // would use the working database.
    auto out = nivaro_test::run(vm::handle_vm_agent_event(ctx, message));
    ASSERT_FALSE(out);
    // Broken bodies, unknown VMs and refused senders are logged and consumed, but a missing
    // database must reach the caller as an error.
    EXPECT_EQ(out.error().to_string(), "Database error: PostgreSQL pool not initialized");
  }
}

}  // namespace
}  // namespace vi_event_test
