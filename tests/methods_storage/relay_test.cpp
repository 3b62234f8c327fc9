// pools-list, pools-get, filesystems-get and filesystems-set from the router to the client's
// answer: the command the storage agent gets (body, exchange, routing key, properties), its reply
// through the storage reply area, the client's reply, the journal row and the pending records;
// the refusals of each method; and a command the agent never answers.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "support/grants.hpp"
#include "callbacks/storage/area.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/storage/filesystems_get.hpp"
#include "methods/storage/pools_list.hpp"
#include "params/record.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;
using nivaro_test::Routed;

constexpr const char* kMgmt = "mgmt_vhost";
// The agent's queue, the ctrl exchange and the reply queue live on this virtual host, and
// services().amqp.storage points the dispatcher to it.
constexpr const char* kStorage = "storage_vhost";
// The nodes whose storage agent the test plays; 97 is listed by the cluster manager but has none.
constexpr std::int32_t kNode = 83;
// Being on the cluster manager's list lets this node pass the node check, although node_list marks
// it as not enabled. No queue is bound to its routing key, so publishing to it fails.
constexpr std::int32_t kSilentNode = 97;
// Lies within the accepted range of 1 to 99, so it passes the decoder and is refused by the node
// check alone.
constexpr std::int32_t kUnlistedNode = 55;

// Both pointers are set once in prepare() and own nothing; the stand keeps the objects through
// keep().
nivaro_test::AgentSim* storage_agent = nullptr;  // the storage agent of kNode
nivaro_test::AgentSim* reply_queue = nullptr;    // the dispatcher's storage reply queue
// The peer reads this at each request, so a test can swap the answer, and has to put it back
// because the peer serves the whole suite.
std::string cluster_answer;                      // what the cluster manager answers

// Builds a cluster manager answer. Each node is given the state OFFLINE, and the relays to kNode
// still go through, so the methods depend on a node being listed and not on its state.
std::string node_list(std::initializer_list<std::int32_t> ids) {
  json nodes = json::array();
  for (auto id : ids) nodes.push_back({{"id", id}, {"nodename", "n"}, {"enabled", id != kSilentNode}, {"state", "OFFLINE"}});
  return json{{"response", nodes}}.dump();
}

using nivaro_test::global_grants;
using nivaro_test::vdc_grants;

