// The storage agents' start and stop notifications: the headers they are read from, the pool's
// current node a start sets (by the pool's name or guid), the recovery pass it asks for, the starts
// that change nothing (incomplete, from an unknown node, or from another node's broker user), and
// notifications through the broker and the real sequential consumer loop.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "amqp/message_context.hpp"
#include "callbacks/storage/stor_events.hpp"
#include "core/runtime/task_group.hpp"
#include "road/consumer_loops.hpp"
#include "road/recovery_pass.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Runs handle_stor_event on a database and broker stand and checks what a notification leaves
// behind: the pool's current_node, the recovery passes asked for and the log lines. Suite setup
// inserts two nodes that the tests share, while each pool is made fresh where it is needed. Two
// tests build a delivery by hand and call the handler directly; the third publishes to a queue and
// lets the sequential consumer loop call it.
constexpr const char* kStorage = "storage_vhost";
// The Russian tail of the stop line: current_node is not changed, reconciliation will bring the
// owner. It is compared as part of the whole message, so a change of wording in the handler has to
// be made here too.
constexpr const char* kStop = " — current_node не меняется, владельца принесёт реконсиляция";

// Nodes a and b get rows in node.node; unknown is an id kept free of a row. agent_user is the
// broker login's name, which is neither node's host name.
struct Nodes {
  std::int32_t a = 0, b = 0, unknown = 0;
  std::string host_a, host_b, agent_user;
};
// Filled once by the suite setup and read by the tests and by pool(), so nothing may use it before
// the setup has run.
Nodes& nodes() {
  static Nodes n;
  return n;
}

class StorEventTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    // The callback reports by its string: empty means that the stand is ready, otherwise it is the
    // error text.
    stand_up({.name = "stor_event", .vhosts = {"mgmt_vhost", kStorage}, .client_queue = false}, [] {
      // Without a task group every accepted pass is given up at once, so each request shows.
      services().recovery = ndd::road::RecoveryPass::create({});
      auto& n = nodes();
      // Spaces the ids by four so that runs with different remainders cannot overlap. Remainder 5
      // gives a = 310020, b = 310021 and unknown = 310022, and remainder 6 starts at 310024. The
      // largest possible a is 709996, well within 32 bits.
      n.a = 310000 + static_cast<std::int32_t>(std::hash<std::string>{}(nivaro_test::unique_name("s")) % 100000) * 4;
      n.b = n.a + 1;
      n.unknown = n.a + 2;
      n.host_a = nivaro_test::unique_name("stor-a");
      n.host_b = nivaro_test::unique_name("stor-b");
      auto login = nivaro_test::broker_login(kStorage);
      if (!login) return login.error();
      n.agent_user = login->user;
      exec(fmt::format("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({}, '{}', '10.79.0.1'), ({}, "
                       "'{}', '10.79.0.2')",
                       n.a, n.host_a, n.b, n.host_b));
      return std::string();
    });
  }

  // A pool of the test's own: its guid and name, current node `node` (none: NULL).
  static std::pair<std::string, std::string> pool(std::optional<std::int32_t> node) {
    // Guids start above the signed 64-bit range, so the tests also cover values that need an
    // unsigned type. They are spread by node id: with a = 310020 the first pool gets
    // 14000000000031002001. The counter is static, so pools of different tests in one run stay
    // distinct.
    static std::uint64_t next = 14000000000000000000ull + static_cast<std::uint64_t>(nodes().a) * 100;
    const auto guid = std::to_string(++next);
    // The letters in front keep a pool's name from being read as a guid, which lets a test address
    // the pool by one or the other.
    const auto name = "zs" + guid;
    exec(fmt::format("INSERT INTO storage.pool (guid, name, disks, redundancy, current_node) VALUES ({}, '{}', 2, 1, "
                     "{})",
                     guid, name, node ? std::to_string(*node) : "NULL"));
    return {guid, name};
  }
  // A pool without a node comes back as the text NULL, so the result can be compared as a string
  // in either case.
  static std::string owner(const std::string& guid) {
    return scalar(fmt::format("SELECT coalesce(current_node::text, 'NULL') FROM storage.pool WHERE guid = {}", guid));
  }
  // Null headers leave the property unset, which is not the same as sending an empty table. The
  // body is a fixed text because the outcome has to follow from the headers and user_id alone. The
  // handler is run to its end here, so the checks after the call see its final state.
  static void deliver(const rmq::FieldTable* headers, std::optional<std::string> user_id = std::nullopt) {
    rmq::Delivery d;
    if (headers) d.properties.headers = *headers;
    d.properties.user_id = std::move(user_id);
    const auto message = ndd::amqp::MessageContext::from_delivery(d.properties, d.deliver, "ignored body");
    const auto ctx = context();
    nivaro_test::run(ndd::callbacks::storage::handle_stor_event(ctx, message));
  }
  // Matches by prefix, so only the trigger counts and not what follows it in the message. Each
  // comparison adds 0 or 1.
  static std::size_t passes(const ScopedCapture& capture) {
    std::size_t n = 0;
    for (const auto& e : capture.events()) n += e.message.starts_with("RECOVERY: pass accepted (trigger=stor_start)");
    return n;
  }
};

