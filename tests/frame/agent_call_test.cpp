// RouteContext::relay and RouteContext::call: the job row and the waiter a command leaves behind,
// on success and on every failure path (store, publish, time-out, cancellation).
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/grants.hpp"
#include "core/runtime/task_group.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "amqp/message_context.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "publish/storage.hpp"
#include "publish/vm.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/confirm_withholder.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using ndd::frame::AgentCommand;
using ndd::frame::AgentPool;
using ndd::frame::Pending;
using ndd::error::DispatcherError;

// Commands are sent through a real broker to a simulated agent, and the tests then look at what is
// left: rows in a SQLite store made for the test, entries in the callback waiters, and messages
// the agent received. The fixture builds the store first, then the agent with a queue bound to a
// routing key of its own; a command with any other fresh key finds no queue. with_frame gives each
// body a request context on its own event loop and returns only after the tasks left behind have
// been joined, so the checks that follow it see the final state. This constant serves both as
// virtual host and as the default key of the storage pool.
constexpr const char* kVhost = "storage_vhost";
constexpr const char* kExchange = "ctrl";

// The frame's stores (none: the suite's), the storage agents' pool and the request's bound.
struct FrameSetup {
  // Null selects the fixture's stores_; a test passes its own only to make storing fail.
  const ndd::stores::RequestStores* stores = nullptr;
  std::string storage_pool = kVhost;
  // Becomes the request's deadline, counted from the moment with_frame builds the context.
  std::chrono::milliseconds bound = std::chrono::seconds(10);
};