// Plays everything around the router: a cluster manager on ZMQ, the agent of kNode and the queue
// for its replies on the broker, and a client queue. A test registers the agent's answer, routes a
// request, inspects the command with commands(), then moves the reply on with pass_reply(), after
// which the client's reply and the journal can be read. Broker, services and rows are shared by
// the suite, so messages are told apart by rpc_id.
class StorageMethods : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "stor_methods",
              .handler = &ndd::callbacks::storage::handle_storage_reply,
              .vhosts = {kMgmt, kStorage}},
             &prepare);
  }

  // The cluster manager, the config and the storage agent's side of the broker; the rows the
  // methods read.
  static std::string prepare() {
    // Filled before the peer starts, so that it has a valid list from its first request on.
    cluster_answer = node_list({1, kNode, kSilentNode});
    const auto& cluster = keep(std::make_unique<zmq_test::Peer>(
        [](const zmq_test::Received&) { return zmq_test::Answer::text(cluster_answer); }));
    // A unique prefix keeps this run's reply queue apart from others on the same broker. The
    // dispatcher derives its reply address from the same prefix.
    const std::string prefix = nivaro_test::unique_name("stor") + "_";
    auto& config = services().config;
    config.amqp_queue_prefix = prefix;
    config.cluster_management_ip = "127.0.0.1";
    config.cluster_management_port = static_cast<std::uint16_t>(cluster.port());
    config.zmq_receive_timeout = 5000;
    // Switches filesystems-set on; with 0 it is refused before anything else is read.
    services().cluster_options.filesystem_options = 1;
    services().amqp.storage = kStorage;
    // The exchange has to exist before the agent can bind its queue to it. prepare() reports a
    // failure as text, and an empty string means success.
    if (auto declared = declare_exchange(kStorage, "ctrl"); !declared.empty()) return declared;
    auto storage_login = nivaro_test::broker_login(kStorage);
    if (!storage_login) return storage_login.error();
    // The one binding is for kNode, so a command for another node has nowhere to go on this
    // exchange.
    auto agent = nivaro_test::AgentSim::start({.login = *storage_login,
                                               .queue = nivaro_test::unique_name("stor_agent"),
                                               .declare = true,
                                               .bindings = {{"ctrl", fmt::format("storage-queue-{}", kNode)}}});
    if (!agent) return agent.error();
    storage_agent = &keep(std::move(*agent));
    // This simulator answers nothing. It collects what the agent sends to the reply address, so
    // that a test decides when the reply reaches the storage area.
    auto replies = nivaro_test::AgentSim::start({.login = *storage_login, .queue = prefix + "reply_queue", .declare = true});
    if (!replies) return replies.error();
    reply_queue = &keep(std::move(*replies));
    // The literals 83 and 97 must match kNode and kSilentNode. Dataset 501 is a disk of a machine
    // in vDC 5, and 502 belongs to no machine. The others each lack one thing: 503 a name, 504 a
    // node for its pool, 505 an agent on its pool's node.
    exec(R"(
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming, scrubbing) VALUES
        (401, 'tank', 1000, 83, 2, 0, true, NULL), (402, 'lost', 1000, NULL, 1, 0, false, NULL),
        (403, 'far', 1000, 97, 1, 0, false, NULL);
      INSERT INTO storage.dataset (guid, name, pool) VALUES
        (501, 'tank/vm-disk', 401), (502, 'tank/plain', 401), (503, NULL, 401), (504, 'lost/d', 402),
        (505, 'far/d', 403);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (61, 5, 'vm61', 1, 1, 1024, 1, 401);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (61, 501, 0);
    )");
    return std::string();
  }

  // A request of `method`, kept for the suite (the router borrows it).
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, json params) {
    return nivaro_test::kept_request(method, std::move(params));
  }

  // The request as the road hands it to the router, with its open journal row.
  static Routed route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants) {
    // The journal row must be open before the request is routed, because the tests later read the
    // reply and its outcome from that row.
    journal_row(request.id.to_string(), request.method);
    return nivaro_test::route_as(request, grants,
                                 {.services = services(), .stores = stores(), .reply_to = client().queue(),
                                  .bound = std::chrono::seconds(10)});
  }
  // For tests that need the outcome but not the request's id.
  static Routed call(const std::string& method, json params, const ndd::auth::CallerGrants& grants) {
    return route(request(method, std::move(params)), grants);
  }

  // The storage agent's reply to `rpc_id` as the storage reply consumer gets it, handed to the area.
  static Outcome pass_reply(const std::string& rpc_id) {
    auto settled = reply_queue->settle();
    EXPECT_TRUE(settled);
    // Points into settled, which therefore has to stay alive until the body has been delivered.
    const nivaro_test::AgentMessage* reply = nullptr;
    for (const auto& m : *settled)
      if (m.rpc_id() == rpc_id) reply = &m;
    EXPECT_NE(reply, nullptr) << "the agent did not answer";
    if (reply == nullptr) return Outcome{};
    // The id is taken from the reply's own properties by the storage area's function and not from
    // the argument, so a reply that carries the wrong properties does not pass.
    return deliver_body(ndd::callbacks::storage::reply_rpc_id(reply->properties), reply->body);
  }
  // Returns the commands the agent received for one request. The agent's queue is shared by the
  // suite, so messages of other requests are filtered out; an empty vector means that nothing was
  // published for this one.
  static std::vector<nivaro_test::AgentMessage> commands(const std::string& rpc_id) {
    auto settled = storage_agent->settle();
    EXPECT_TRUE(settled);
    std::vector<nivaro_test::AgentMessage> out;
    if (settled)
      for (auto& m : *settled)
        if (m.rpc_id() == rpc_id) out.push_back(std::move(m));
    return out;
  }
};

// The agent answers the command of `rpc_id` with `result`, naming the command's method as the
// storage agents do.
void answer(const std::string& rpc_id, json result) {
  // Both lambdas copy what they need, as they run when the command arrives, after this function
  // has returned.
  storage_agent->respond([rpc_id](const nivaro_test::AgentMessage& m) { return m.rpc_id() == rpc_id; },
                        [result](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                          // The whole body is built here, because the method name is echoed from
                          // the command and filesystems-set passes it on to the client.
                          return nivaro_test::AgentReply::raw(
                              json{{"id", m.rpc_id()}, {"jsonrpc", "2.0"}, {"method", m.method()}, {"result", result}}
                                  .dump());
                        });
}