// 'S' is the AMQP type tag of a long string; the cases use 'I' and 'l' for 32-bit and 64-bit
// signed integers.
rmq::FieldValue text(std::string v) { return rmq::FieldValue::typed('S', std::move(v)); }

// What each notification changes, by its headers; every one gives its INFO line first.
TEST_F(StorEventTest, StartSetsTheCurrentNodeAndAsksForARecoveryPass) {
  const auto& n = nodes();
  struct Case {
    const char* name;
    // A function, because the guid and name are known only after the loop has made the row's pool.
    std::function<rmq::FieldTable(const std::string& guid, const std::string& pool_name)> headers;
    std::optional<std::string> user_id;
    // Otherwise the pool must still belong to node a, where each row starts.
    bool by_b;            // the pool goes to node b
    std::size_t passes;   // recovery passes asked for
    std::string info;     // the INFO line, "{guid}"/"{name}" filled in
    std::string warn;     // a WARN line (prefix), or empty
  };
  const auto b = std::to_string(n.b);
  // The 64-bit row adds 2^32 to the node id and expects only the low 32 bits to count: for b =
  // 310021 the header holds 4295277317 and the line still says nodeId=310021. A float nodeId is
  // treated as absent and logged as "-". "Start" with a capital is no start: it gets its INFO line
  // and nothing else. The header functions refer to n and b, which outlive the vector.
  const std::vector<Case> cases = {
      {"start by guid, node as integer",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", rmq::FieldValue::typed('I', n.b)}, {"pool", text(g)}}; },
       std::nullopt, true, 1, "STOR_EVENT: action=start pool={guid} nodeId=" + b, ""},
      {"start by name, node as text",
       [&](auto&, auto& p) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", text(b)}, {"pool", text(p)}}; },
       std::nullopt, true, 1, "STOR_EVENT: action=start pool={name} nodeId=" + b, ""},
      {"start, node as 64-bit integer",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", rmq::FieldValue::typed('l', std::int64_t{n.b} + (std::int64_t{1} << 32))}, {"pool", text(g)}}; },
       std::nullopt, true, 1, "STOR_EVENT: action=start pool={guid} nodeId=" + b, ""},
      {"start from its own user",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", text(b)}, {"pool", text(g)}}; },
       n.host_b, true, 1, "STOR_EVENT: action=start pool={guid} nodeId=" + b, ""},
      {"stop",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("stop")}, {"nodeId", text(b)}, {"pool", text(g)}}; },
       std::nullopt, false, 0, "STOR_EVENT: action=stop pool={guid} nodeId=" + b + kStop, ""},
      {"start in another case",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("Start")}, {"nodeId", text(b)}, {"pool", text(g)}}; },
       std::nullopt, false, 0, "STOR_EVENT: action=Start pool={guid} nodeId=" + b, ""},
      {"start without nodeId",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"pool", text(g)}}; },
       std::nullopt, false, 0, "STOR_EVENT: action=start pool={guid} nodeId=-", "STOR_EVENT: start without nodeId"},
      {"start with a float nodeId",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", 2.0}, {"pool", text(g)}}; },
       std::nullopt, false, 0, "STOR_EVENT: action=start pool={guid} nodeId=-", "STOR_EVENT: start without nodeId"},
      {"start without pool",
       [&](auto&, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", text(b)}}; },
       std::nullopt, false, 0, "STOR_EVENT: action=start pool=- nodeId=" + b, "STOR_EVENT: start without pool"},
      {"start from an unknown node",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", rmq::FieldValue::typed('I', n.unknown)}, {"pool", text(g)}}; },
       std::nullopt, false, 0, "STOR_EVENT: action=start pool={guid} nodeId=" + std::to_string(n.unknown),
       fmt::format("STOR_EVENT: start refused nodeId={} user_id=-: no node has id {}", n.unknown, n.unknown)},
      {"start from another node's user",
       [&](auto& g, auto&) { return rmq::FieldTable{{"action", text("start")}, {"nodeId", text(b)}, {"pool", text(g)}}; },
       n.host_a, false, 0, "STOR_EVENT: action=start pool={guid} nodeId=" + b,
       fmt::format("STOR_EVENT: start refused nodeId={} user_id={}: user {} is not the agent of node {} ({})", n.b,
                   n.host_a, n.host_a, n.b, n.host_b)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool on node a for each row, so a move to b is a real change and no row inherits the
    // result of the one before.
    const auto [guid, name] = pool(n.a);
    const auto headers = c.headers(guid, name);
    ScopedCapture capture(Level::Debug);
    deliver(&headers, c.user_id);
    EXPECT_EQ(owner(guid), std::to_string(c.by_b ? n.b : n.a));
    EXPECT_EQ(passes(capture), c.passes);
    auto info = c.info;
    // Both placeholders are six characters long, hence the 6 in each replace. A row that has
    // neither, such as the one without a pool, keeps its text as it is.
    if (auto at = info.find("{guid}"); at != std::string::npos) info.replace(at, 6, guid);
    if (auto at = info.find("{name}"); at != std::string::npos) info.replace(at, 6, name);
    const auto lines = capture.with_message(info);
    ASSERT_EQ(lines.size(), 1u) << info;
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, "nivaro_dedezu_dispatcher::amqp::callbacks::storage");
    bool warned = false;
    // An empty prefix matches every string, so c.warn is checked first; without that, an unrelated
    // WARN line would count in rows that expect none.
    for (const auto& e : capture.events())
      if (e.level == Level::Warn && !c.warn.empty() && e.message.starts_with(c.warn)) warned = true;
    EXPECT_EQ(warned, !c.warn.empty()) << c.warn;
  }
}

