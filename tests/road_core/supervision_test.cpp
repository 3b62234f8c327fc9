// One consumer attempt against the real broker and database: every consumer starts in table
// order, a client request reaches the request side and its reply the client, and the attempt
// ends (and tears down) when a consumer stops or a reply publish fails.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "broker.hpp"
#include "road/consumers.hpp"
#include "road/mgmt_reply.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

// Its own names, apart from those of the suite's other files it is compiled with.
namespace supervision_test {
namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using ndd::road::ConsumerAttempts;
using ndd::amqp::MessageContext;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using Outcome = ndd::Result<void, DispatcherError>;

// Used for all waiting inside the runs below: it suspends the test's coroutine only, and the
// consumers and deliveries keep running.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One attempt run as a task of its own. The references are parameters, so they live in the
// coroutine's frame: a capturing lambda spawned as a temporary would leave the task reading a
// closure that is already gone.
asio::awaitable<void> run_attempt(ConsumerAttempts& attempts, Outcome& out, bool& ended) {
  // The result is stored before the flag is raised, so whoever sees `ended` may read `out`. If the
  // attempt threw, the flag would stay false and the waiting loops would run out.
  out = co_await attempts.run_consumer_attempt();
  ended = true;
}

// Shares one migrated database among all tests of the suite, while each test has its own queue
// prefix, because gtest creates a new fixture object for every test.
class Supervision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = nivaro_test::MigratedDatabase::open("core_sup"); }
  // Releases the database when the suite is done; as a static member it would otherwise live until
  // the process exits.
  static void TearDownTestSuite() {
    if (db_) db_->reset();
  }
  void SetUp() override {
    // A database that could not be opened is reported here, in each test, because SetUpTestSuite
    // only stores the result.
    ASSERT_TRUE(db_) << db_.error();
    ASSERT_EQ(core_test::broker_ready(), "") << "the local broker is needed";
  }

  // A context on the local services with a queue prefix of the test's own.
  std::shared_ptr<ndd::services::Services> services(asio::any_io_executor ex, ndd::db::PgPool pool) {
    // Only the main Postgres pool is a working one. The security and SQLite pools are built from
    // null and there is no mailer, so a test whose entries need one of those has to supply it.
    auto s = std::make_shared<ndd::services::Services>(ndd::services::Services{
        .config = {},
        .cluster_options = {},
        .postgres = std::move(pool),
        .security_postgres = ndd::db::PgPool(nullptr),
        .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
        .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
        .mailer = std::nullopt,
        .amqp = {.mgmt = "mgmt_vhost",
                 .vm = "Nivaro_VM",
                 .nodeside = "nodeside_vhost",
                 .storage = "storage_vhost",
                 .net = "net_vhost",
                 .edge = "Edge_vhost",
                 .imgdistr = "imgdistr_vhost",
                 .san = "san_vhost",
                 .ndmp = "ndmp_vhost"},
        .export_area = {},
        .blocking = {},
        .tasks = std::make_shared<ndd::core::runtime::TaskGroup>(ex, "background"),
    });
    // The prefix goes in front of the queues the dispatcher declares for itself, such as dispatch
    // and reply_queue. Shared ones such as event_queue keep their plain names, so tests must not
    // delete those.
    s->config.amqp_queue_prefix = prefix_;
    s->config.cluster_node_quantity = 0;
    // Starts without a channel; the attempt puts one in while it starts and takes it out again at
    // teardown.
    s->mgmt_reply = std::make_shared<ndd::road::MgmtReplyChannel>(ex);
    return s;
  }

  // Deletes the prefixed queues the topology declared for this test, and those of `instance`.
  static asio::awaitable<void> delete_own_queues(const std::string& prefix, std::string instance = {}) {
    // Must be kept in step with the prefixed queues named in the expected start lines of the
    // table-order test, or queues stay behind on the broker after a run.
    const std::pair<const char*, const char*> queues[] = {
        {"mgmt_vhost", "dispatch"},      {"mgmt_vhost", "auth_Q3"},        {"mgmt_vhost", "authQ"},
        {"net_vhost", "reply_queue"},    {"Nivaro_VM", "2dispatcher"},     {"Nivaro_VM", "vm_event"},
        {"storage_vhost", "reply_queue"}, {"Edge_vhost", "reply_queue"},  {"san_vhost", "reply_queue"},
        {"nodeside_vhost", "reply_queue"}};
    for (const auto& [vhost, suffix] : queues) {
      auto ch = co_await rmq::RabbitPools::get_channel(vhost);
      // Cleanup is best effort: a virtual host without a channel is skipped and the results of the
      // deletions are dropped, so it cannot fail a test.
      if (!ch) continue;
      (void)co_await ch->queue_delete({.queue = prefix + suffix});
      // The instance's queue is the prefixed name plus a dot and the instance, for example prefix
      // + "reply_queue.sup-a". The client queues on mgmt_vhost have no such twin. The string_view
      // makes this a comparison of text and not of pointers.
      if (!instance.empty() && std::string_view(vhost) != "mgmt_vhost")
        (void)co_await ch->queue_delete({.queue = prefix + suffix + "." + instance});
      (void)co_await ch->close();
    }
    // The distributor's queues are not prefixed: only the instance's own goes.
    if (instance.empty()) co_return;
    if (auto ch = co_await rmq::RabbitPools::get_channel("imgdistr_vhost")) {
      (void)co_await ch->queue_delete({.queue = "event." + instance});
      (void)co_await ch->close();
    }
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  // Ends in an underscore so that the queue name follows directly, as in prefix + "dispatch".
  std::string prefix_ = nivaro_test::unique_name("sup") + "_";
};