// One request that goes all the way, with what is expected at each station: the agent's params,
// its result, the client's result and the journal.
struct MainPath {
  const char* name;
  const char* method;
  json params;
  bool scoped;       // the caller is limited to vDC 5
  json agent_params;  // what the agent gets as params
  json result;        // the agent's result
  json client_result;  // the client's result
  // This is not simply the agent's code: pools-get journals 3 for a code of 1, and filesystems-get
  // journals 0 for a code of 0 while the client is given 1.
  const char* outcome;  // process_result
  // Read in one place, where it adds the method to the client's expected reply.
  bool with_vi;
};

std::vector<MainPath> main_paths() {
  // Shared by both filesystem cases to show the filtering: get passes on used alone, set also
  // passes on keylocation, and mountpoint reaches the client in neither.
  const json properties = {{"keylocation", "prompt"}, {"used", 1}, {"mountpoint", "/x"}};
  // The pool methods forward the params in the form they came in, array or object. The filesystem
  // methods send an object with fs_name read from the database, so "forged" is replaced by
  // tank/vm-disk while unknown members such as extra survive. pools-get adds the flags from the
  // pool row, where a NULL scrubbing becomes 0.
  return {
      {"pools-list by nodeId", "pools-list", {{"nodeId", kNode}}, false, {{"nodeId", kNode}},
       {{"code", 1}, {"data", json::array({{{"guid", "401"}}})}}, {{"code", 1}, {"data", json::array({{{"guid", "401"}}})}},
       "1", false},
      {"pools-get as an array", "pools-get", json::array({kNode}), false, json::array({kNode}),
       {{"code", 1}, {"data", {{"guid", "401"}}}},
       {{"code", 1}, {"data", {{"guid", "401"}, {"consuming", 1}, {"scrubbing", 0}, {"resilvering", 0}}}}, "3", false},
      {"filesystems-get by a caller of the disk's vDC", "filesystems-get",
       {{"guid", "501"}, {"fs_name", "forged"}, {"extra", true}}, true,
       {{"guid", "501"}, {"fs_name", "tank/vm-disk"}, {"extra", true}}, {{"code", 0}, {"data", {{"properties", properties}}}},
       {{"code", 1}, {"data", {{"properties", {{"used", 1}}}}}}, "0", false},
      {"filesystems-set unrestricted, params as an array", "filesystems-set", json::array({"502"}), false,
       {{"guid", "502"}, {"fs_name", "tank/plain"}},
       {{"code", 1}, {"data", {{"fs_name", "tank/plain"}, {"properties", properties}}}},
       {{"code", 1}, {"data", {{"properties", {{"keylocation", "prompt"}, {"used", 1}}}}}}, "1", true},
  };
}

TEST_F(StorageMethods, EachMethodRelaysToTheAgentAndAnswersFromItsReply) {
  for (const MainPath& c : main_paths()) {
    SCOPED_TRACE(c.name);
    const auto& sent_request = request(c.method, c.params);
    const std::string rpc_id = sent_request.id.to_string();
    // The answer is registered before routing, since the agent may take the command as soon as it
    // is published.
    answer(rpc_id, c.result);
    const auto routed = route(sent_request, c.scoped ? vdc_grants({5}) : global_grants());
    ASSERT_TRUE(routed) << routed.error().to_string();
    EXPECT_TRUE(routed->relayed);

    const auto sent = commands(rpc_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].exchange, "ctrl");
    EXPECT_EQ(sent[0].routing_key, fmt::format("storage-queue-{}", kNode));
    // Compared as text, so the order of the members and the absence of extra ones are checked too.
    EXPECT_EQ(sent[0].body, json({{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.agent_params}})
                                .dump());
    // The id travels twice, as the correlation id and as a header, and the two have to agree.
    EXPECT_EQ(sent[0].properties.correlation_id, rpc_id);
    EXPECT_EQ(sent[0].header("rpc_id"), rpc_id);
    EXPECT_EQ(sent[0].properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
    EXPECT_EQ(sent[0].properties.content_type, "application/json");
    // In AMQP, delivery mode 2 marks a message as persistent.
    EXPECT_EQ(sent[0].properties.delivery_mode, 2);
    EXPECT_TRUE(job_exists(rpc_id)) << "the reply is still on its way";

    // Up to here the agent's reply has been waiting in the reply queue; this step has the storage
    // area process it.
    ASSERT_TRUE(pass_reply(rpc_id));
    const auto answered = client_replies(rpc_id);
    ASSERT_EQ(answered.size(), 1u);
    json expected = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", c.client_result}};
    if (c.with_vi) expected["method"] = c.method;  // filesystems-set answers with the agent's method
    EXPECT_EQ(answered[0], expected);
    EXPECT_EQ(journal(rpc_id, "replied"), "t");
    EXPECT_EQ(journal(rpc_id, "process_result"), c.outcome);
    // The journal holds the very reply the client received, after filtering, and not the agent's
    // raw result.
    EXPECT_EQ(json::parse(journal(rpc_id, "response")), answered[0]);
    // Both pending records have to be gone once the client is answered, or the request would still
    // look open.
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// No answer: the records stay for the time-out, nothing reaches the client.
TEST_F(StorageMethods, ACommandTheAgentNeverAnswersKeepsItsRecords) {
  // No answer() is registered for this id, so the agent receives the command and stays silent.
  const auto& sent_request = request("filesystems-set", {{"guid", "501"}, {"volsize", 8}});
  const auto routed = route(sent_request, global_grants());
  ASSERT_TRUE(routed) << routed.error().to_string();
  const std::string rpc_id = sent_request.id.to_string();
  const auto sent = commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].answered);
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(vi_exists(rpc_id));
  // An empty text means that the journal row is still open, without an outcome.
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_TRUE(client_replies(rpc_id).empty());
}

