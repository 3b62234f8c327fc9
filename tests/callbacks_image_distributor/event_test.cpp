// Image distributor events: what each body becomes for the running import, that only the
// distributor's broker user is heard, and that the channel hands events on in the order sent.
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/declare.hpp"
#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "amqp/topology.hpp"
#include "background/image_import/events.hpp"
#include "callbacks/image_distributor/area.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace image_distr_event_test {
namespace {

using nlohmann::json;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace ii = ndd::background::image_import;
namespace distr = ndd::callbacks::image_distributor;
using namespace std::chrono_literals;

// The log target by which the tests pick out this area's lines. It must equal the target the
// handler logs under: otherwise the cases that expect a line fail, and those that expect none
// would pass without proving anything.
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::image_distributor";

// Reads bodies straight through the parser, with no broker or sender involved. An error wins over
// a result beside it, and a jsonrpc key alone does not make a reply: with a state and neither
// result nor error the body is still a progress event.
TEST(ImageDistributorEvents, EachBodyBecomesWhatTheImportReads) {
  const struct {
    const char* name;
    // Numbers are brought into range, not refused. An error code of 4294967297 is 2^32 + 1 and
    // keeps 1, its low 32 bits. Progress 250 becomes 100 and -5 becomes 0. A fraction counts as no
    // number: 42.5 gives no progress, and a code of 1.5 gives 0. An epoch of 2^64 - 1 does not fit
    // the signed type and gives 0, while -4 is kept.
    json body;
    // None means that the body says nothing to the import. That differs from an empty
    // StatusSnapshot: `jobs` of 5 or [] yields an empty list, but a result without `jobs` yields
    // none. Within a list a job without rpc_id is left out, and so is a pool whose progress is
    // text.
    std::optional<ii::ImportEvent> event;
  } cases[] = {
      {"an error beside a result is an error", json::parse(R"({"jsonrpc":"2.0","id":"a","result":{},"error":{"code":-32603,"message":"busy"}})"),
       ii::DistributorRpcError{-32603, "busy"}},
      {"a code keeps its low 32 bits", json::parse(R"({"jsonrpc":"2.0","error":{"code":4294967297}})"),
       ii::DistributorRpcError{1, ""}},
      {"a fractional code is none", json::parse(R"({"jsonrpc":"2.0","error":{"code":1.5,"message":7}})"),
       ii::DistributorRpcError{0, ""}},
      {"a status list", json::parse(R"({"jsonrpc":"2.0","result":{"data":{"jobs":[
           {"rpc_id":"r1","job_epoch":12,"progress_pct":250,"pools_progress_pct":{"a":50,"b":"x","c":-3},
            "download":{"bytes_done":10,"bytes_total":20}},
           {"job_epoch":4},
           {"rpc_id":"r2","progress_pct":42.5,"pools_progress_pct":[1]}]}}})"),
       ii::StatusSnapshot{{ii::DistributorJobStatus{"r1", 12, 100, ii::PoolsProgress{{"a", 50}, {"c", 0}}, 10, 20},
                           ii::DistributorJobStatus{"r2", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}}},
      {"jobs that are no list: an empty one", json::parse(R"({"jsonrpc":"2.0","result":{"data":{"jobs":5}}})"),
       ii::StatusSnapshot{}},
      {"an empty list", json::parse(R"({"jsonrpc":"2.0","result":{"data":{"jobs":[]}}})"), ii::StatusSnapshot{}},
      {"a result without jobs says nothing", json::parse(R"({"jsonrpc":"2.0","result":{"data":{}}})"), std::nullopt},
      {"a progress event", json::parse(R"({"state":"done","rpc_id":"r1","pool":"tank","job_epoch":-4,
           "reason":"r","error":"e","progress_pct":-5,"pools_progress_pct":{"tank":100}})"),
       ii::StateEvent{"r1", "done", "tank", "r", "e", -4, ii::PoolsProgress{{"tank", 100}}, 0}},
      {"ready with the digest it computed", json::parse(R"({"state":"ready","rpc_id":"r1","job_epoch":9,"sha256":"AB12"})"),
       ii::StateEvent{"r1", "ready", std::nullopt, std::nullopt, std::nullopt, 9, std::nullopt, std::nullopt, "AB12"}},
      {"jsonrpc alone is a progress event", json::parse(R"({"jsonrpc":"2.0","state":"ready","rpc_id":""})"),
       ii::StateEvent{"", "ready", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}},
      {"an epoch above the signed range is none",
       json::parse(R"({"state":"x","rpc_id":"r","job_epoch":18446744073709551615,"pool":3})"),
       ii::StateEvent{"r", "x", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected events are filled by position, so the comparison also depends on the order of
    // the fields. Two neighbours of one type, such as reason and error, could change places in the
    // struct and still compile here.
    EXPECT_EQ(distr::read_image_distr_event(c.body), c.event);
  }
}

