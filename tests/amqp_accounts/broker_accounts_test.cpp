// The broker users made through the management API of the local broker: the password the API was
// given is the one the broker takes on Edge_vhost, and no other.
#include <cctype>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "amqp/broker_accounts.hpp"
#include "amqp/keys.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/local_broker_accounts.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using ndd::amqp::BrokerAccounts;
using ndd::amqp::ManagementApi;
using nivaro_test::run;

// Holds both ways into the same broker: the management API that makes the users, and the AMQP
// address on which their passwords are then tried.
struct Api {
  ManagementApi api;
  std::string amqp_host;
  std::uint16_t amqp_port = 0;
};

// Gives nothing as soon as one of the five variables is missing. The check comes first because the
// dereferences below rely on each of them being set.
std::optional<Api> local_api() {
  Api out;
  for (const char* var : {"AMQP_MGMT_API_URL", "AMQP_MGMT_API_USER", "AMQP_MGMT_API_PASS", "AMQP_HOST", "AMQP_PORT"})
    if (!nivaro_test::env(var)) return std::nullopt;
  out.api = ManagementApi{.url = *nivaro_test::env("AMQP_MGMT_API_URL"),
                          .user = *nivaro_test::env("AMQP_MGMT_API_USER"),
                          .password = *nivaro_test::env("AMQP_MGMT_API_PASS")};
  out.amqp_host = *nivaro_test::env("AMQP_HOST");
  // The variable must hold a decimal port number: std::stoi throws on text that doesn't start with
  // one, instead of giving nothing as a missing variable does.
  out.amqp_port = static_cast<std::uint16_t>(std::stoi(*nivaro_test::env("AMQP_PORT")));
  return out;
}

// The pool is a function-local static, so it is made on the first call and shared by the accounts
// objects of all the tests in this process.
std::shared_ptr<BrokerAccounts> accounts(ManagementApi api) {
  static const auto pool = ndd::core::runtime::make_blocking_pool(2);
  return ndd::amqp::make_management_api_accounts(std::move(api), pool);
}

// Blocks until the creation has ended. The virtual host is fixed to the edge one because logs_in
// tries the password there too.
ndd::Result<void, std::string> create(BrokerAccounts& a, const std::string& user, const std::string& password) {
  return run(a.create_user(user, password, std::string(ndd::amqp::kEdgeVhost)));
}

// Whether the broker lets `user` in on Edge_vhost with `password`.
bool logs_in(const Api& local, const std::string& user, const std::string& password) {
  // A new connection manager is used for each try, not a registered pool, so a connection opened
  // earlier with an old password can't answer for the new one. A failed connect of whatever cause
  // gives false, so a false is worth most next to a true from the same broker.
  nivaro_rabbitmq::RabbitConnectionManager m;
  m.host = local.amqp_host;
  m.port = local.amqp_port;
  m.vhost = std::string(ndd::amqp::kEdgeVhost);
  m.user = user;
  m.password = password;
  // `m` is captured by reference. That holds because run hands back the coroutine's result, so the
  // coroutine has ended before `m` goes out of scope.
  return run([&]() -> asio::awaitable<bool> { co_return (co_await m.connect()).has_value(); });
}

class BrokerAccountsTest : public ::testing::Test {
 protected:
  // A missing environment fails the test and doesn't skip it. GTEST_FAIL also returns from SetUp,
  // and gtest doesn't run a test body after a fatal failure there, so the bodies may use `local`
  // unchecked.
  void SetUp() override {
    auto found = local_api();
    if (!found) GTEST_FAIL() << "AMQP_MGMT_API_URL/_USER/_PASS are not set; run the suite via scripts/test";
    local = std::move(*found);
  }
  Api local;
};

// Follows one user through creation, a second creation with another password, and removal, asking
// both the API and a real login after the changes.
TEST_F(BrokerAccountsTest, AUserLogsInWithItsLatestPasswordUntilItIsRemoved) {
  auto api = accounts(local.api);
  const std::string user = nivaro_test::unique_name("edge_user");
  const std::string first(64, 'a'), second(64, 'b');
  // The value_or default is the opposite of the expected answer, here and in the later has_user
  // checks, so a query that fails can't pass for the right answer.
  EXPECT_EQ(run(api->has_user(user)).value_or(true), false);
  ASSERT_TRUE(create(*api, user, first).has_value());
  EXPECT_TRUE(logs_in(local, user, first));
  EXPECT_EQ(run(api->has_user(user)).value_or(false), true);

  // Made again (a retried creation), the user keeps only the new password.
  ASSERT_TRUE(create(*api, user, second).has_value());
  // The old password is tried before the new one. The success that follows shows that the broker
  // was reachable and that this refusal was about the password.
  EXPECT_FALSE(logs_in(local, user, first));
  EXPECT_TRUE(logs_in(local, user, second));

  ASSERT_TRUE(run(api->remove_user(user)).has_value());
  EXPECT_FALSE(logs_in(local, user, second));
  EXPECT_EQ(run(api->has_user(user)).value_or(true), false);
  // A user already gone is no failure.
  EXPECT_TRUE(run(api->remove_user(user)).has_value());
}