// One refused request. The scoped caller is in vDC 6, which owns no disk in the test data, so even
// dataset 501 of vDC 5 is out of reach.
struct Refusal {
  const char* name;
  const char* method;
  json params;
  bool scoped;  // the caller is limited to vDC 6
  std::int32_t code;
  // Compared as a prefix, because the tail of a publish error comes from the broker.
  std::string message;
};

TEST_F(StorageMethods, Refusals) {
  const std::string no_route = "AMQP error: Failed to publish to storage ctrl/storage-queue-97: ";
  // The same fault has its own code per method, for example -58 for get and -88 for set when the
  // dataset is unknown. A dataset outside the caller's vDC gets the same text as one that does not
  // exist, so the answer does not reveal it. In filesystems-get, -57 covers both a bad guid and a
  // failed publish, and -86 does so for filesystems-set.
  const Refusal kCases[] = {
      {"pools-list by a vDC caller", "pools-list", {{"node_id", kNode}}, true, -403, "Access denied"},
      {"pools-list to a node not listed", "pools-list", {{"node_id", kUnlistedNode}}, false, -24,
       "nodeId is not present in the cluster"},
      {"pools-get to a node not listed", "pools-get", {{"node_id", kUnlistedNode}}, false, -34,
       "nodeId is not present in the cluster"},
      {"pools-list to a listed node without agent", "pools-list", {{"node_id", kSilentNode}}, false, -23, no_route},
      {"pools-get to a listed node without agent", "pools-get", {{"node_id", kSilentNode}}, false, -33, no_route},
      {"pools-get by a vDC caller", "pools-get", {{"node_id", kNode}}, true, -403, "Access denied"},
      {"get: empty guid", "filesystems-get", {{"guid", ""}}, false, -32602,
       R"(guid: Validation error: length [{"min": Number(1), "value": String("")}])"},
      {"get: guid not a number", "filesystems-get", {{"guid", "abc"}}, false, -57, "param guid has bad value"},
      {"set: guid not a number", "filesystems-set", {{"guid", "abc"}}, false, -86, "param guid has bad value"},
      {"get: unknown dataset", "filesystems-get", {{"guid", "999"}}, false, -58, "Dataset does not exist at users scope"},
      {"set: unknown dataset", "filesystems-set", {{"guid", "999"}}, false, -88, "Dataset does not exist at users scope"},
      {"get: no VM disk for a vDC caller", "filesystems-get", {{"guid", "502"}}, true, -58,
       "Dataset does not exist at users scope"},
      {"set: disk of another vDC", "filesystems-set", {{"guid", "501"}}, true, -88,
       "Dataset does not exist at users scope"},
      {"get: dataset without name", "filesystems-get", {{"guid", "503"}}, false, -53, "Unable to locate the dataset"},
      {"set: dataset without name", "filesystems-set", {{"guid", "503"}}, false, -83, "Unable to locate the dataset"},
      {"get: pool without node", "filesystems-get", {{"guid", "504"}}, false, -54,
       "Unable to locate the pool of the dataset"},
      {"set: pool without node", "filesystems-set", {{"guid", "504"}}, false, -84,
       "Unable to locate the pool of the dataset"},
      {"get: node without agent", "filesystems-get", {{"guid", "505"}}, false, -57, no_route},
      {"set: node without agent", "filesystems-set", {{"guid", "505"}}, false, -86, no_route},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto& sent_request = request(c.method, c.params);
    const auto routed = route(sent_request, c.scoped ? vdc_grants({6}) : global_grants());
    ASSERT_FALSE(routed);
    const auto reply = routed.error().to_jsonrpc_response(sent_request.id);
    EXPECT_EQ(reply.code, c.code);
    // If the reply has no message, the empty string makes the comparison fail rather than throw.
    EXPECT_EQ(reply.message.value_or("").substr(0, c.message.size()), c.message);
    const std::string rpc_id = sent_request.id.to_string();
    // This holds for the failed publishes as well: whatever was stored for the request must be
    // removed again, since no reply will come to clear it.
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    EXPECT_TRUE(commands(rpc_id).empty());
  }
}

