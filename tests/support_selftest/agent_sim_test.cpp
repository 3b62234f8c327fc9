// The agent simulator on the real broker: a client publishes JSON-RPC commands as the dispatcher
// does, the simulator answers from its table, the client reads the replies.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using nivaro_test::AgentMessage;
using nivaro_test::AgentReply;
using nivaro_test::AgentSim;
using nlohmann::json;

// Plays both ends of an agent queue on a real broker. Client publishes commands to the queue an
// AgentSim consumes and gathers the answers from a reply queue; the tests then hold those answers
// against the simulator's own record of what it received. The fixture gives each test new queue
// names, while the client's connection pool is keyed by virtual host and shared by the whole
// process. The simulator has to be running before Client::exchange publishes, because it declares
// the command queue and a message for a queue that does not exist is dropped.
constexpr const char* kVhost = "storage_vhost";

// GoogleTest's ASSERT macros expand to a plain return, which a coroutine may not contain, so this
// one records the failure and leaves with co_return. It leaves only the coroutine it stands in:
// the code after the surrounding run() still executes. The condition is evaluated once, so it may
// hold a co_await.
#define CO_REQUIRE(cond_)                  \
  if (!(cond_)) {                          \
    ADD_FAILURE() << "required: " #cond_; \
    co_return;                             \
  }

// One command as the dispatcher sends it to an agent.
struct Command {
  // Sent as the correlation id in every case, and a second time as the rpc_id header when `header`
  // is set.
  std::string rpc_id;
  std::string body;
  bool header = true;  // the rpc_id header (the VM agents' commands carry none)
  std::optional<std::string> reply_to;  // unset: the client's reply queue
};

// The dispatcher's side: a pool, a reply queue of its own and a consumer on it.
class Client {
 public:
  // One pool for every test of the process: the registry keeps pools and their connections.
  explicit Client(const rmq::RabbitConnectionManager& login) : key_("sim_client " + login.vhost) {
    nivaro_test::run([&]() -> asio::awaitable<void> {
      auto added = co_await rmq::RabbitPools::add_pool(key_, login, 2);
      // The key is the same for each Client of a virtual host, so from the second test on the pool
      // is already there; that error is accepted, and a different one fails the test.
      if (!added) EXPECT_TRUE(added.error().starts_with("Pool with key")) << added.error();
    });
  }

  // Declares `reply_queue`, publishes the commands to `queue`, and collects what arrives on the
  // reply queue until `expected` replies came and then `quiet` passed without another.
  std::vector<rmq::Delivery> exchange(const std::string& queue, const std::string& reply_queue,
                                      const std::vector<Command>& commands, std::size_t expected,
                                      std::chrono::milliseconds quiet = 300ms) {
    // Lives outside the coroutine: when a CO_REQUIRE below ends it early, the caller gets an empty
    // list and its own size check fails as well.
    std::vector<rmq::Delivery> got;
    nivaro_test::run([&]() -> asio::awaitable<void> {
      auto ch = co_await rmq::RabbitPools::get_channel(key_);
      CO_REQUIRE(ch);
      rmq::QueueDeclareArgs q;
      q.queue = reply_queue;
      // Outlives this consumer (a late answer may come between two calls), not the test run.
      q.arguments["x-expires"] = 60000;
      // Declared before the first command goes out, so an answer has a queue to land in. Declaring
      // it again with the same arguments is harmless, while other arguments would make the broker
      // refuse.
      CO_REQUIRE(co_await ch->queue_declare(q));
      auto cch = co_await rmq::RabbitPools::get_consumer_channel(key_);
      CO_REQUIRE(cch);
      rmq::ConsumeArgs c;
      c.queue = reply_queue;
      // Without acknowledgements a delivery is settled as soon as the broker sends it, so a later
      // exchange on the same queue does not see it again.
      c.no_ack = true;
      auto rx = co_await rmq::create_consumer(*cch, c);
      CO_REQUIRE(rx);
      for (const auto& cmd : commands) {
        rmq::Properties p;
        p.content_type = "application/json";
        p.delivery_mode = 2;
        p.correlation_id = cmd.rpc_id;
        p.reply_to = cmd.reply_to.value_or(reply_queue);
        if (cmd.header) p.headers = rmq::FieldTable{{"rpc_id", cmd.rpc_id}};
        CO_REQUIRE(co_await ch->publish("", queue, p, cmd.body));
      }
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        // The timer is new in each round, so the limit holds per reply and not for the whole
        // exchange. With `expected` 3, the first three rounds wait up to 5 s each and the fourth
        // only `quiet`; a surplus fourth reply is collected too and starts another quiet round.
        asio::steady_timer t(ex, got.size() < expected ? 5000ms : quiet);
        auto r = co_await (rx->next() || t.async_wait(asio::use_awaitable));
        // The || operator ends with whichever side finishes first and cancels the other. Index 1
        // means the timer won; an empty result from the consumer ends the loop as well.
        if (r.index() == 1 || !std::get<0>(r)) break;
        got.push_back(std::move(*std::get<0>(r)));
      }
      co_await cch->close();
    });
    return got;
  }

  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// The params member is present even when the caller gives none: command("id-pd", "pd-list") yields