// Every delivery, heard or not, and what it logs at the area's target.
TEST(ImageDistributorEvents, WhoIsHeardAndWhatIsDropped) {
  // The three kinds of body the cases share: a progress event, a status list and an error reply.
  // The last two answer a request some instance sent, which is why they are treated differently on
  // the shared queue.
  const std::string state = json{{"state", "ready"}, {"rpc_id", "r"}}.dump();
  const std::string status = json{{"jsonrpc", "2.0"}, {"id", "s"}, {"result", {{"data", {{"jobs", json::array()}}}}}}.dump();
  const std::string rpc_error = json{{"jsonrpc", "2.0"}, {"id", "s"}, {"error", {{"code", -32601}}}}.dump();
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> user;
    bool heard;
    // Compared only when a line is expected; the cases with an empty `line` carry Trace as a
    // filler.
    Level level;
    std::string line;  // "" for no line above trace
    // True for an instance that has a queue of its own and is reading the shared one. Status lists
    // and errors found there belong to another instance and are left alone, while progress events
    // are still passed on.
    bool replies_elsewhere = false;
  } cases[] = {
      {"the distributor's own user", state, "imgdistr", true, Level::Trace, ""},
      {"no user_id: taken as it comes", state, std::nullopt, true, Level::Trace, ""},
      {"a status list on a queue of this instance's", status, "imgdistr", true, Level::Trace, ""},
      {"an error on a queue of this instance's", rpc_error, "imgdistr", true, Level::Trace, ""},
      {"a progress event on the shared queue of an instance with its own", state, "imgdistr", true, Level::Trace, "",
       true},
      {"a status list on that shared queue answers another instance", status, "imgdistr", false, Level::Debug,
       "IMAGE_DISTR_EVENT: a reply on the shared queue, left to the instance that asked", true},
      {"so does an error", rpc_error, "imgdistr", false, Level::Debug,
       "IMAGE_DISTR_EVENT: a reply on the shared queue, left to the instance that asked", true},
      {"another broker user", state, "mgmt_dispatcher", false, Level::Warn,
       "IMAGE_DISTR_EVENT: event from user mgmt_dispatcher dropped: not the image distributor"},
      {"not JSON", "{\"state\":", "imgdistr", false, Level::Warn, "IMAGE_DISTR_EVENT: non-JSON body: "},
      {"no state", json{{"rpc_id", "r"}}.dump(), "imgdistr", false, Level::Debug,
       "IMAGE_DISTR_EVENT: unrecognized message shape"},
      {"no rpc_id", json{{"state", "ready"}, {"rpc_id", 5}}.dump(), "imgdistr", false, Level::Warn,
       "IMAGE_DISTR_EVENT: event without rpc_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ii::ImportEvent> heard;
    const distr::DistributorEventContext ctx{.publisher_user = "imgdistr",
                                             .forward = [&](ii::ImportEvent e) { heard.push_back(std::move(e)); },
                                             .replies_elsewhere = c.replies_elsewhere};
    ndd::amqp::MessageContext message;
    message.body.assign(c.body.begin(), c.body.end());
    message.user_id = c.user;
    // Must be in place before the handler runs, or the lines it logs would not be captured.
    ScopedCapture capture(Level::Debug);
    distr::handle_image_distr_event(ctx, message);
    EXPECT_EQ(heard.size(), c.heard ? 1u : 0u);
    std::vector<nivaro_observability::testing::CapturedEvent> lines;
    for (auto& e : capture.events())
      if (e.target == kTarget && e.level >= Level::Debug) lines.push_back(std::move(e));
    // A message that is heard must also be quiet, so any line of this area at debug level or above
    // is a failure here.
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Fatal, because the two checks below read the first element.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.level);
      // Only the beginning is compared, so a case can stop before the part that varies, as the one
      // for a body that is not JSON does.
      EXPECT_EQ(lines[0].message.substr(0, c.line.size()), c.line);
    }
  }
}