TEST_F(StorageMethods, TheFeatureSwitchRefusesOnlyFilesystemsSetBeforeReadingItsGuid) {
  services().cluster_options.filesystem_options = 0;
  // The guid is invalid on purpose. Code -87 instead of -86 proves that the switch is looked at
  // first, while get goes on to the guid and refuses it with -57.
  const auto set = call("filesystems-set", {{"guid", "abc"}}, global_grants());
  const auto get = call("filesystems-get", {{"guid", "abc"}}, global_grants());
  // Restored before the assertions, because a failed ASSERT leaves the test at once and the
  // services are shared with later tests.
  services().cluster_options.filesystem_options = 1;
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_jsonrpc_response(std::nullopt).code, -87);
  EXPECT_EQ(set.error().to_string(), "Filesystems methods has not been enabled");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().to_jsonrpc_response(std::nullopt).code, -57);
}

TEST_F(StorageMethods, AFailedNodeQueryIsARelayFailure) {
  // The answer carries an error and an empty list. The error has to win: reading the list alone
  // would give -24, node not present, instead of the relay failure -23.
  cluster_answer = R"({"error":"cluster down","response":[]})";
  const auto list = call("pools-list", {{"node_id", kNode}}, global_grants());
  const auto get = call("pools-get", {{"node_id", kNode}}, global_grants());
  // The list goes back before the assertions, which may end the test early.
  cluster_answer = node_list({1, kNode, kSilentNode});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_jsonrpc_response(std::nullopt).code, -23);
  EXPECT_EQ(list.error().to_string(), "AMQP error: ZMQ error: cluster down");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().to_jsonrpc_response(std::nullopt).code, -33);
}

// Needs no fixture, as it exercises the decoder alone, without broker or database.
TEST(StorageParams, NodeIdDecoding) {
  const struct {
    json params;
    std::string refusal;  // "" when accepted
  } kCases[] = {
      {{{"node_id", 1}}, ""},
      {{{"nodeId", 99}}, ""},
      {json::array({3}), ""},
      {{{"node_id", 0}},
       R"(node_id: Validation error: range [{"max": Number(99.0), "min": Number(1.0), "value": Number(0)}])"},
      {{{"node_id", 100}},
       R"(node_id: Validation error: range [{"max": Number(99.0), "min": Number(1.0), "value": Number(100)}])"},
      {{{"node_id", 1}, {"nodeId", 1}}, "duplicate field `node_id`"},
      {json::object(), "missing field `node_id`"},
      {json::array(), "invalid length 0, expected struct Params with 1 element"},
      {json::array({1, 2}), "invalid length 2, expected fewer elements in array"},
      {json("x"), "invalid type: string \"x\", expected struct Params"},
  };
  for (const auto& c : kCases) {
    const auto request = ndd::jsonrpc::JsonRpcRequest::create("pools-list", c.params);
    const auto parsed = ndd::params::parse_params<ndd::methods::storage::PoolsListParams>(request);
    // An accepted request yields an empty string, so a single comparison covers both outcomes and
    // prints the refusal text when they differ.
    EXPECT_EQ(parsed ? std::string() : parsed.error().to_jsonrpc_response(std::nullopt).message.value_or(""), c.refusal)
        << c.params.dump();
    if (!parsed) EXPECT_EQ(parsed.error().to_jsonrpc_response(std::nullopt).code, -32602);
  }
}

}  // namespace
