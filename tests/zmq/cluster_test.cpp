// The cluster peer link against a cluster management service played by the test over TCP: what
// each query and command sends, how each reply is judged, and how exchanges end that get no
// answer.
#include <chrono>
#include <regex>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "error/cluster.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/testing.hpp"
#include "peer.hpp"
#include "support/run.hpp"
#include "zmq/cluster.hpp"
#include "zmq/commands.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ndd::config::Config;
using ndd::error::DispatcherError;
using nivaro_test::run;
using nlohmann::json;
using zmq_test::Answer;
using zmq_test::Peer;

// Points a Config at loopback with the peer's port; fields not set here keep their defaults. The
// timeout is in milliseconds and is passed on unchecked, so a test can shorten it to 300 to end a
// silent exchange soon, or pass -1 to reach the check for negative values.
Config config_for(int port, std::int32_t receive_timeout_ms = 5000) {
  Config c;
  c.cluster_management_ip = "127.0.0.1";
  c.cluster_management_port = static_cast<std::uint16_t>(port);
  c.zmq_receive_timeout = receive_timeout_ms;
  return c;
}

// A peer that answers every request with `body`.
Peer answering(std::string body) {
  // The text moves into the closure because the handler runs long after this function has
  // returned. The Peer is built directly in the caller's variable, so it need not be movable.
  return Peer([body = std::move(body)](const zmq_test::Received&) { return Answer::text(body); });
}

// Folds both arms of a result into one string, so a table row can hold a success or a failure in
// the same column. A success is "ok " and the compact JSON; a failure is the kind's name, a space
// and the error's text, so a right text under a wrong kind still fails the comparison.
std::string outcome(const ndd::Result<json, DispatcherError>& r) {
  return r ? "ok " + r->dump() : std::string(r.error().kind_name()) + " " + r.error().to_string();
}