// Runs two attempts on the same ConsumerAttempts object. The first answers a request and is ended
// by the reply channel's failure signal; the second is ended by taking its dispatch queue away.
// Both must return a success, since the need for a restart is not an error.
TEST_F(Supervision, ClientRequestIsAnsweredThenAFailedReplyRestartsAndAStoppedConsumerEndsTheNext) {
  ScopedCapture capture(Level::Info);
  auto login = nivaro_test::broker_login("mgmt_vhost");
  ASSERT_TRUE(login) << login.error();
  auto client = nivaro_test::AgentSim::start({.login = *login, .queue = nivaro_test::unique_name("cl"), .declare = true});
  ASSERT_TRUE(client) << client.error();
  std::vector<std::pair<std::string, bool>> requests;  // rpc_id, redelivered

  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = co_await ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 2});
    if (!pool) throw std::runtime_error(pool.error());
    auto s = services(ex, *pool);
    // Consumer loops and deliveries get separate groups, so they can be stopped one after the
    // other. The attempt itself is spawned into the delivery group.
    ndd::core::runtime::TaskGroup loops(ex, "consumers"), deliveries(ex, "requests");
    // Plays the request side: notes the rpc id and the redelivered flag, then answers through the
    // shared reply channel. A reply reaching the client therefore also proves that the attempt
    // installed that channel.
    ndd::road::CoreEntries core{
        .process_request = [&, s](MessageContext ctx, std::string rpc_id, bool redelivered,
                                  ndd::road::DeliveryProgress) -> asio::awaitable<Outcome> {
          requests.emplace_back(rpc_id, redelivered);
          co_return co_await ndd::road::publish_client_reply(*s->mgmt_reply, R"({"answer":1})",
                                                                   ctx.reply_to.value_or(""), rpc_id);
        }};
    ConsumerAttempts attempts(s, core, {}, {}, {loops, deliveries}, {.close_bound = 2s});

    // First attempt: a request answered, then a reply publish failure ends it.
    bool ended = false;
    Outcome first;
    deliveries.spawn("attempt 1", run_attempt(attempts, first, ended));
    // Waits up to 5 s for the line that says everything is running. The dispatch queue is declared
    // by the attempt, so a request published earlier could find no queue. Running out of time is
    // not reported here; the checks after the run catch it.
    for (int i = 0; i < 500 && capture.with_message(fmt::format(
                                   "Dispatcher initialized and running (cluster_id: {}, node_quantity: {})", 127, 0))
                                   .empty();
         ++i)
      co_await sleep_for(10ms);
    rmq::Properties p;
    p.reply_to = client->get()->queue();
    p.correlation_id = "rpc-1";
    co_await core_test::publish_to("mgmt_vhost", prefix_ + "dispatch", p, "{}");
    // The reply must be in before the failure is raised, because the teardown empties the reply
    // channel.
    for (int i = 0; i < 300 && client->get()->messages().empty(); ++i) co_await sleep_for(10ms);
    // Raises the signal by hand, which ends the attempt as a failed publish would, without having
    // to break a channel.
    s->mgmt_reply->raise_failed();
    for (int i = 0; i < 500 && !ended; ++i) co_await sleep_for(10ms);
    // The conditional is needed: if only `ended` is false, `first` holds no error to print.
    EXPECT_TRUE(ended && first) << (first ? "" : first.error().to_string());
    EXPECT_FALSE(s->mgmt_reply->mgmt_reply_channel()) << "the teardown empties the reply channel";

    // Second attempt: its dispatch queue disappears, which stops the dispatch consumer.
    ended = false;
    // Drops the first attempt's lines. Otherwise the wait below would be satisfied at once by an
    // old line, and the counts of stopped consumers at the end would not belong to the second
    // attempt alone.
    capture.clear();
    Outcome second;
    deliveries.spawn("attempt 2", run_attempt(attempts, second, ended));
    for (int i = 0; i < 500 && capture.with_message("Persistent mgmt reply channel created").empty(); ++i)
      co_await sleep_for(10ms);
    co_await sleep_for(200ms);
    // Deletes the queue over a channel of the test's own. The broker then cancels the consumer,
    // its receiver closes, and the attempt has up to 10 s to notice and end.
    auto admin = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
    (void)co_await admin->queue_delete({.queue = prefix_ + "dispatch"});
    (void)co_await admin->close();
    for (int i = 0; i < 1000 && !ended; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(ended && second);

    // Consumer loops stop first, so no new deliveries are started; then the running deliveries and
    // the background tasks. The queues go last, when nothing reads from them any more.
    co_await loops.shutdown(2s);
    co_await deliveries.shutdown(2s);
    co_await s->tasks->shutdown(1s);
    co_await delete_own_queues(prefix_);
  });

  // The second attempt consumes the same queue, so a request left unacknowledged by the first
  // would come back and make this two. One entry with redelivered false shows that it was settled.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (std::pair<std::string, bool>{"rpc-1", false}));
  auto replies = client->get()->messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].properties.correlation_id, "rpc-1");
  EXPECT_EQ(replies[0].body, R"({"answer":1})");
  EXPECT_EQ(capture.with_message("Dispatch consumer stopped").size(), 1u);
  EXPECT_EQ(capture.with_message("dispatch consumer loop ended (receiver closed)").size(), 1u);
}