// Holds one store and one agent for each test. Tests reach the same stores in two ways: through
// the context inside with_frame, and directly through job_rows, vi_rows and waiters_ once the
// frame has ended.
class AgentCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty text means the exchange is ready; otherwise the text is shown as the reason. A
    // fatal failure in SetUp makes googletest skip the test body but still run TearDown.
    ASSERT_EQ(nivaro_test::agent_exchange_ready(kVhost, kExchange), "");
    dir_ = std::filesystem::temp_directory_path() / nivaro_test::unique_name("frame");
    std::filesystem::create_directories(dir_);
    env_.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
    ndd::db::sqlite::SqlitePoolSettings s;
    // mode=rwc lets SQLite create the file, which does not exist yet in the fresh directory.
    s.url = "sqlite://" + (dir_ / "store.db").string() + "?mode=rwc";
    auto pool = nivaro_test::run(ndd::db::sqlite::open_sqlite_pool(s));
    ASSERT_TRUE(pool) << pool.error();
    auto migrated = nivaro_test::run(
        ndd::init::migrate::run_migrations(*pool, "SQLite", ndd::init::migrate::SqliteMigrator::migrations(), false));
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    stores_.emplace();
    ASSERT_TRUE(stores_->set_sqlite_connection(*pool));
    stores_->init_callback_waiters();
    // Keeps a shared handle to the waiters, so that a test can signal them in the reply consumer's
    // place and check that none is left.
    waiters_ = *stores_->callback_waiters();

    // A key of its own for each test keeps commands of other tests and runs out of this agent's
    // queue.
    routing_key_ = nivaro_test::unique_name("frame-cmd");
    auto login = nivaro_test::broker_login(kVhost);
    ASSERT_TRUE(login) << login.error();
    auto sim = nivaro_test::AgentSim::start({.login = *login,
                                             .queue = nivaro_test::unique_name("frame-agent"),
                                             .declare = true,
                                             .bindings = {{kExchange, routing_key_}}});
    ASSERT_TRUE(sim) << sim.error();
    agent_ = std::move(*sim);
  }
  void TearDown() override {
    // The agent goes first, because its responders use stores_ and waiters_. The stores follow
    // before the directory is deleted, since their database file lies in it.
    agent_.reset();
    stores_.reset();
    std::filesystem::remove_all(dir_);
  }

  static ndd::services::Services services(std::shared_ptr<ndd::core::runtime::TaskGroup> tasks,
                                          std::string storage_pool = kVhost) {
    // Only the storage pool key and the task group matter to these tests; the rest are empty
    // placeholders. The job records do not come from here but from the stores handed to the
    // context or to relay_internal.
    return ndd::services::Services{
        .config = {},
        .cluster_options = {},
        .postgres = ndd::db::PgPool(nullptr),
        .security_postgres = ndd::db::PgPool(nullptr),
        .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
        .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
        .mailer = std::nullopt,
        .amqp = {.storage = std::move(storage_pool), .san = std::nullopt},
        .export_area = {},
        .blocking = {},
        .tasks = std::move(tasks),
    };
  }

  ndd::stores::JobRecord job(const std::string& rpc_id) const {
    return {.rpc_id = rpc_id, .method = "pd-list", .reply_to = "client.reply", .sync = true, .required = 1};
  }
  // An empty routing key stands for the one the agent's queue is bound to. The rpc_id goes into
  // both the body and the message properties, where the tests find it again as the correlation id.
  AgentCommand command(const std::string& rpc_id, AgentPool pool = AgentPool::Storage,
                       std::string routing_key = {}) const {
    const nlohmann::json body = ndd::publish::agent_request_body(rpc_id, "pd-list");
    return {pool,
            {kExchange, routing_key.empty() ? routing_key_ : std::move(routing_key),
             ndd::publish::agent_properties("frame.reply", rpc_id, std::nullopt), body.dump()}};
  }

  // Runs body(ctx) on a loop of its own whose task group is the services' one, until the body
  // and every task it left behind have ended.
  template <class Body>
  void with_frame(Body body, FrameSetup setup = {}) {
    asio::io_context io;
    // Runs on the same loop as the body and is shared with the services, so that clean-up work
    // started by a cancelled or failed command can be waited for below.
    auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "frame-test");
    auto svc = services(tasks, std::move(setup.storage_pool));
    const auto* stores = setup.stores;
    const auto request = ndd::jsonrpc::JsonRpcRequest::create("pd-list");
    const ndd::frame::AuthenticatedCaller caller{.uid = 1};
    const auto grants = ndd::auth::CallerGrants::empty();
    const ndd::amqp::MessageHeaders headers;
    const std::optional<std::string> reply_to = "client.reply";
    // The context is built over the locals above, which therefore stay in this scope until
    // io.run() has returned.
    ndd::frame::RouteContext ctx(request, caller, grants, headers, reply_to, svc,
                                      {.deadline = std::chrono::steady_clock::now() + setup.bound,
                                       .stores = stores ? stores : &*stores_});
    std::exception_ptr failed;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body(ctx);
      // Waits up to ten seconds for tasks that outlive the body. Without it, a row check could run
      // before the clean-up has removed the row. If the body throws, this line is not reached.
      co_await tasks->join(std::chrono::seconds(10));
    }, [&](std::exception_ptr e) { failed = e; });
    io.run();
    // An exception cannot leave the coroutine on its own: the completion handler keeps it, and it
    // is thrown again here so that the test fails.
    if (failed) std::rethrow_exception(failed);
  }

  // A failed read also returns 0, but it is reported through EXPECT_TRUE first, so it cannot pass
  // for an absent row.
  std::int64_t job_rows(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores_->jobs().get(rpc_id));
    EXPECT_TRUE(got);
    return got && *got ? 1 : 0;
  }
  std::int64_t vi_rows(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores_->vi().get(rpc_id));
    EXPECT_TRUE(got);
    return got && *got ? 1 : 0;
  }
  static ndd::stores::ViRecord vi(const std::string& rpc_id) {
    return {.rpc_id = rpc_id, .method = "pd-list", .vm_id = 42, .jobs_required = 1};
  }
  // Leaves the VM agent record out of the Pending altogether when it is not wanted, instead of
  // passing an empty one.
  Pending records(const std::string& rpc_id, bool with_vi) const {
    return with_vi ? Pending{job(rpc_id), vi(rpc_id)} : Pending{job(rpc_id)};
  }

  std::filesystem::path dir_;
  nivaro_test::ScopedEnv env_;
  std::optional<ndd::stores::RequestStores> stores_;
  std::shared_ptr<ndd::stores::CallbackWaiters> waiters_;
  std::string routing_key_;
  std::unique_ptr<nivaro_test::AgentSim> agent_;
};