// {"id":"id-pd","jsonrpc":"2.0","method":"pd-list","params":{}}, with the keys in the sorted order
// of nlohmann's default object.
std::string command(const std::string& id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

class AgentSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto login = nivaro_test::broker_login(kVhost);
    // A fatal failure in SetUp keeps the test body from running, which is why the bodies use
    // client_ without checking it.
    if (!login) GTEST_FAIL() << login.error();
    login_ = *login;
    client_.emplace(login_);
    queue_ = nivaro_test::unique_name("sim_agent");
    reply_queue_ = nivaro_test::unique_name("sim_reply");
  }

  // Reports a failed start without ending the test and returns nullptr, so each caller has to
  // assert on the pointer before using it.
  std::unique_ptr<AgentSim> start(nivaro_test::AgentSimOptions o) {
    auto sim = AgentSim::start(std::move(o));
    EXPECT_TRUE(sim) << sim.error();
    return sim ? std::move(*sim) : nullptr;
  }
  nivaro_test::AgentSimOptions options() const {
    nivaro_test::AgentSimOptions o;
    o.login = login_;
    o.queue = queue_;
    // The simulator creates the queue itself; with false it expects to find one.
    o.declare = true;
    return o;
  }

  rmq::RabbitConnectionManager login_;
  // Optional because the client needs the login, which is known only once SetUp has run.
  std::optional<Client> client_;
  std::string queue_, reply_queue_;
};

// What the client reads of a reply: correlation id, rpc_id header, body.
struct Seen {
  std::string correlation_id;
  std::string rpc_id_header;
  json body;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the maps when a
// comparison fails.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.correlation_id << ", " << s.rpc_id_header << ", " << s.body.dump() << "}";
}

// Keyed by correlation id, so the order of arrival does not matter; of two replies with the same
// id only the later stays. The properties that all replies share are checked here, and the rest is
// left to the caller.
std::map<std::string, Seen> by_correlation(const std::vector<rmq::Delivery>& replies) {
  std::map<std::string, Seen> out;
  for (const auto& d : replies) {
    Seen s;
    s.correlation_id = d.properties.correlation_id.value_or("");
    if (d.properties.headers && d.properties.headers->contains("rpc_id")) {
      // A reply without the header keeps an empty string here, which is what the expected entry of
      // "id-echo" holds.
      s.rpc_id_header = *d.properties.headers->at("rpc_id").as_string();
    }
    // With exceptions switched off, a body that does not parse becomes a discarded value instead
    // of throwing.
    s.body = json::parse(d.body, nullptr, false);
    EXPECT_EQ(d.properties.content_type, "application/json");
    EXPECT_EQ(d.properties.delivery_mode, 2);
    EXPECT_FALSE(d.properties.reply_to);
    out[s.correlation_id] = s;
  }
  return out;
}