// Without DISPATCHER_INSTANCE the consumers of the shared queues; with it, this instance's reply
// queue of every agent host besides, read by the same entries.
TEST_F(Supervision, EveryConsumerStartsInTableOrderWithItsKind) {
  for (const std::string instance : {"", "sup-a"}) {
    SCOPED_TRACE(instance.empty() ? "no instance" : instance);
    ScopedCapture capture(Level::Info);
    nivaro_test::run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pool = co_await ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 2});
      if (!pool) throw std::runtime_error(pool.error());
      auto s = services(ex, *pool);
      // Set before the ConsumerAttempts object is built from these services; an empty string means
      // no instance.
      s->config.dispatcher_instance = instance;
      ndd::core::runtime::TaskGroup loops(ex, "consumers"), deliveries(ex, "requests");
      // All entries are left empty: this test sends no messages and looks only at the lines logged
      // while the consumers start.
      ConsumerAttempts attempts(s, {}, {}, {}, {loops, deliveries}, {.close_bound = 2s});
      bool ended = false;
      Outcome outcome;
      deliveries.spawn("attempt", run_attempt(attempts, outcome, ended));
      for (int i = 0; i < 500 && capture.with_message("Persistent mgmt reply channel created").empty(); ++i)
        co_await sleep_for(10ms);
      // Leaves time for start lines logged after the awaited one, so that a consumer too many
      // would show up in the comparison as well.
      co_await sleep_for(500ms);
      s->mgmt_reply->raise_failed();
      for (int i = 0; i < 500 && !ended; ++i) co_await sleep_for(10ms);
      co_await loops.shutdown(2s);
      co_await deliveries.shutdown(2s);
      co_await s->tasks->shutdown(1s);
      co_await delete_own_queues(prefix_, instance);
    });
    // Takes the start lines in the order they were logged. Comparing whole vectors checks order,
    // number and settings of the consumers in one step.
    std::vector<std::string> starts;
    for (const auto& e : capture.events())
      if (e.message.starts_with("Starting ")) starts.push_back(e.message);
    const auto& p = prefix_;
    // Two kinds stand out. Consumers of requests and replies read a prefixed queue with manual
    // acknowledgement and no priority. The others have no manual acknowledgement and priority 10,
    // apart from the NS timer, which has none. A new consumer has to be entered at its place in
    // the start order.
    std::vector<std::string> expected = {
        "Starting dispatch consumer (vhost=mgmt_vhost, queue=" + p + "dispatch, prefetch=32, priority=None, manual_ack=true)",
        "Starting auth consumer (vhost=mgmt_vhost, queue=" + p + "auth_Q3, prefetch=32, priority=None, manual_ack=true)",
        "Starting console event consumer (vhost=mgmt_vhost, queue=event_queue, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting net reply consumer (vhost=net_vhost, queue=" + p + "reply_queue, prefetch=32, priority=None, manual_ack=true)",
        "Starting net event consumer (vhost=net_vhost, queue=event_queue, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting v4 VI dispatch consumer (vhost=Nivaro_VM, queue=" + p + "2dispatcher, prefetch=32, priority=None, manual_ack=true)",
        "Starting v4 VI event consumer (vhost=Nivaro_VM, queue=" + p + "vm_event, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting STOR reply consumer (vhost=storage_vhost, queue=" + p + "reply_queue, prefetch=32, priority=None, manual_ack=true)",
        "Starting STOR dispatch consumer (vhost=storage_vhost, queue=dispatch, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting Edge reply consumer (vhost=Edge_vhost, queue=" + p + "reply_queue, prefetch=32, priority=None, manual_ack=true)",
        "Starting Edge bootstrap consumer (vhost=Edge_vhost, queue=event_queue, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting SAN reply consumer (vhost=san_vhost, queue=" + p + "reply_queue, prefetch=32, priority=None, manual_ack=true)",
        "Starting NS reply consumer (vhost=nodeside_vhost, queue=" + p + "reply_queue, prefetch=32, priority=None, manual_ack=true)",
        "Starting NS event consumer (vhost=nodeside_vhost, queue=event_queue, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting NS timer consumer (vhost=nodeside_vhost, queue=timer, prefetch=32, priority=None, manual_ack=false)",
        "Starting NDMP event consumer (vhost=ndmp_vhost, queue=event_queue, prefetch=32, priority=Some(10), manual_ack=false)",
        "Starting image_distr event consumer (vhost=imgdistr_vhost, queue=event, prefetch=32, priority=Some(10), manual_ack=false)",
    };
    if (!instance.empty()) {
      // The common ending of the per-instance reply queues, for example ".sup-a" after
      // reply_queue. These consumers start after all the shared ones. The image_distr line is
      // written out in full, as its queue has no prefix and its priority and acknowledgement
      // differ.
      const std::string own = "." + instance + ", prefetch=32, priority=None, manual_ack=true)";
      for (const auto& line : {
               "Starting net instance reply consumer (vhost=net_vhost, queue=" + p + "reply_queue" + own,
               "Starting v4 VI instance reply consumer (vhost=Nivaro_VM, queue=" + p + "2dispatcher" + own,
               "Starting STOR instance reply consumer (vhost=storage_vhost, queue=" + p + "reply_queue" + own,
               "Starting Edge instance reply consumer (vhost=Edge_vhost, queue=" + p + "reply_queue" + own,
               "Starting SAN instance reply consumer (vhost=san_vhost, queue=" + p + "reply_queue" + own,
               "Starting NS instance reply consumer (vhost=nodeside_vhost, queue=" + p + "reply_queue" + own,
               "Starting image_distr instance event consumer (vhost=imgdistr_vhost, queue=event." + instance +
                   ", prefetch=32, priority=Some(10), manual_ack=false)",
           })
        expected.push_back(line);
    }
    EXPECT_EQ(starts, expected);
    // Exactly one restart line for each attempt, caused by the raise_failed call above.
    EXPECT_EQ(capture.with_message("Mgmt reply channel failed, restarting all consumers").size(), 1u);
  }
}