TEST_F(AgentCall, RelayStoresTheJobAndPublishesTheCommand) {
  const std::string rpc_id = nivaro_test::unique_name("relay");
  with_frame([&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    auto out = co_await ctx.relay(Pending{job(rpc_id)}, command(rpc_id));
    EXPECT_TRUE(out && out->relayed());
  });
  // No responder is set, so nothing completes the request: the row has to remain for a reply that
  // would come later.
  EXPECT_EQ(job_rows(rpc_id), 1);
  auto got = agent_->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // The correlation id ties the received message to this test's job.
  EXPECT_EQ(got[0].properties.correlation_id, rpc_id);
  EXPECT_EQ(got[0].method(), "pd-list");
}

TEST_F(AgentCall, ARelayWithAVmAgentRecordStoresBoth) {
  const std::string rpc_id = nivaro_test::unique_name("relay-vi");
  with_frame([&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    auto out = co_await ctx.relay(Pending{job(rpc_id), vi(rpc_id)}, command(rpc_id));
    EXPECT_TRUE(out && out->relayed());
  });
  EXPECT_EQ(job_rows(rpc_id), 1);
  auto stored = nivaro_test::run(stores_->vi().get(rpc_id));
  // Two levels: the outer value says that the read worked, the inner one that a row was found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->vm_id, 42);
  EXPECT_EQ((*stored)->jobs_required, 1);
  EXPECT_EQ(agent_->wait_for(1).size(), 1u);
}