// Two messages that went through the broker with their publishers' user_id: the distributor's
// user on its own virtual host is heard, another host's user is not.
TEST(ImageDistributorEventsThroughTheBroker, OnlyTheDistributorsUserIsHeard) {
  const char* distributor = std::getenv("AMQP_MGMT2IMGDISTR_USER");
  // Checked before use: building a std::string from a null pointer is undefined.
  ASSERT_NE(distributor, nullptr) << "run the suite via scripts/test";
  const struct {
    const char* vhost;
    const char* user_var;
    bool heard;
  } publishers[] = {{"imgdistr_vhost", "AMQP_MGMT2IMGDISTR_USER", true}, {"vi_vhost", "AMQP_MGMT2VI_USER", false}};
  const std::string body = json{{"state", "ready"}, {"rpc_id", "r-broker"}, {"job_epoch", 3}}.dump();
  for (const auto& p : publishers) {
    SCOPED_TRACE(p.vhost);
    // The helper returns an empty text on success and the error otherwise, hence the comparison
    // with "".
    ASSERT_EQ(nivaro_test::agent_exchange_ready(p.vhost, "image_distr_events_test"), "");
    auto login = nivaro_test::broker_login(p.vhost);
    ASSERT_TRUE(login) << login.error();
    // A queue with a fresh name, declared by the simulation itself, so that messages from other
    // runs on the same broker cannot turn up in it.
    auto sim = nivaro_test::AgentSim::start(
        {.login = *login, .queue = nivaro_test::unique_name("image_distr_ev"), .declare = true});
    ASSERT_TRUE(sim) << sim.error();
    nivaro_rabbitmq::Properties own;
    // RabbitMQ refuses a message whose user_id is not the user of the publishing connection. The
    // name therefore has to be that of the account used for this virtual host, and what arrives is
    // vouched for by the broker.
    own.user_id = std::string(std::getenv(p.user_var));
    // The empty exchange is AMQP's default one, which routes by queue name. With confirm set, the
    // broker has taken the message before the queue is read.
    auto sent = nivaro_test::run(
        nivaro_rabbitmq::RabbitPools::publish(p.vhost, "", (*sim)->queue(), own, body, {.confirm = true}));
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto got = (*sim)->settle();
    ASSERT_TRUE(got) << got.error();
    // Both publishers' messages arrive, so where nothing is heard later it was the handler that
    // dropped the message, not the broker.
    ASSERT_EQ(got->size(), 1u);
    const auto message = ndd::amqp::MessageContext::from_delivery(got->front().properties, {}, got->front().body);
    std::vector<ii::ImportEvent> heard;
    // The expected publisher is the distributor's account in both rounds, so the message from the
    // other virtual host fails on its user alone.
    const distr::DistributorEventContext ctx{.publisher_user = distributor,
                                             .forward = [&](ii::ImportEvent e) { heard.push_back(std::move(e)); }};
    distr::handle_image_distr_event(ctx, message);
    ASSERT_EQ(heard.size(), p.heard ? 1u : 0u);
    if (p.heard) EXPECT_EQ(std::get<ii::StateEvent>(heard[0]).job_epoch, 3);
  }
}