// A client body over REQUEST_MAX_BYTES is refused before anything reads it, on the dispatch and
// the login queue alike; one at the limit reaches its entry.
TEST_F(Supervision, ClientBodiesOverTheLimitAreRefusedUnread) {
  constexpr std::size_t kLimit = 4096;
  ScopedCapture capture(Level::Info);
  auto login = nivaro_test::broker_login("mgmt_vhost");
  ASSERT_TRUE(login) << login.error();
  auto client = nivaro_test::AgentSim::start({.login = *login, .queue = nivaro_test::unique_name("cl"), .declare = true});
  ASSERT_TRUE(client) << client.error();
  std::vector<std::pair<std::string, std::size_t>> taken;  // the entry, the body size it got

  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pool = co_await ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 2});
    if (!pool) throw std::runtime_error(pool.error());
    auto s = services(ex, *pool);
    // Has to be in place before the attempt starts; 4096 keeps the test messages small.
    s->config.request_max_bytes = kLimit;
    ndd::core::runtime::TaskGroup loops(ex, "consumers"), deliveries(ex, "requests");
    // Both entries only note the size they were given and send no answer, so any reply the client
    // receives must be a refusal made before the entry.
    ndd::road::CoreEntries core{
        .process_request = [&](MessageContext ctx, std::string, bool, ndd::road::DeliveryProgress)
            -> asio::awaitable<Outcome> {
          taken.emplace_back("dispatch", ctx.body.size());
          co_return Outcome{};
        },
        .handle_auth_message = [&](MessageContext ctx) -> asio::awaitable<Outcome> {
          taken.emplace_back("auth", ctx.body.size());
          co_return Outcome{};
        }};
    ConsumerAttempts attempts(s, core, {}, {}, {loops, deliveries}, {.close_bound = 2s});
    bool ended = false;
    Outcome outcome;
    deliveries.spawn("attempt", run_attempt(attempts, outcome, ended));
    for (int i = 0; i < 500 && capture.with_message("Persistent mgmt reply channel created").empty(); ++i)
      co_await sleep_for(10ms);
    // Four messages: 4096 and 4097 bytes on each queue. The correlation id names queue and size,
    // such as "dispatch-4097", so a refusal can be traced to its request.
    for (const char* queue : {"dispatch", "auth_Q3"}) {
      for (const std::size_t size : {kLimit, kLimit + 1}) {
        rmq::Properties p;
        p.reply_to = client->get()->queue();
        p.correlation_id = fmt::format("{}-{}", queue, size);
        // The body is nothing but blanks, which is not valid JSON. A refusal that names the size
        // therefore cannot have come from parsing it.
        co_await core_test::publish_to("mgmt_vhost", prefix_ + queue, p, std::string(size, ' '));
      }
    }
    // Keeps waiting, for up to 5 s, while either side is incomplete: two bodies taken by the
    // entries and two refusals at the client.
    for (int i = 0; i < 500 && (taken.size() < 2 || client->get()->messages().size() < 2); ++i)
      co_await sleep_for(10ms);
    co_await sleep_for(200ms);  // anything more would come now
    s->mgmt_reply->raise_failed();
    for (int i = 0; i < 500 && !ended; ++i) co_await sleep_for(10ms);
    co_await loops.shutdown(2s);
    co_await deliveries.shutdown(2s);
    co_await s->tasks->shutdown(1s);
    co_await delete_own_queues(prefix_);
  });

  // The two queues have separate consumers, so the order in which they record is not fixed.
  // Sorting the pairs puts "auth" before "dispatch".
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::size_t>>{{"auth", kLimit}, {"dispatch", kLimit}}));
  const auto replies = client->get()->messages();
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) {
    // The two refusals differ in form. The dispatch one carries the request's correlation id as a
    // message property and has a null id in the body; the auth one has no such property and puts
    // the correlation id into the body's id. The presence of the property therefore tells them
    // apart.
    if (reply.properties.correlation_id) {
      EXPECT_EQ(reply.properties.correlation_id, "dispatch-4097");
      EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                            R"("message":"Request too large: 4097 bytes, the limit is 4096"}})");
    } else {
      EXPECT_EQ(reply.body, R"({"error":{"code":-32600,"message":"Request too large: 4097 bytes, the limit is 4096"},)"
                            R"("id":"auth_Q3-4097","jsonrpc":"2.0"})");
    }
  }
  // One line per queue: the 4097-byte body was refused, and the one of exactly 4096 bytes was not.
  EXPECT_EQ(capture.with_message("dispatch message of 4097 bytes refused unread (the limit is 4096)").size(), 1u);
  EXPECT_EQ(capture.with_message("auth message of 4097 bytes refused unread (the limit is 4096)").size(), 1u);
}

}  // namespace
}  // namespace supervision_test