// The dispatcher's own commands: stored and published outside any request; nothing left when
// no queue takes them.
TEST_F(AgentCall, AnInternalRelayKeepsItsRowsOnlyOnceTheCommandIsOut) {
  // The same command twice, once with the bound key and once with a key no queue is bound to. The
  // second is stored too, but must be undone when the publish fails.
  const struct {
    const char* name;
    bool routed;
  } kCases[] = {{"published", true}, {"no queue takes it", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rpc_id = nivaro_test::unique_name("internal");
    ndd::Result<void, DispatcherError> out;
    // The context is ignored: with_frame only provides the event loop, as an internal relay
    // belongs to no request.
    with_frame([&](ndd::frame::RouteContext&) -> asio::awaitable<void> {
      // No task group is given, so there is nothing to hand a later clean-up to; the rows must be
      // right as soon as relay_internal returns.
      auto svc = services(nullptr);
      out = co_await ndd::frame::relay_internal(
          svc, *stores_, Pending{job(rpc_id), vi(rpc_id)},
          command(rpc_id, AgentPool::Storage, c.routed ? std::string() : nivaro_test::unique_name("nobody")));
    });
    EXPECT_EQ(out.has_value(), c.routed);
    EXPECT_EQ(job_rows(rpc_id), c.routed ? 1 : 0);
    EXPECT_EQ(vi_rows(rpc_id), c.routed ? 1 : 0);
  }
  // The agent lives through both cases and has received one message in all, the routed one.
  EXPECT_EQ(agent_->wait_for(1).size(), 1u);
}

// A command that carries its publisher's texts fails in their words, records stored or not; its
// records never stay.
TEST_F(AgentCall, ACommandWithItsPublishersTextsFailsInTheirWords) {
  // Covers the two places where a publish can fail, getting a channel and finding a queue, each
  // with and without records. The texts are swapped between the cases on purpose: the third uses
  // the VM node wording on the storage pool, which shows that the wording comes from the command
  // and not from the pool.
  const struct {
    const char* name;
    bool with_records;
    AgentPool pool;
    const char* storage_pool;  // the services' storage pool key
    bool unrouted;
    ndd::publish::PublishTexts texts;
    const char* text;  // the error's beginning, "{rk}" the routing key
  } kCases[] = {
      {"stored, no queue takes it", true, AgentPool::Storage, kVhost, true, ndd::publish::kStorageTexts,
       "AMQP error: Failed to publish to storage queue {rk}: "},
      {"alone, no queue takes it", false, AgentPool::Storage, kVhost, true, ndd::publish::kViNodeTexts,
       "AMQP error: Failed to publish vm-set to v4_VI node queue {rk}: "},
      {"stored, no channel", true, AgentPool::Storage, "frame_no_such_pool", false, ndd::publish::kViNodeTexts,
       "AMQP error: Failed to get v4_vi channel: "},
      {"alone, pool not registered", false, AgentPool::Ndmp, kVhost, false, ndd::publish::kStorageTexts,
       "AMQP error: Failed to get storage channel: pool not registered"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rpc_id = nivaro_test::unique_name("texts");
    // An empty key makes command() fall back to the agent's own; those cases fail earlier, for
    // want of a channel.
    const std::string routing_key = c.unrouted ? nivaro_test::unique_name("nobody") : std::string();
    AgentCommand cmd = command(rpc_id, c.pool, routing_key);
    cmd.texts = c.texts;
    ndd::Result<void, DispatcherError> out;
    with_frame([&](ndd::frame::RouteContext&) -> asio::awaitable<void> {
      auto svc = services(nullptr, c.storage_pool);
      // With records the command goes through relay_internal; alone it goes through
      // publish_internal, which touches no store and takes its time limit as an argument.
      out = c.with_records ? co_await ndd::frame::relay_internal(svc, *stores_, Pending{job(rpc_id), vi(rpc_id)}, cmd)
                           : co_await ndd::frame::publish_internal(svc, cmd, std::chrono::seconds(10));
    });
    ASSERT_FALSE(out);
    std::string text = c.text;
    // Puts the generated key in place of the four characters "{rk}"; the channel errors have no
    // such mark and stay as they are.
    if (auto at = text.find("{rk}"); at != std::string::npos) text.replace(at, 4, routing_key);
    // Compares only the beginning, because the rest carries details from the broker or the pool.
    EXPECT_TRUE(out.error().to_string().starts_with(text)) << out.error().to_string();
    EXPECT_EQ(job_rows(rpc_id), 0);
    EXPECT_EQ(vi_rows(rpc_id), 0);
  }
}

TEST_F(AgentCall, CallGivesTheAgentsReply) {
  const nlohmann::json reply = {{"jsonrpc", "2.0"}, {"result", {{"code", 1}}}};
  // The reply consumer's part: the agent's answer goes to the waiter of its rpc_id.
  agent_->respond([](const nivaro_test::AgentMessage&) { return true; },
                  [&](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                    // Signalling the waiter directly stands in for the reply consumer. The nullopt
                    // returned next means that the simulated agent sends no message of its own.
                    waiters_->signal(m.rpc_id(), reply, true);
                    return std::nullopt;
                  });
  const std::string rpc_id = nivaro_test::unique_name("call");
  with_frame([&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    auto out = co_await ctx.call(Pending{job(rpc_id)}, command(rpc_id), std::chrono::seconds(10));
    EXPECT_TRUE(out) << out.error().to_string();
    // A coroutine cannot use ASSERT_TRUE, which expands to a plain return; so the check is an
    // EXPECT followed by co_return, before the value is read.
    if (!out) co_return;
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(out->reply, reply);
  });
  // The waiter must be gone after a successful call too, not only after a failure.
  EXPECT_FALSE(waiters_->contains(rpc_id));
}

// Every failure leaves neither the job row nor the waiter, and the handler gets the error.
TEST_F(AgentCall, AFailedCommandLeavesNoRecord) {
  ndd::stores::RequestStores unopened;  // its SQLite connection was never set
  // The waiters are set up so that the missing SQLite connection is the one thing that fails.
  unopened.init_callback_waiters();
  enum class Mode { Relay, Call };
  // Each row fails at one step: storing, getting the channel, finding a queue, or waiting for the
  // answer. The relays leave the timeout empty, as only the Call branch reads it. The part of the
  // text to look for ends in "ctrl/", the exchange, after which the generated routing key follows.
  const struct Case {
    const char* name;
    Mode mode;
    bool with_vi;
    AgentPool pool;
    bool unrouted;
    bool store_fails;
    std::chrono::milliseconds timeout;
    DispatcherError::Kind kind;
    const char* text;  // part of the error's text
  } cases[] = {
      {"relay: no queue takes it", Mode::Relay, false, AgentPool::Storage, true, false, {},
       DispatcherError::Kind::AmqpError, "Failed to publish to storage ctrl/"},
      {"relay with a VM agent record: no queue takes it", Mode::Relay, true, AgentPool::Storage, true, false, {},
       DispatcherError::Kind::AmqpError, "Failed to publish to storage ctrl/"},
      {"call: no queue takes it", Mode::Call, false, AgentPool::Storage, true, false, std::chrono::seconds(10),
       DispatcherError::Kind::AmqpError, "Failed to publish to storage ctrl/"},
      {"relay: pool not registered", Mode::Relay, false, AgentPool::Ndmp, false, false, {},
       DispatcherError::Kind::AmqpError, "Failed to get ndmp channel"},
      {"relay with a VM agent record: pool not registered", Mode::Relay, true, AgentPool::Ndmp, false, false, {},
       DispatcherError::Kind::AmqpError, "Failed to get ndmp channel"},
      {"relay: the store fails", Mode::Relay, false, AgentPool::Storage, false, true, {},
       DispatcherError::Kind::DatabaseError, "SQLite connection not initialized"},
      {"call: the agent never answers", Mode::Call, false, AgentPool::Storage, false, false,
       std::chrono::milliseconds(50), DispatcherError::Kind::WaitTimeout, "callback wait timeout"},
      {"call with a VM agent record: the agent never answers", Mode::Call, true, AgentPool::Storage, false, false,
       std::chrono::milliseconds(50), DispatcherError::Kind::WaitTimeout, "callback wait timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rpc_id = nivaro_test::unique_name("fail");
    // Stays empty when the command succeeds, so the ASSERT_TRUE below catches a failure that did
    // not happen.
    std::optional<DispatcherError> error;
    with_frame(
        [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
          // A fresh key has no queue bound to it, so the broker has nowhere to deliver the
          // command.
          auto cmd = command(rpc_id, c.pool, c.unrouted ? nivaro_test::unique_name("nobody") : std::string());
          if (c.mode == Mode::Relay) {
            auto out = co_await ctx.relay(records(rpc_id, c.with_vi), std::move(cmd));
            if (!out) error = out.error();
          } else {
            auto out = co_await ctx.call(records(rpc_id, c.with_vi), std::move(cmd), c.timeout);
            if (!out) error = out.error();
          }
        },
        {.stores = c.store_fails ? &unopened : nullptr});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_NE(error->to_string().find(c.text), std::string::npos) << error->to_string();
    EXPECT_EQ(job_rows(rpc_id), 0);
    EXPECT_EQ(vi_rows(rpc_id), 0);
    EXPECT_FALSE(waiters_->contains(rpc_id));
  }
}

// A publish whose confirm never comes may still have reached its agent: decided under the reply
// lock, a job its reply area already removed makes the relay a success; a job still there goes
// with the error.
TEST_F(AgentCall, ARelayWithoutItsConfirmIsDecidedByItsJob) {
  auto login = nivaro_test::broker_login(kVhost);
  ASSERT_TRUE(login) << login.error();
  // Sits between the client and the broker and holds back the publisher confirms; the commands
  // themselves still get through to the agent.
  auto withholder = nivaro_test::ConfirmWithholder::start(login->port);
  ASSERT_TRUE(withholder) << withholder.error();
  // Pools are registered through a static call, outside the fixture, so a name of its own keeps
  // this one from meeting the pool used by the other tests.
  const std::string pool = nivaro_test::unique_name("frame_withheld");
  auto added = nivaro_test::run(nivaro_rabbitmq::RabbitPools::add_pool(pool, (*withholder)->through(*login), 1));
  ASSERT_TRUE(added) << added.error();
  // The reply area's part: under the request's lock, the reply completes the request and removes its records.
  agent_->respond([](const nivaro_test::AgentMessage& m) { return m.rpc_id().starts_with("answered"); },
                  [&](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                    nivaro_test::run([&]() -> asio::awaitable<void> {
                      // Takes the same lock, by rpc_id, under which the relay decides. It is held
                      // until both records are gone, so the relay sees them either both present or
                      // both removed.
                      auto entry = stores_->rpc_locks().entry(m.rpc_id(), co_await asio::this_coro::executor);
                      auto held = co_await entry.acquire();
                      (void)co_await stores_->vi().remove(m.rpc_id());
                      (void)co_await stores_->jobs().remove(m.rpc_id());
                    });
                    return std::nullopt;
                  });
  // The prefix decides the case: the responder above reacts only to ids that start with
  // "answered", so the "silent" command reaches the agent but keeps its records.
  const struct {
    const char* name;
    const char* prefix;
    bool relayed;
  } kCases[] = {{"the reply completed it", "answered", true}, {"no reply came", "silent", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rpc_id = nivaro_test::unique_name(c.prefix);
    std::optional<ndd::frame::MethodResult> out;
    with_frame(
        [&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
          // The confirm never comes, so the relay waits until the request's bound, shortened here
          // to 1500 ms from the usual ten seconds, and only then looks at the job.
          out.emplace(co_await ctx.relay(Pending{job(rpc_id), vi(rpc_id)}, command(rpc_id)));
        },
        {.storage_pool = pool, .bound = std::chrono::milliseconds(1500)});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->has_value(), c.relayed) << (*out ? "relayed" : out->error().to_string());
    if (!*out) EXPECT_NE(out->error().to_string().find("broker's confirm"), std::string::npos) << out->error().to_string();
    // Zero rows in both cases, for opposite reasons: the responder removed them in the first, the
    // failing relay in the second.
    EXPECT_EQ(job_rows(rpc_id), 0);
    EXPECT_EQ(vi_rows(rpc_id), 0);
  }
  // At least one confirm for each case, which shows that both outcomes came about without a
  // confirm.
  EXPECT_GE((*withholder)->withheld(), 2u);
}

// A handler cancelled while it waits (its request ended): the frame's clean-up runs anyway.
TEST_F(AgentCall, ACancelledCallLeavesNoRecord) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string rpc_id = nivaro_test::unique_name("cancel");
  // Tells the intended ending from a call that returned by itself, which would also leave no
  // records.
  bool cancelled = false;
  with_frame([&](ndd::frame::RouteContext& ctx) -> asio::awaitable<void> {
    // Ends once the agent holds the command: the call is then waiting for its reply.
    auto agent_has_it = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Looks every 5 ms. The agent is new for this test, so the first message it holds is this
      // command.
      while (agent_->messages().empty()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto out =
        co_await (ctx.call(Pending{job(rpc_id), vi(rpc_id)}, command(rpc_id), std::chrono::hours(1)) || agent_has_it());
    // Index 1 is the right-hand side, agent_has_it; index 0 would mean that the call itself had
    // finished.
    cancelled = out.index() == 1;
  });
  EXPECT_TRUE(cancelled);
  // The handler's coroutine was cancelled, so the removal cannot depend on its normal path;
  // with_frame has joined the task group by now, and the rows must be gone.
  EXPECT_EQ(job_rows(rpc_id), 0);
  EXPECT_EQ(vi_rows(rpc_id), 0);
  EXPECT_FALSE(waiters_->contains(rpc_id));
}

}  // namespace