// Two instances' distributor event queues declared as start-up declares them: an event sent to
// the queue instance A's commands name reaches A's consumer and is heard there, and B's queue
// stays empty.
TEST(ImageDistributorEventsThroughTheBroker, AnEventForOneInstanceReachesThatInstanceOnly) {
  const char* distributor = std::getenv("AMQP_MGMT2IMGDISTR_USER");
  ASSERT_NE(distributor, nullptr) << "run the suite via scripts/test";
  ASSERT_EQ(nivaro_test::agent_exchange_ready("imgdistr_vhost", "image_distr_events_test"), "");
  ndd::config::Config a, b;
  // Unique names keep the queues of this run apart from those of other runs on the same broker, as
  // the queue name is built from the instance name.
  a.dispatcher_instance = nivaro_test::unique_name("ida");
  b.dispatcher_instance = nivaro_test::unique_name("idb");
  for (const auto* cfg : {&a, &b}) {
    auto topology = ndd::amqp::build_amqp_topology(*cfg, {}, {});
    ASSERT_TRUE(topology) << topology.error();
    ndd::amqp::AmqpTopology distributor_host;
    // The topology built from the configuration is cut down to the distributor's host, so the test
    // declares nothing on the others.
    distributor_host.hosts.push_back(*topology->host("imgdistr_vhost"));
    auto declared = nivaro_test::run(ndd::amqp::declare_topology(distributor_host));
    ASSERT_TRUE(declared) << declared.error().to_string();
  }
  const auto queue_a = ndd::amqp::reply_queue(a, ndd::amqp::ReplyPool::Imgdistr);
  const auto queue_b = ndd::amqp::reply_queue(b, ndd::amqp::ReplyPool::Imgdistr);
  // Pins the name the commands give the distributor. For an instance "x" it is "event.x", and the
  // event below is published to exactly that queue.
  ASSERT_EQ(queue_a, "event." + a.dispatcher_instance);

  nivaro_rabbitmq::Properties own;
  own.user_id = std::string(distributor);
  const std::string body = json{{"state", "ready"}, {"rpc_id", "r-a"}, {"job_epoch", 5}}.dump();
  auto sent = nivaro_test::run(
      nivaro_rabbitmq::RabbitPools::publish("imgdistr_vhost", "", queue_a, own, body, {.confirm = true}));
  ASSERT_TRUE(sent) << sent.error().to_string();

  // Keyed by the queue an event was read from, not by anything in its body, so an event on the
  // wrong queue is seen as such.
  std::map<std::string, std::vector<ii::ImportEvent>> heard;
  for (const auto& queue : {queue_a, queue_b}) {
    auto login = nivaro_test::broker_login("imgdistr_vhost");
    ASSERT_TRUE(login) << login.error();
    // No declare here, unlike the test above: the consumer must find the queue that the topology
    // declared.
    auto sim = nivaro_test::AgentSim::start({.login = *login, .queue = queue});
    ASSERT_TRUE(sim) << sim.error();
    auto got = (*sim)->settle();
    ASSERT_TRUE(got) << got.error();
    const distr::DistributorEventContext ctx{
        .publisher_user = distributor, .forward = [&](ii::ImportEvent e) { heard[queue].push_back(std::move(e)); }};
    for (const auto& m : *got)
      distr::handle_image_distr_event(ctx, ndd::amqp::MessageContext::from_delivery(m.properties, {}, m.body));
  }
  // The queues go before the final checks, so a failure there leaves none behind. Cleaning up is
  // best effort: without a channel the coroutine just ends. As run waits for it, the references it
  // captures stay valid.
  for (const auto& queue : {queue_a, queue_b}) {
    nivaro_test::run([&]() -> boost::asio::awaitable<void> {
      auto ch = co_await nivaro_rabbitmq::RabbitPools::get_channel("imgdistr_vhost");
      if (!ch) co_return;
      (void)co_await ch->queue_delete({.queue = queue});
      (void)co_await ch->close();
    });
  }
  ASSERT_EQ(heard[queue_a].size(), 1u);
  EXPECT_EQ(std::get<ii::StateEvent>(heard[queue_a][0]).rpc_id, "r-a");
  // Looking up a queue that forwarded nothing creates an empty entry in the map, so no earlier
  // check for the key is needed.
  EXPECT_TRUE(heard[queue_b].empty());
}

// The job relies on queue order ("done" before its "ready" would be a wrong result): events come
// out as they went in, whoever sent them; a receive that finds none waits no longer than asked;
// a closed channel takes and gives nothing.
TEST(ImportEventChannel, InOrderBoundedAndClosable) {
  ii::ImportEventChannel channel;
  // All three are sent before anything is received, so the channel has to store them. The
  // ReceiverFailed in the middle stands for a second kind of sender sharing the one order.
  channel.send(ii::StateEvent{.rpc_id = "r", .state = "ready"});
  channel.send(ii::ReceiverFailed{"r", "tank", "x"});
  channel.send(ii::StateEvent{.rpc_id = "r", .state = "done", .pool = "tank"});
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // The deadline has passed by the time the channel looks at it, yet the event comes out: a
  // deadline limits the waiting for an empty channel, not the taking of what is already there.
  auto first = nivaro_test::run(channel.receive(now()));
  auto second = nivaro_test::run(channel.receive(now()));
  auto third = nivaro_test::run(channel.receive(now()));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(std::get<ii::StateEvent>(*first).state, "ready");
  EXPECT_EQ(std::get<ii::ReceiverFailed>(*second).pool, "tank");
  EXPECT_EQ(std::get<ii::StateEvent>(*third).state, "done");

  const auto start = now();
  // Nothing is left, so this waits until the deadline. The lower bound shows that it does not give
  // up early; the upper one is wide so that a slow machine does not fail it.
  EXPECT_FALSE(nivaro_test::run(channel.receive(start + 200ms)));
  EXPECT_GE(now() - start, 200ms);
  EXPECT_LT(now() - start, 5s);

  // One event goes in before the close and one after, and neither comes out. Closing therefore
  // also discards what was still waiting, and a receiver must not count on draining the channel
  // afterwards.
  channel.send(ii::StatusSnapshot{});
  channel.close();
  channel.send(ii::StatusSnapshot{});
  EXPECT_FALSE(nivaro_test::run(channel.receive(now() + 1s)));
}

}  // namespace
}  // namespace image_distr_event_test