// A start for a pool that already has the node changes nothing and still asks for the pass; a
// notification without headers is only logged.
TEST_F(StorEventTest, AStartForTheSameNodeAndANotificationWithoutHeaders) {
  const auto& n = nodes();
  // The pool starts on node b, the same node that the start below names, so the owner has to read
  // the same before and after.
  const auto [guid, name] = pool(n.b);
  const rmq::FieldTable again{{"action", text("start")}, {"nodeId", text(std::to_string(n.b))}, {"pool", text(name)}};
  ScopedCapture capture(Level::Debug);
  deliver(&again);
  EXPECT_EQ(owner(guid), std::to_string(n.b));
  EXPECT_EQ(passes(capture), 1u);

  // A second capture, so that the pass counted above is not counted again for the notification
  // without headers.
  ScopedCapture bare(Level::Debug);
  deliver(nullptr);
  ASSERT_EQ(bare.with_message("STOR_EVENT: action=- pool=- nodeId=-").size(), 1u);
  EXPECT_EQ(passes(bare), 0u);
}

// As the service runs them: notifications on the storage host's queue, taken one at a time in
// arrival order by the sequential loop; the second start of one pool wins. The queue is the
// suite's own ("dispatch" is shared by every checkout on the broker).
TEST_F(StorEventTest, NotificationsThroughTheBrokerInArrivalOrder) {
  const auto& n = nodes();
  // Starts with no current node, so the owner found at the end can only come from one of the
  // notifications.
  const auto [guid, name] = pool(std::nullopt);
  ScopedCapture capture(Level::Info);
  std::size_t handled = 0;
  const auto ctx = context();
  // Errors are returned as text and asserted outside, because the ASSERT macros use a plain
  // return, which a coroutine does not allow.
  const std::string failure = nivaro_test::run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Separate groups let the loop be stopped on its own before the deliveries it has started are
    // waited for.
    ndd::core::runtime::TaskGroup loops(ex, "stor loop"), deliveries(ex, "stor deliveries");
    auto ch = co_await rmq::RabbitPools::get_channel(kStorage);
    if (!ch) co_return ch.error().to_string();
    const std::string queue = nivaro_test::unique_name("stor_dispatch");
    if (auto q = co_await ch->queue_declare({.queue = queue, .auto_delete = true}); !q) co_return q.error().to_string();
    auto consumer = co_await rmq::RabbitPools::get_consumer_channel(kStorage, rmq::QosSettings{.prefetch_count = 10});
    if (!consumer) co_return consumer.error().to_string();
    // With no_ack the broker counts a message as done once it is sent, so the entry below has
    // nothing to acknowledge. The consumer is set up before the first publish.
    auto stream = co_await rmq::create_consumer(*consumer, {.queue = queue, .no_ack = true});
    if (!stream) co_return stream.error().to_string();
    ndd::road::spawn_sequential_consumer(
        {loops, deliveries},
        {.label = "STOR dispatch",
         .stream = std::move(*stream),
         .entry = [&handled, &ctx](rmq::Delivery d) -> asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
           const auto message = ndd::amqp::MessageContext::from_delivery(d.properties, d.deliver, d.body);
           co_await ndd::callbacks::storage::handle_stor_event(ctx, message);
           // Counted only after the handler has finished, so a count of two means that both
           // notifications were fully processed.
           ++handled;
           co_return ndd::Result<void, ndd::error::DispatcherError>{};
         }});
    // Both starts name the same pool: first node a without a user_id, then node b with one. The
    // order matters, because the second must find the pool already on a and leave it there.
    for (const auto node : {n.a, n.b}) {
      rmq::Properties p;
      p.headers = rmq::FieldTable{{"action", text("start")}, {"nodeId", rmq::FieldValue::typed('I', node)},
                                  {"pool", text(guid)}};
      // RabbitMQ accepts a user_id only if it is the name the connection logged in with, so the
      // login's real name is used here. It differs from node b's host name, which is what gets
      // this start refused.
      if (node == n.b) p.user_id = n.agent_user;  // the broker vouches for the publisher, which is no node
      // The empty exchange name is the default exchange, which routes by queue name.
      if (auto sent = co_await ch->publish("", queue, p, "", false); !sent) co_return sent.error().to_string();
    }
    asio::steady_timer t(ex);
    // Polls every 10 ms, up to 3000 times, so it gives up after about 30 seconds. Running out is
    // no error here; the check of handled after the run reports it.
    for (int i = 0; i < 3000 && handled < 2; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The loop is stopped first so that it takes no more messages, then the deliveries get up to
    // five seconds to end. Both must be over before this coroutine returns, because the entry
    // refers to handled and ctx and the groups live in this frame.
    co_await loops.shutdown(std::chrono::seconds(1));
    co_await deliveries.shutdown(std::chrono::seconds(5));
    (void)co_await consumer->close();
    (void)co_await ch->close();
    co_return std::string();
  });
  ASSERT_EQ(failure, "");
  // Checked before the owner: with only the first start handled, the pool would also be on node a
  // and the refusal would go untested.
  ASSERT_EQ(handled, 2u);
  EXPECT_EQ(owner(guid), std::to_string(n.a)) << "the start the broker vouched for another user is refused";
  // The whole refusal line must appear exactly once, which shows that node b's start arrived and
  // was turned down because of its user.
  EXPECT_EQ(capture
                .with_message(fmt::format("STOR_EVENT: start refused nodeId={} user_id={}: user {} is not the agent of "
                                          "node {} ({})",
                                          n.b, n.agent_user, n.agent_user, n.b, n.host_b))
                .size(),
            1u);
}

}  // namespace