TEST_F(AgentSimTest, AnswersFromItsTableAndRecordsEveryMessage) {
  auto sim = start(options());
  ASSERT_TRUE(sim);
  // "id-down" is matched by its params and not by its method, pd-info. "id-echo" has no
  // /params/node, so the lookup falls back to 0 and that rule passes it by. A responder that
  // returns nullopt sends nothing, and "id-unknown" fits none of the rules.
  sim->on_method("pd-list", AgentReply::result({{"code", 1}, {"data", json::array({"sda", "sdb"})}}))
      .on([](const AgentMessage& m) { return m.json.value(json::json_pointer("/params/node"), 0) == 2; },
          AgentReply::error(-32000, "node 2 is down", {{"node", 2}}))
      .respond([](const AgentMessage& m) { return m.method() == "echo"; },
               [](const AgentMessage& m) -> std::optional<AgentReply> {
                 return AgentReply::result({{"params", m.json["params"]}, {"rpc_id", m.rpc_id()}});
               })
      .respond([](const AgentMessage& m) { return m.method() == "silent"; },
               [](const AgentMessage&) -> std::optional<AgentReply> { return std::nullopt; });

  const std::vector<Command> commands = {
      {"id-pd", command("id-pd", "pd-list")},
      {"id-down", command("id-down", "pd-info", {{"node", 2}})},
      // Without the header the rpc_id is the correlation id, and no header goes back.
      {"id-echo", command("id-echo", "echo", {{"x", 1}}), false},
      {"id-silent", command("id-silent", "silent")},
      {"id-unknown", command("id-unknown", "vm-nothing")},
  };
  // Three of the five commands are answered. The quiet time after the third reply gives a wrong
  // answer to "id-silent" or "id-unknown" the chance to show up.
  const auto replies = by_correlation(client_->exchange(queue_, reply_queue_, commands, 3));

  const std::map<std::string, Seen> expected = {
      {"id-pd", {"id-pd", "id-pd", json::parse(R"({"jsonrpc":"2.0","id":"id-pd","result":{"code":1,"data":["sda","sdb"]}})")}},
      {"id-down",
       {"id-down", "id-down",
        json::parse(R"({"jsonrpc":"2.0","id":"id-down",
                        "error":{"code":-32000,"message":"node 2 is down","data":{"node":2}}})")}},
      {"id-echo",
       {"id-echo", "", json::parse(R"({"jsonrpc":"2.0","id":"id-echo","result":{"params":{"x":1},"rpc_id":"id-echo"}})")}},
  };
  // The maps are compared whole, so a surplus reply fails the test just as a missing one does.
  EXPECT_EQ(replies, expected);

  const auto seen = sim->wait_for(commands.size());
  ASSERT_EQ(seen.size(), commands.size());
  // Compared index by index: the commands went through one channel into one queue, which keeps
  // their order.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(commands[i].rpc_id);
    EXPECT_EQ(seen[i].body, commands[i].body);
    EXPECT_EQ(seen[i].json, json::parse(commands[i].body));
    EXPECT_EQ(seen[i].rpc_id(), commands[i].rpc_id);
    EXPECT_EQ(seen[i].header("rpc_id").has_value(), commands[i].header);
    EXPECT_EQ(seen[i].properties.reply_to, reply_queue_);
    // The default exchange routes by queue name, so the routing key is the queue itself.
    EXPECT_EQ(seen[i].routing_key, queue_);
    // Indexes 0 to 2 were answered; the silent and the unknown command are recorded all the same,
    // marked unanswered.
    EXPECT_EQ(seen[i].answered, i < 3);
  }
}