// What an edge's user may do on Edge_vhost: declare its own queue, and nothing of another edge's;
// no binding at all (the dispatcher binds an edge's queue, under the edge's own id).
TEST_F(BrokerAccountsTest, AnEdgesUserReachesItsOwnQueueOnly) {
  // The helper answers with an empty string on success, otherwise with the reason. The bind cases
  // below name this exchange.
  ASSERT_EQ(nivaro_test::agent_exchange_ready("Edge_vhost", "ctrl", 1), "");
  auto api = accounts(local.api);
  const std::string self = nivaro_test::unique_name("edge_self"), other = nivaro_test::unique_name("edge_other");
  const std::string password(64, 'c');
  // Each user gets a pool registered under its own name, so a case's `user` is at once the login
  // and the key that get_channel looks up.
  for (const auto& user : {self, other}) {
    ASSERT_TRUE(create(*api, user, password).has_value());
    nivaro_rabbitmq::RabbitConnectionManager m;
    m.host = local.amqp_host;
    m.port = local.amqp_port;
    m.vhost = std::string(ndd::amqp::kEdgeVhost);
    m.user = user;
    m.password = password;
    ASSERT_TRUE(run(nivaro_rabbitmq::RabbitPools::add_pool(user, m, 1)).has_value());
  }
  namespace rmq = nivaro_rabbitmq;
  using Step = std::function<asio::awaitable<rmq::Result<void>>(rmq::Channel&)>;
  // The inner lambda is a coroutine that reads `queue` from its closure, so the Step must outlive
  // the call. It does, being stored in `cases`. The declaration's own result is dropped to fit the
  // common Result<void>.
  const auto declare = [](std::string queue) -> Step {
    return [queue](rmq::Channel& ch) -> asio::awaitable<rmq::Result<void>> {
      auto made = co_await ch.queue_declare({.queue = queue, .durable = true});
      if (!made) co_return std::unexpected(made.error());
      co_return rmq::Result<void>{};
    };
  };
  // Not a coroutine itself: it passes on the awaitable of queue_bind, whose result already has the
  // Step's type.
  const auto bind = [](std::string queue, std::string exchange, std::string key) -> Step {
    return [=](rmq::Channel& ch) { return ch.queue_bind(queue, exchange, key); };
  };
  const auto remove = [](std::string queue) -> Step {
    return [queue](rmq::Channel& ch) -> asio::awaitable<rmq::Result<void>> {
      auto gone = co_await ch.queue_delete({.queue = queue});
      if (!gone) co_return std::unexpected(gone.error());
      co_return rmq::Result<void>{};
    };
  };
  // The order of the cases matters. The two permitted declarations come first, so both queues
  // exist by the time later cases try to bind or delete them.
  const struct Case {
    const char* name;
    // A reference to `self` or `other`, which live until the end of the test.
    const std::string& user;
    Step step;
    // False demands a refusal for lack of rights; a failure of another kind doesn't satisfy the
    // case.
    bool allowed;
  } cases[] = {
      {"its own queue", self, declare(self), true},
      {"the other's own queue", other, declare(other), true},
      {"its queue bound to ctrl", self, bind(self, "ctrl", self), false},
      {"its queue bound to ctrl under the other's id", self, bind(self, "ctrl", other), false},
      {"a queue of another name", self, declare(self + "_x"), false},
      {"the other's queue bound to ctrl", self, bind(other, "ctrl", self), false},
      {"the other's queue deleted", self, remove(other), false},
      {"its queue bound to the bootstrap exchange", self, bind(self, "bootstrap", self), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = run([&]() -> asio::awaitable<rmq::Result<void>> {
      // A channel is taken per case because the broker closes a channel on which it refuses an
      // operation, so the next case couldn't go on with it.
      auto ch = co_await rmq::RabbitPools::get_channel(c.user);
      if (!ch) co_return std::unexpected(ch.error());
      auto out = co_await c.step(*ch);
      // After a refusal the channel is already closed, hence the check before closing it.
      if (ch->is_open()) (void)co_await ch->close();
      co_return out;
    });
    if (c.allowed) {
      EXPECT_TRUE(done.has_value()) << done.error().to_string();
    } else {
      // Must be fatal: the next line reads error(), which may not be called on a result that holds
      // a value.
      ASSERT_FALSE(done.has_value());
      EXPECT_NE(done.error().to_string().find("ACCESS_REFUSED"), std::string::npos) << done.error().to_string();
    }
  }
  for (const auto& user : {self, other}) {
    (void)run([&]() -> asio::awaitable<void> {
      // The queues are durable and would outlast the test. They go before the users, since
      // deleting them needs the user's own login.
      if (auto ch = co_await rmq::RabbitPools::get_channel(user)) (void)co_await ch->queue_delete({.queue = user});
    });
    EXPECT_TRUE(run(api->remove_user(user)).has_value());
  }
}

// The read rights today's edge users have: their own queue, written as the broker takes a name
// exactly (every character that is no letter or digit escaped).
std::string own_queue_only(const std::string& user) {
  // Builds an anchored pattern: for the user edge_a1 the underscore is escaped and the rest
  // copied, which gives ^edge\_a1$.
  std::string out = "^";
  for (char c : user) {
    // The cast is needed because std::isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  // Without the end anchor the pattern for edge_1 would also match the queue edge_12.
  return out + "$";
}

// A user made when edges still read ctrl (and bound their queues themselves) gets today's rights;
// an edge without a user of its own gets none made for it.
TEST_F(BrokerAccountsTest, ARenewalGivesOlderUsersTodaysRights) {
  auto api = accounts(local.api);
  // `shared` is a name for which no user is made, so the renewal gets one user to change and one
  // to pass over.
  const std::string older = nivaro_test::unique_name("edge_older"), shared = nivaro_test::unique_name("edge_shared");
  ASSERT_TRUE(create(*api, older, std::string(64, 'd')).has_value());
  ASSERT_TRUE(nivaro_test::give_older_edge_rights(older));
  // Makes sure the rights really differ beforehand; otherwise the comparison after the renewal
  // could pass without anything having been renewed.
  ASSERT_NE(nivaro_test::edge_read_rights(older), own_queue_only(older));

  // Two names go in and the count is 1: the name without a user isn't counted.
  EXPECT_EQ(run(ndd::amqp::renew_edge_rights(*api, {older, shared}, std::string(ndd::amqp::kEdgeVhost))), 1u);
  EXPECT_EQ(nivaro_test::edge_read_rights(older), own_queue_only(older));
  EXPECT_EQ(run(api->has_user(shared)).value_or(true), false);
  EXPECT_TRUE(run(api->remove_user(older)).has_value());
}

TEST_F(BrokerAccountsTest, WrongApiCredentialsGiveTheBrokersRefusal) {
  ManagementApi wrong = local.api;
  // Changed in a copy, so `local` keeps the valid credentials and address for the login check
  // below.
  wrong.password = "not-the-admin-password-7f3e";
  auto api = accounts(wrong);
  const std::string user = nivaro_test::unique_name("edge_user");
  const std::string password = "edge-secret-91c2";
  auto made = create(*api, user, password);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("PUT /api/users/" + user + ": HTTP status 401"), std::string::npos) << made.error();
  // Neither the API's password nor the new user's may turn up in the error text.
  for (const std::string& secret : {wrong.password, password}) EXPECT_EQ(made.error().find(secret), std::string::npos);
  EXPECT_FALSE(logs_in(local, user, password));
  auto removed = run(api->remove_user(user));
  ASSERT_FALSE(removed.has_value());
  EXPECT_NE(removed.error().find("DELETE /api/users/" + user + ": HTTP status 401"), std::string::npos)
      << removed.error();
  // A refused query is an error, not the answer "no such user", so callers can tell the two apart.
  auto asked = run(api->has_user(user));
  ASSERT_FALSE(asked.has_value());
  EXPECT_NE(asked.error().find("GET /api/users/" + user + ": HTTP status 401"), std::string::npos) << asked.error();
}

// Uses no fixture, as it needs neither the environment nor a running broker.
TEST(BrokerAccounts, CredentialsGoOnlyOverHttpsOrToLoopback) {
  // None of these is dialled: the refusal comes before any connection.
  for (const char* url : {"http://192.0.2.7:15672", "http://broker.example", "http://admin:pw@10.1.2.3:15672/"}) {
    SCOPED_TRACE(url);
    auto api = accounts(ManagementApi{.url = url, .user = "admin", .password = "admin-secret"});
    auto made = run(api->create_user("edge", "edge-secret", "Edge_vhost"));
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().find("broker management credentials are sent only over https or to a loopback address"),
              std::string::npos)
        << made.error();
    // Both passwords above contain the word "secret", so one search covers the two of them.
    EXPECT_EQ(made.error().find("secret"), std::string::npos) << made.error();
    // The third URL carries a login of its own, which must not be echoed with the URL either.
    EXPECT_EQ(made.error().find(":pw@"), std::string::npos) << made.error();
    EXPECT_FALSE(run(api->remove_user("edge")).has_value());
  }
}

}  // namespace