// A status query fails as soon as an error text is present, even an empty one, and error is
// reported before errorMessage. A missing or null response is a failure as well, while an empty
// list is a success with no nodes. Commands judge the last two points differently, see
// ClusterCommands.
TEST(ClusterStatus, NodeStatusQueryAndItsReplies) {
  struct Case {
    const char* name;
    const char* reply;
    const char* expected;  // "ok <nodes as JSON>" or "<kind> <display>"
  };
  // The first row mixes both forms a node may take, an object with named keys and an array by
  // position. The empty error row ends right after "ZMQ error: " because the text put there is
  // empty, although the reply also carries a usable list.
  const Case cases[] = {
      {"two nodes", R"({"response":[{"id":1,"nodename":"n1","enabled":true,"state":"ONLINE"},[2,"n2",false,"OFF"]]})",
       R"(ok [[1,"n1",true,"ONLINE"],[2,"n2",false,"OFF"]])"},
      {"empty list", R"({"response":[],"error":null,"errorMessage":null})", "ok []"},
      {"empty error text", R"({"error":"","response":[]})", "AmqpError AMQP error: ZMQ error: "},
      {"error wins over errorMessage", R"({"error":"e1","errorMessage":"m1","response":[]})",
       "AmqpError AMQP error: ZMQ error: e1"},
      {"errorMessage alone", R"({"errorMessage":"m1","response":[]})", "AmqpError AMQP error: ZMQ error: m1"},
      {"null response", R"({"response":null})", "AmqpError AMQP error: ZMQ response is empty"},
      {"no response", R"({})", "AmqpError AMQP error: ZMQ response is empty"},
      {"bad element", R"({"response":[{"id":1}]})", "SerializationError Serialization error: missing field `nodename`"},
      {"error true", R"({"error":true})",
       "SerializationError Serialization error: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row keeps its record to this row's request, which the count of one below
    // relies on.
    Peer peer = answering(c.reply);
    auto r = run([&]() -> asio::awaitable<ndd::Result<std::vector<ndd::zmq::NodeStatus>, DispatcherError>> {
      co_return co_await ndd::zmq::query_node_status(config_for(peer.port()), "req-7");
    });
    std::string got;
    if (r) {
      json nodes = json::array();
      // Four values in braces become a JSON array here; nlohmann makes an object only when each
      // element is itself a pair that starts with a string. Node 1 therefore comes out as
      // [1,"n1",true,"ONLINE"].
      for (const auto& n : *r) nodes.push_back({n.id, n.nodename, n.enabled, n.state});
      got = "ok " + nodes.dump();
    } else {
      got = std::string(r.error().kind_name()) + " " + r.error().to_string();
    }
    EXPECT_EQ(got, c.expected);
    auto sent = peer.received();
    // Stops the test before sent[0] is read from an empty list, and shows that one query makes one
    // request.
    ASSERT_EQ(sent.size(), 1u);
    // The frame is compared as text, so key order and spacing count. Queries spell the key
    // request_id, whereas commands spell it requestId.
    EXPECT_EQ(sent[0].frames, zmq_test::Frames{R"({"call":"node","cmd":"status","request_id":"req-7"})"});
  }
}

// The node list query hands back whatever the response holds, be it an object, a string, a number
// or a list, where the status query insists on a list of nodes. The samples are already in compact
// form, so dumping the result gives the same characters again.
TEST(ClusterStatus, NodeListIsPassedOnUnread) {
  for (const char* response : {R"({"a":[1]})", R"("text")", "12", "[]"}) {
    SCOPED_TRACE(response);
    // Doubled braces are fmt's way to write a single one: with 12 the reply is {"response":12}.
    Peer peer = answering(fmt::format(R"({{"response":{}}})", response));
    auto r = run([&]() -> asio::awaitable<ndd::Result<json, DispatcherError>> {
      co_return co_await ndd::zmq::query_node_list(config_for(peer.port()), "req-8");
    });
    EXPECT_EQ(outcome(r), std::string("ok ") + response);
    EXPECT_EQ(peer.received().at(0).frames.at(0), R"({"call":"node","cmd":"list","request_id":"req-8"})");
  }
}

// The pool's service is the one named "zpool_" plus the pool name, matched whole and with case, so
// tank finds neither zpool_tank2 nor ZPOOL_tank. The first match decides even when it is disabled
// and down, which is why the row with two entries gives 3 and not 5. No match and a null run node
// are both successes without a value.
TEST(ClusterStatus, NodeOfPool) {
  struct Case {
    const char* name;
    const char* services;  // the response list
    const char* pool;
    std::optional<std::int32_t> node;
  };
  const Case cases[] = {
      {"listed with a run node", R"([{"name":"zpool_tank","enabled":true,"state":"up","run_node":4}])", "tank", 4},
      {"only near names", R"([["zpool_tank2",true,"up",1],["ZPOOL_tank",true,"up",2]])", "tank", std::nullopt},
      {"null run node", R"([{"name":"zpool_tank","enabled":true,"state":"up","run_node":null}])", "tank", std::nullopt},
      {"first of two", R"([["zpool_tank",false,"down",3],["zpool_tank",true,"up",5]])", "tank", 3},
      {"empty pool name", R"([["zpool_",true,"up",9]])", "", 9},
      {"not listed", "[]", "tank", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = answering(fmt::format(R"({{"response":{}}})", c.services));
    auto r = run([&]() -> asio::awaitable<ndd::Result<std::optional<std::int32_t>, DispatcherError>> {
      co_return co_await ndd::zmq::node_of_pool(config_for(peer.port()), c.pool);
    });
    // Two layers are checked in turn: first that the exchange succeeded, then the optional inside
    // it, where nullopt must equal nullopt.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.node);
    // A fresh version-4 UUID as request id.
    auto sent = json::parse(peer.received().at(0).frames.at(0));
    EXPECT_EQ(sent.at("call"), "service");
    EXPECT_EQ(sent.at("cmd"), "status");
    // This lookup takes no request id from its caller, so only the shape can be tested. The fixed
    // 4 is the version digit and [89ab] the variant; regex_match covers the whole string, so extra
    // characters fail as well.
    EXPECT_TRUE(std::regex_match(sent.at("request_id").get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
}

// Runs the same exchange against a peer with a reply socket, which in ZeroMQ expects an empty
// delimiter frame ahead of the body and sends its answer back along the same envelope. The
// recorded frames hold the JSON body alone.
TEST(ClusterStatus, AgainstAReplySocket) {
  Peer answering_rep([](const zmq_test::Received&) { return Answer::text(R"({"response":[[3,"n3",true,"ONLINE"]]})"); },
                     Peer::Socket::Rep);
  Peer silent_rep([](const zmq_test::Received&) { return Answer::silent(); }, Peer::Socket::Rep);
  auto nodes = run([&]() -> asio::awaitable<ndd::Result<std::vector<ndd::zmq::NodeStatus>, DispatcherError>> {
    co_return co_await ndd::zmq::query_node_status(config_for(answering_rep.port()), "rep-1");
  });
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  EXPECT_EQ(*nodes, (std::vector<ndd::zmq::NodeStatus>{{3, "n3", true, "ONLINE"}}));
  EXPECT_EQ(answering_rep.received().at(0).frames,
            zmq_test::Frames{R"({"call":"node","cmd":"status","request_id":"rep-1"})"});

  // The braces fill call, cmd, request id, id, node id and service name in that order. The 300 ms
  // limit keeps the wait for the silent peer short.
  auto late = run([&]() -> asio::awaitable<ndd::Result<json, DispatcherError>> {
    co_return co_await ndd::zmq::send_cluster_command(config_for(silent_rep.port(), 300),
                                                      {"node", "enable", "rq", 1, std::nullopt, std::nullopt});
  });
  // The text says "request failed" and not "connect failed", since the peer was reached and only
  // its answer is lacking.
  EXPECT_EQ(outcome(late), "AmqpError AMQP error: ZMQ request failed: deadline has elapsed");
}

// The error text tells at which stage an exchange ended: a peer that connects but stays silent
// gives "request failed", while a refused port or a listener without a handshake gives "connect
// failed". A negative timeout is reported as a configuration error instead.
TEST(ClusterStatus, ExchangesThatGetNoAnswerEndWithTheTransportErrors) {
  Peer silent([](const zmq_test::Received&) { return Answer::silent(); });
  zmq_test::MuteListener mute;
  // Kept in a variable because the same number goes into the row's config and into its expected
  // text.
  const int refused = zmq_test::closed_port();
  struct Case {
    const char* name;
    Config config;
    std::string expected;
  };
  // The refused port gets a 20 s limit on purpose: together with the 5 s bound below, the row
  // passes only if the refusal itself ends the exchange and not the timeout.
  const Case cases[] = {
      {"silent peer", config_for(silent.port(), 300), "AMQP error: ZMQ request failed: deadline has elapsed"},
      {"refused port", config_for(refused, 20000),
       fmt::format("AMQP error: ZMQ connect failed: cannot connect to tcp://127.0.0.1:{}: connection refused or "
                   "host unreachable",
                   refused)},
      {"no handshake", config_for(mute.port(), 300), "AMQP error: ZMQ connect failed: deadline has elapsed"},
      {"negative timeout", config_for(silent.port(), -1), "Config error: ZMQ_RECEIVE_TIMEOUT must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = run([&]() -> asio::awaitable<ndd::Result<std::optional<std::int32_t>, DispatcherError>> {
      co_return co_await ndd::zmq::node_of_pool(c.config, "tank");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "within the exchange's bound, never the default 59 s";
  }
}

// Two queries run one after the other and two at once, and each must arrive under its own
// identity, made of "dispatcher_" and a number.
TEST(ClusterStatus, EveryExchangeHasItsOwnIdentityAndConnection) {
  Peer peer = answering(R"({"response":[]})");
  run([&]() -> asio::awaitable<void> {
    // Lives in the coroutine's frame, so it stays valid for all four queries across the
    // suspensions. Their results are dropped, since only what the peer recorded matters here.
    const Config c = config_for(peer.port());
    (void)co_await ndd::zmq::query_node_status(c, "a");
    (void)co_await ndd::zmq::query_service_status(c, "b");
    (void)co_await (ndd::zmq::query_node_status(c, "c") && ndd::zmq::query_node_status(c, "d"));
  });
  auto got = peer.received();
  // Must hold before numbers[0] and numbers[1] are read further down.
  ASSERT_EQ(got.size(), 4u);
  std::set<std::string> identities;
  std::vector<unsigned long> numbers;
  for (const auto& r : got) {
    identities.insert(r.identity);
    ASSERT_TRUE(r.identity.starts_with("dispatcher_")) << r.identity;
    // "dispatcher_" is 11 characters long, so dispatcher_7 yields 7. The assertion above makes
    // sure that the prefix is there to be cut off.
    numbers.push_back(std::stoul(r.identity.substr(11)));
  }
  EXPECT_EQ(identities.size(), 4u);
  // Only the first two can be compared, as they were awaited in sequence; the pair joined by &&
  // may arrive in either order. The difference is tested and not the value, because other tests in
  // the same process may have run exchanges before.
  EXPECT_EQ(numbers[1], numbers[0] + 1) << "one counter for queries of every kind";
}

// The service's event loop runs on several threads: exchanges started at once from any of them
// each get their answer on connections of their own.
TEST(ClusterStatus, ExchangesAtOnceOnAMultiThreadedLoop) {
  // Echoes the request id as the node name, so an answer that reaches the wrong exchange shows.
  // Dumping it as JSON puts the quotes back: q7 gives [[1,"q7",true,"ONLINE"]]. The 20 ms delay
  // makes the exchanges overlap.
  Peer peer([](const zmq_test::Received& r) {
    auto request = json::parse(r.frames.at(0));
    return Answer::reply({fmt::format(R"({{"response":[[1,{},true,"ONLINE"]]}})", json(request.at("request_id")).dump())},
                         20ms);
  });
  constexpr int kExchanges = 40;
  asio::io_context io;
  std::atomic<int> answered{0};
  std::vector<std::string> wrong;
  std::mutex mu;
  const Config config = config_for(peer.port());
  for (int i = 0; i < kExchanges; ++i) {
    // The lambda itself is passed, not the awaitable it returns, so asio keeps the closure and its
    // own copy of i alive while the coroutine runs. Nothing starts yet: the work waits until a
    // thread calls io.run().
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto nodes = co_await ndd::zmq::query_node_status(config, fmt::format("q{}", i));
          // Taken only after the co_await. A coroutine may resume on another thread, and a
          // std::mutex has to be unlocked by the thread that locked it, so the lock must not span
          // a suspension.
          std::lock_guard lk(mu);
          if (!nodes) wrong.push_back(nodes.error().to_string());
          else if (nodes->size() != 1 || nodes->at(0).nodename != fmt::format("q{}", i)) wrong.push_back("mixed up");
          else ++answered;
        },
        [&](std::exception_ptr e) {
          // An exception from the coroutine arrives here as a value and would otherwise go
          // unnoticed except for a lower answered count.
          if (e) {
            std::lock_guard lk(mu);
            wrong.push_back("exception");
          }
        });
  }
  std::vector<std::thread> threads;
  // run() returns once no work is left, so the joins below wait for all exchanges, and the results
  // can then be read without the lock.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
  EXPECT_EQ(answered.load(), kExchanges);
  std::set<std::string> identities;
  for (const auto& r : peer.received()) identities.insert(r.identity);
  EXPECT_EQ(identities.size(), static_cast<std::size_t>(kExchanges));
}

// Fixes the text and the order of the lines that one service query logs: address, request size,
// reply size, number of services.
TEST(ClusterStatus, LogLinesOfAQuery) {
  using nivaro_observability::Level;
  Peer peer = answering(R"({"response":[]})");
  // Has to exist before the query runs, and at Debug level.
  nivaro_observability::testing::ScopedCapture capture(Level::Debug);
  auto r = run([&]() -> asio::awaitable<ndd::Result<std::vector<ndd::zmq::ServiceStatus>, DispatcherError>> {
    co_return co_await ndd::zmq::query_service_status(config_for(peer.port()), "req-9");
  });
  ASSERT_TRUE(r);
  std::vector<std::string> lines;
  // Other parts may log during the query too, so lines from other targets are left out before the
  // exact comparison.
  for (const auto& e : capture.events())
    if (e.target == ndd::zmq::kLogTarget) lines.push_back(e.message);
  const std::string payload = R"({"call":"service","cmd":"status","request_id":"req-9"})";
  // The reply {"response":[]} has 15 characters, hence reply_len=15; the payload length is
  // computed from the expected request instead.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("ZMQ: service status addr={}", peer.endpoint()),
                       fmt::format("ZMQ: payload_len={}", payload.size()),
                       "ZMQ: reply_len=15",
                       "ZMQ: services=0",
                   }));
}

// Commands are judged apart from queries: a missing or null response is a success that yields {},
// and either error text, even an empty one, gives a Cluster error made of error, "; " and
// errorMessage, with an absent one left blank. So {"error":"busy"} reads "Error: busy; " after the
// kind's name.
TEST(ClusterCommands, SentAndJudged) {
  using ndd::zmq::ClusterAction;
  struct Case {
    const char* name;
    ClusterAction action;
    const char* reply;
    const char* sent;
    const char* expected;
  };
  const Case cases[] = {
      {"node enable, response returned", ClusterAction::NodeEnable, R"({"response":{"ok":true}})",
       R"({"call":"node","cmd":"enable","requestId":"rq","id":4})", R"(ok {"ok":true})"},
      {"no response gives {}", ClusterAction::ServiceStart, R"({"error":null})",
       R"({"call":"service","cmd":"start","requestId":"rq","nodeId":4,"serviceName":"svc"})", "ok {}"},
      {"null response gives {}", ClusterAction::ServiceStop, R"({"response":null})",
       R"({"call":"service","cmd":"stop","requestId":"rq","serviceName":"svc"})", "ok {}"},
      {"array returned", ClusterAction::ServiceEnable, R"({"response":[1,2]})",
       R"({"call":"service","cmd":"enable","requestId":"rq","serviceName":"svc"})", "ok [1,2]"},
      {"error without errorMessage", ClusterAction::NodeDisable, R"({"error":"busy"})",
       R"({"call":"node","cmd":"disable","requestId":"rq","id":4})", "Cluster Error: busy; "},
      {"empty error", ClusterAction::ServiceDisable, R"({"error":"","errorMessage":"m"})",
       R"({"call":"service","cmd":"disable","requestId":"rq","serviceName":"svc"})", "Cluster Error: ; m"},
      {"errorMessage alone fails too", ClusterAction::ServiceStop, R"({"errorMessage":"no such service","response":{}})",
       R"({"call":"service","cmd":"stop","requestId":"rq","serviceName":"svc"})", "Cluster Error: ; no such service"},
      {"unreadable reply", ClusterAction::NodeEnable, R"({"error":1})",
       R"({"call":"node","cmd":"enable","requestId":"rq","id":4})",
       "SerializationError Serialization error: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = answering(c.reply);
    nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Debug);
    // All rows pass the same node id and service name; the sent column shows which of them an
    // action uses. Node actions write id, starting a service writes nodeId and serviceName, and
    // the other service actions write the name alone.
    auto r = run([&]() -> asio::awaitable<ndd::Result<json, DispatcherError>> {
      co_return co_await ndd::zmq::run_cluster_action(config_for(peer.port()), c.action, "rq", "4", "svc");
    });
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_EQ(peer.received().at(0).frames, zmq_test::Frames{c.sent});
    // Leaves out the unreadable reply, which fails as a SerializationError.
    if (!r && r.error().kind() == DispatcherError::Kind::Cluster) {
      EXPECT_EQ(r.error().to_jsonrpc_response(std::nullopt).code, -713);
      // The log line shows the whole failure text.
      EXPECT_EQ(capture.with_message("ZMQ: response_error=" + r.error().to_string()).size(), 1u);
    }
  }
}

// 4294967296 is 2 to the power of 32. Cut down to 32 bits it would turn into node 0, so the text
// has to be refused and not narrowed.
TEST(ClusterCommands, ABadNodeIdSendsNothing) {
  // This peer would answer with a success, so a command sent by mistake could not pass for the
  // expected failure.
  Peer peer = answering(R"({"response":{}})");
  auto r = run([&]() -> asio::awaitable<ndd::Result<json, DispatcherError>> {
    co_return co_await ndd::zmq::run_cluster_action(config_for(peer.port()), ndd::zmq::ClusterAction::NodeEnable,
                                                    "rq", "4294967296", "");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Bad node_ID param value");
  // Gives a stray request 200 ms to arrive; looking at once could miss one still on its way.
  EXPECT_TRUE(peer.wait_for(1, 200ms).empty());
}

}  // namespace