TEST_F(AgentSimTest, UnmatchedMessagesGetTheConfiguredErrorAndBrokenBodiesAreKept) {
  auto o = options();
  o.unmatched = AgentReply::error(-32601, "Method not found");
  auto sim = start(o);
  ASSERT_TRUE(sim);
  const auto replies =
      by_correlation(client_->exchange(queue_, reply_queue_, {{"id-1", command("id-1", "vm-nothing")},
                                                              {"id-2", "not json at all"}},
                                       2));
  ASSERT_EQ(replies.size(), 2u);
  // The error was built without data, and the reply then has no data member at all, not a null
  // one.
  EXPECT_EQ(replies.at("id-1").body,
            (json{{"jsonrpc", "2.0"}, {"id", "id-1"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  // A body that is not JSON-RPC has no id to copy.
  EXPECT_EQ(replies.at("id-2").body["id"], nullptr);
  const auto seen = sim->wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].json, nullptr);
  EXPECT_EQ(seen[1].method(), "");
  // Settling waits for its own marker, which the configured error does not answer (it has no
  // reply_to: answering it would fail the test) and which is not recorded.
  const auto settled = sim->settle();
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled->size(), 2u);
}

TEST_F(AgentSimTest, ConfiguredReplyTargetAndALateAnswer) {
  auto o = options();
  // Replies to a fixed queue through the default exchange, whatever reply_to says.
  const auto fixed = nivaro_test::unique_name("sim_fixed");
  // An empty exchange name is a setting of its own here: it selects the default exchange, where
  // the routing key below names the queue.
  o.reply_exchange = "";
  o.reply_routing_key = fixed;
  auto sim = start(o);
  ASSERT_TRUE(sim);
  sim->on_method("now", AgentReply::result("now"));
  // "later" is recorded unanswered; the test answers it afterwards.
  const auto first = client_->exchange(queue_, fixed, {{"id-now", command("id-now", "now"), true, "nowhere"},
                                                       {"id-later", command("id-later", "later"), true, "nowhere"}},
                                       1);
  // Both commands carry the reply_to "nowhere", so a reply in the fixed queue shows that the
  // configured target took precedence.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].properties.correlation_id, "id-now");
  const auto seen = sim->wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_FALSE(seen[1].answered);

  // The recorded message is enough to answer from: its correlation id goes back with the reply. A
  // raw reply is sent as it stands, with no JSON-RPC envelope around it.
  ASSERT_TRUE(sim->answer(seen[1], AgentReply::raw(R"({"late":true})")));
  // Publishes nothing and only collects; the answer may already be waiting in the queue.
  const auto late = client_->exchange(queue_, fixed, {}, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].body, R"({"late":true})");
  EXPECT_EQ(late[0].properties.correlation_id, "id-later");
}

TEST_F(AgentSimTest, StartFailuresSayWhyAndStopRemovesTheDeclaredQueue) {
  auto o = options();
  o.declare = false;  // the queue does not exist
  auto missing = AgentSim::start(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("consuming " + queue_ + " failed: ")) << missing.error();

  o.declare = true;
  // The queue can be declared this time, so the start gets as far as the binding, which the broker
  // refuses for an unknown exchange.
  o.bindings = {{nivaro_test::unique_name("no_such_exchange"), "rk"}};
  auto unbound = AgentSim::start(o);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().starts_with("binding " + queue_ + " to no_such_exchange")) << unbound.error();

  {
    nivaro_test::ScopedEnv env;
    env.unset("AMQP_MGMT2STORAGE_PASS");
    auto login = nivaro_test::broker_login(kVhost);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "AMQP_MGMT2STORAGE_PASS is not set; run the suite via scripts/test");
  }
  EXPECT_EQ(nivaro_test::broker_login("nowhere_vhost").error(), "no login is known for virtual host nowhere_vhost");

  auto sim = start(options());
  ASSERT_TRUE(sim);
  sim->stop();
  // The second stop checks that stopping a stopped simulator does no harm.
  sim->stop();
  EXPECT_FALSE(sim->answer(AgentMessage{}, AgentReply::result(1)));
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto ch = co_await rmq::RabbitPools::get_channel(client_->key());
    CO_REQUIRE(ch);
    rmq::QueueDeclareArgs q;
    q.queue = queue_;
    // A passive declare only asks whether the queue exists. An ordinary one would create it and
    // prove nothing.
    q.passive = true;
    auto gone = co_await ch->queue_declare(q);
    CO_REQUIRE(!gone);
    EXPECT_TRUE(gone.error().message.starts_with("404 NOT_FOUND")) << gone.error().message;
  });
}

}  // namespace
