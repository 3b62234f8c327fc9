// The physical disk methods from the router on: the decoding of their records, their refusals in
// the order they check, the command the node-side agent gets (body, exchange, routing key,
// properties), the records left for the node-side reply area and the disk guard.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/node/pd_disk.hpp"
#include "methods/node/pd_list.hpp"
#include "methods/node/pd_pools_status.hpp"
#include "methods/node/pd_replace.hpp"
#include "methods/node/pd_use.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/nodeside_stand.hpp"
#include "support/grants.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "zmq/peer.hpp"

namespace {

using nlohmann::json;
using Routed = ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>;
namespace pd = ndd::methods::node;

// The cluster peer's handler reads this text each time it is asked, so a test can change the node
// list between two requests. It stands outside the fixture and needs no capture in that handler.
std::string cluster_answer;  // what the cluster manager answers

// Two nodes with agents: the first holds the disks; a third id has no agent (a command to it is
// not routed).
class PdMethods : public nivaro_test::NodesideStand {
 protected:
  // Runs once for the suite, so the seeded rows and whatever a test changes in them are seen by
  // the tests after it. Tests that alter shared rows put them back themselves.
  static void SetUpTestSuite() { nodeside_stand_up({.name = "pd_methods", .nodes = 2, .then = &prepare}); }

  // Undoes what an earlier test may leave in shared state: the feature switched off, and guard
  // entries whose release would have come with a reply that the test did not wait for.
  void SetUp() override {
    NodesideStand::SetUp();
    services().cluster_options.physical_disc_management = 1;
    stores().pd_guard().lock()->clear();
  }

  // The disks of node 0 as prepare() seeds them.
  static void reseed_disks() {
    // The order of the updates matters: the first wipes the online mark, role and LED columns of
    // every disk of node 0, the others then set the three disks that start with a state. PD-NOROLE
    // is named by none of them and so stays without a role.
    exec(fmt::format(R"(
      UPDATE storage.physical_disk SET ctl_serial = NULL, lifecycle = NULL, spare_magic = false, led_uid = NULL,
        led_fault = NULL WHERE node_id = {0};
      UPDATE storage.physical_disk SET ctl_serial = 'CTL-ONLINE', lifecycle = 1 WHERE serial = 'PD-ONLINE';
      UPDATE storage.physical_disk SET lifecycle = 3 WHERE serial = 'PD-FREE';
      UPDATE storage.physical_disk SET lifecycle = 2, spare_magic = true WHERE serial = 'PD-SPARE';
    )",
                     node(0).id));
  }

  static std::int32_t kNode() { return node(0).id; }
  static std::int32_t kOtherNode() { return node(1).id; }
  // An id without an agent. prepare() still gives it an enclosure and a disk, so a request for it
  // passes the database checks and fails only when its command is published.
  static std::int32_t kSilentNode() { return unused_node_id(); }

  // Seeds one pool on each of the two nodes and disks that cover the states the tests need: a pool
  // member that is online, an unused disk, a spare, one without a role, one on the other node and
  // one on the node without an agent. PD-FAR names enclosure e64, for which no row is inserted;
  // the list test relies on that gap.
  static std::string prepare() {
    // The peer is handed to keep() because the router goes on using its port after prepare() has
    // returned. Its handler ignores what it is asked and sends the current `cluster_answer`.
    const auto& cluster = keep(std::make_unique<zmq_test::Peer>(
        [](const zmq_test::Received&) { return zmq_test::Answer::text(cluster_answer); }));
    auto& config = services().config;
    config.cluster_management_ip = "127.0.0.1";
    config.cluster_management_port = static_cast<std::uint16_t>(cluster.port());
    config.zmq_receive_timeout = 5000;
    // Roles: 1 ZFS-POOL, 2 SPARE, 3 UNUSED.
    exec(fmt::format(R"(
      INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES
        (9101, 'pdtank', {0}, 2, 1), (9102, 'pdfar', {1}, 1, 0);
      INSERT INTO storage.enclosure (id, node_id, name, device) VALUES ('e63', {0}, 'enc', '/dev/ses1'),
        ('e99', {2}, 'enc', '/dev/ses2');
      INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status,
                                         ctl_serial, lifecycle) VALUES
        ('PDM', 'PD-ONLINE', 100, '/dev/da1', 1, 'e63', {0}, 1, 'CTL-ONLINE', 1),
        ('PDM', 'PD-FREE', 100, '/dev/da2', 2, 'e63', {0}, 1, NULL, 3),
        ('PDM', 'PD-SPARE', 100, '/dev/da3', 3, 'e63', {0}, 1, NULL, 2),
        ('PDM', 'PD-NOROLE', 100, '/dev/da4', 4, 'e63', {0}, 1, NULL, NULL),
        ('PDM', 'PD-FAR', 100, '/dev/da1', 1, 'e64', {1}, 1, 'CTL-FAR', NULL),
        ('PDM', 'PD-SILENT', 100, '/dev/da5', 5, 'e99', {2}, 1, NULL, NULL);
    )",
                     node(0).id, node(1).id, unused_node_id()));
    return std::string();
  }

  // A request of `method`, kept for the suite (the router borrows it). Null params stand for
  // none.
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, json params) {
    return nivaro_test::kept_request(method, std::move(params));
  }
  // The request as the road hands it to the router (its journal row opened first).
  static boost::asio::awaitable<Routed> route_async(const ndd::jsonrpc::JsonRpcRequest& request,
                                                    const ndd::stores::RequestStores* with = nullptr) {
    // Routes with global grants, the client's own queue as reply address, and uid 7, the number
    // the job records are checked against later. `with` swaps the request stores alone; services
    // and client stay those of the stand. The request is passed by reference and must outlive the
    // returned awaitable.
    return nivaro_test::route_as_async(request, nivaro_test::global_grants(),
                                       {.services = services(),
                                        .stores = with ? *with : stores(),
                                        .reply_to = client().queue(),
                                        .uid = 7,
                                        .bound = std::chrono::seconds(10)});
  }
  // `with`: request stores of the test's own instead of the stand's.
  static Routed route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::stores::RequestStores* with = nullptr) {
    journal_row(request.id.to_string(), request.method);
    return nivaro_test::run(route_async(request, with));
  }
  // The request while the dispatcher's reply consumer takes `replies` replies of the agents.
  static Routed route_with_replies(const ndd::jsonrpc::JsonRpcRequest& request, std::size_t replies) {
    // Needed for methods that wait for a node's answer inside the router, such as pd-replace: the
    // consumer has to take that answer while the request is still being routed. `replies` counts
    // the lookups as well as the final command, so a replace that runs to its end needs two.
    journal_row(request.id.to_string(), request.method);
    // Starts as an error so that a body which is never run shows up as a failed request and not as
    // an empty success.
    Routed routed = ndd::unexpected(ndd::error::DispatcherError::InternalError("not routed"));
    const auto handled = through_reply_consumer(replies, [&]() -> boost::asio::awaitable<void> {
      routed = co_await route_async(request);
    });
    // A reply too few, or one the consumer could not handle, is reported here, apart from whatever
    // the test checks in the routed result.
    EXPECT_EQ(handled.size(), replies);
    for (const auto& h : handled) EXPECT_TRUE(h.outcome) << h.outcome.error().to_string();
    return routed;
  }
  // For tests that do not need the request's id; those that look up records or commands build the
  // request first and keep a reference to it.
  static Routed call(const std::string& method, json params) { return route(request(method, std::move(params))); }

  // The commands of `rpc_id` the agents received, settled (none expected).
  static std::vector<nivaro_test::AgentMessage> sent_to(const nivaro_test::NodesideStand::Node& n,
                                                        const std::string& rpc_id) {
    // Unlike commands(), this takes no expected count, which makes it the one to use for showing
    // that nothing was sent. The id must match in full: a lookup with a suffix added to the
    // request's id is not found under the plain id.
    std::vector<nivaro_test::AgentMessage> out;
    for (auto& m : received(n))
      if (m.rpc_id() == rpc_id) out.push_back(std::move(m));
    return out;
  }
  // A missing record and a failing store both come back as nullopt, but the failing store also
  // fails the test, so an EXPECT_FALSE on this result cannot pass unnoticed because the store
  // broke.
  static std::optional<ndd::stores::NodeRecord> node_record(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores().nodes().get(rpc_id));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
  static std::optional<ndd::stores::JobRecord> job_record(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores().jobs().get(rpc_id));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
  // Whether `owner` holds the guard of (node, resource).
  static bool held(std::int32_t node, const std::string& resource, const std::string& owner) {
    // The entry is compared by owner as well: a disk held by another request counts as not held.
    // The lock stays with `map` until the function returns, so the iterator is valid while it is
    // read.
    auto map = stores().pd_guard().lock();
    const auto it = map->find({node, resource});
    return it != map->end() && it->second.owner == owner;
  }
  // Counts the entries of every node and owner, so 0 shows that nothing is left and an exact
  // number shows that nothing extra was taken.
  static std::size_t guards() { return stores().pd_guard().lock()->size(); }

  // A success gives 0, which none of the refusal checks expects, so a request that should have
  // been refused fails its comparison without reading an error that is not there.
  static std::int32_t code_of(const Routed& routed) {
    return routed ? 0 : routed.error().to_jsonrpc_response(std::nullopt).code;
  }
  static std::string message_of(const Routed& routed) {
    return routed ? std::string() : routed.error().to_jsonrpc_response(std::nullopt).message.value_or("");
  }
};

// ---- Decoding of the records ------------------------------------------------------------------

struct Decode {
  const char* name;
  const char* method;
  json params;
  std::string failure;  // "" when it decodes
};

// Checks the decoder alone: rows that decode go on to the feature check and get some other
// outcome, rows that fail must give -32602 with the exact text.
TEST_F(PdMethods, RecordsDecodeAsTheirOwnRulesSay) {
  // The full text of the range failure for node_id 0, shared by the rows that differ in method
  // only; the -1 row spells out its own, as the value is part of the text.
  const std::string range0 = R"(node_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])";
  // The rules differ by field. A field with a default may be absent but not null: blocksize and
  // force are refused as null. node_id of pd-pools-status may be null. Arrays differ too: pd-spare
  // accepts two elements and leaves force to its default, while pd-unuse wants all three although
  // a request with node_id alone decodes, and pd-led refuses four of five.
  const Decode kCases[] = {
      {"pd-list: empty object", "pd-list", json::object(), ""},
      {"pd-list: unknown keys", "pd-list", {{"any", 1}}, ""},
      {"pd-list: empty array", "pd-list", json::array(), ""},
      {"pd-list: no params", "pd-list", nullptr, ""},
      {"pd-list: one element", "pd-list", json::array({1}), "invalid length 1, expected fewer elements in array"},
      {"pd-list: a string", "pd-list", "x", R"(invalid type: string "x", expected struct Params)"},
      {"pd-status-map: unknown keys", "pd-status-map", {{"any", 1}}, ""},
      {"pd-status-map: no params", "pd-status-map", nullptr, ""},
      {"pd-pools-status: node_id null", "pd-pools-status", {{"node_id", nullptr}}, ""},
      {"pd-pools-status: node_id 0", "pd-pools-status", {{"node_id", 0}}, range0},
      {"pd-pools-status: empty array", "pd-pools-status", json::array(),
       "invalid length 0, expected struct Params with 1 element"},
      {"pd-pools-status: [null]", "pd-pools-status", json::array({nullptr}), ""},
      {"pd-led: four of five", "pd-led", json::array({kNode(), "/dev/ses1", 2, 1}),
       "invalid length 4, expected struct Params with 5 elements"},
      {"pd-led: node_id 0", "pd-led", {{"node_id", 0}, {"enclosure_device", "/dev/ses1"}, {"device_index", 2}}, range0},
      {"pd-use: no blocksize", "pd-use", {{"node_id", kNode()}, {"path", "/dev/da2"}}, ""},
      {"pd-use: blocksize null", "pd-use", {{"node_id", kNode()}, {"path", "/dev/da2"}, {"blocksize", nullptr}},
       "invalid type: null, expected i32"},
      {"pd-use: node_id as a string", "pd-use", {{"node_id", "5"}, {"path", "/dev/da2"}},
       R"(invalid type: string "5", expected i32)"},
      {"pd-unuse: node_id only", "pd-unuse", {{"node_id", kNode()}}, ""},
      {"pd-unuse: two of three", "pd-unuse", json::array({kNode(), nullptr}),
       "invalid length 2, expected struct Params with 3 elements"},
      {"pd-unspare: no path", "pd-unspare", {{"node_id", kNode()}}, "missing field `path`"},
      {"pd-info: node_id -1", "pd-info", {{"node_id", -1}, {"path", "/dev/da2"}},
       R"(node_id: Validation error: range [{"min": Number(1.0), "value": Number(-1)}])"},
      {"pd-spare: two elements", "pd-spare", json::array({kNode(), "/dev/da2"}), ""},
      {"pd-spare: force null", "pd-spare", {{"node_id", kNode()}, {"path", "/dev/da2"}, {"force", nullptr}},
       "invalid type: null, expected a boolean"},
      {"pd-replace: three of four", "pd-replace", json::array({kNode(), "pdtank", "da1"}),
       "invalid length 3, expected struct Params with 4 elements"},
      {"pd-replace: node_id 0 with the texts", "pd-replace",
       {{"node_id", 0}, {"pool", "pdtank"}, {"device", "da1"}, {"new_device", "/dev/da2"}}, range0},
      {"pd-replace: no params", "pd-replace", nullptr, "missing field `node_id`"},
  };
  services().cluster_options.physical_disc_management = 0;  // a decoded record then stops at the feature
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto routed = call(c.method, c.params);
    // Any code but -32602 counts as decoded. With the feature off that is normally the method's
    // own feature refusal; pd-status-map does not depend on the feature and succeeds, which
    // code_of() turns into 0.
    if (c.failure.empty()) {
      EXPECT_NE(code_of(routed), -32602) << message_of(routed);
    } else {
      EXPECT_EQ(code_of(routed), -32602);
      EXPECT_EQ(message_of(routed), c.failure);
    }
  }
}

// As a client's body reaches the router: a request without params is an empty record (pd-list and
// pd-status-map answer; a record with fields names the first it misses), one whose params are
// null is refused.
TEST_F(PdMethods, AbsentParamsAreAnEmptyRecordNullOnesAreRefused) {
  // These rows go through decode_request() as text because the request() helper takes null params
  // for none and so cannot express a member that is present and null.
  struct Body {
    const char* method;
    const char* params;  // the member's text, or none
    std::string failure;
  };
  const Body kCases[] = {
      {"pd-list", nullptr, ""},
      {"pd-status-map", nullptr, ""},
      {"pd-pools-status", nullptr, ""},
      {"pd-info", nullptr, "missing field `node_id`"},
      {"pd-list", "null", "invalid type: null, expected struct Params"},
      {"pd-status-map", "null", "invalid type: null, expected struct Params"},
      {"pd-info", "null", "invalid type: null, expected struct Params"},
  };
  services().cluster_options.physical_disc_management = 0;  // a decoded record then stops at the feature
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + (c.params ? " with params null" : " without params"));
    std::string text = ndd::jsonrpc::JsonRpcRequest::create(c.method).to_json_text();
    // The text ends with the closing brace of the request object, so inserting at size() - 1 adds
    // the member as the last one inside it.
    if (c.params) text.insert(text.size() - 1, std::string(",\"params\":") + c.params);
    auto decoded = ndd::jsonrpc::decode_request(text);
    ASSERT_TRUE(decoded) << text;
    // The router borrows the request, so each one is kept beyond its loop pass. The unique_ptr
    // keeps its address unchanged when the vector grows.
    static std::vector<std::unique_ptr<ndd::jsonrpc::JsonRpcRequest>> kept;
    kept.push_back(std::make_unique<ndd::jsonrpc::JsonRpcRequest>(std::move(*decoded)));
    const auto routed = route(*kept.back());
    if (c.failure.empty()) {
      EXPECT_NE(code_of(routed), -32602) << message_of(routed);
    } else {
      EXPECT_EQ(code_of(routed), -32602);
      EXPECT_EQ(message_of(routed), c.failure);
    }
  }
}

TEST(PdPatterns, DiskPathsSerialsAndPoolMembers) {
  // A disk path is /dev/, then da or nda, a number and at most one .nop. Partitions such as da1p2,
  // other drivers such as ada0 and a trailing line break are refused; the match covers the whole
  // text.
  for (const char* path : {"/dev/da0", "/dev/nda12", "/dev/da7.nop"}) EXPECT_TRUE(pd::is_disk_path(path)) << path;
  for (const char* path : {"/dev/ada0", "/dev/da", "/dev/da1.nop.x", "da0", "/dev/da1p2", "/dev/da1\n", ""})
    EXPECT_FALSE(pd::is_disk_path(path)) << path;
  // 128 characters are the longest serial accepted and 129 the first refused. Letters, digits,
  // dash, underscore and dot pass; a blank, a slash or an empty text does not.
  EXPECT_TRUE(pd::is_ctl_serial(std::string(128, 'A')));
  EXPECT_TRUE(pd::is_ctl_serial("Ab-9_x.1"));
  for (const std::string& serial : {std::string(129, 'A'), std::string("a b"), std::string("a/b"), std::string()})
    EXPECT_FALSE(pd::is_ctl_serial(serial)) << serial;
  // Pool members are wider than disk paths: labels with a directory and bare numbers pass, with or
  // without /dev/. A leading dash, a `..` component, a doubled slash, blanks and a semicolon are
  // refused.
  for (const char* member : {"da3", "/dev/da3", "diskid/DISK-X1", "/dev/diskid/DISK-X1", "gpt/slot:1", "1234567890"})
    EXPECT_TRUE(pd::is_pool_member(member)) << member;
  for (const char* member : {"-f", "../da3", "da3/..", "/", "da 3", "da3;reboot", "da3\n", "//da3", ""})
    EXPECT_FALSE(pd::is_pool_member(member)) << member;
  // The length has a limit too: 256 otherwise acceptable characters are too many.
  EXPECT_FALSE(pd::is_pool_member(std::string(256, 'a')));
}

// A row gets its node only if it is an object whose depth is the integer 0 and which has no node
// yet. Everything else comes back unchanged.
TEST(PdAnswers, PoolStatusRowsAreTaggedWithTheirNodeAtTheTopOnly) {
  EXPECT_EQ(pd::tag_pool_status_entry(2, {{"depth", 0}, {"name", "tank"}}),
            (json{{"depth", 0}, {"name", "tank"}, {"node", 2}}));
  // The near misses: depth 1, a row that already names node 7, depth as the text "0" or the float
  // 0.0, no depth, and values that are no objects. Comparing with `kept` itself shows that nothing
  // was added.
  for (const json& kept : {json{{"depth", 1}, {"name", "da1"}}, json{{"depth", 0}, {"node", 7}}, json{{"depth", "0"}},
                           json{{"depth", 0.0}}, json{{"name", "x"}}, json("text"), json::array({1})})
    EXPECT_EQ(pd::tag_pool_status_entry(2, kept), kept) << kept.dump();

  // Of the two rows the first has depth 0 and gets node 4; the one below it stays as it is. An
  // empty list from a successful answer stays empty and is not taken for a failure.
  const json rows = json::array({{{"depth", 0}}, {{"depth", 1}}});
  EXPECT_EQ(pd::pool_status_rows(4, {{"result", {{"code", 1}, {"data", rows}}}}),
            json::array({{{"depth", 0}, {"node", 4}}, {{"depth", 1}}}));
  EXPECT_EQ(pd::pool_status_rows(4, {{"result", {{"code", 1}, {"data", json::array()}}}}), json::array());
  // One placeholder row stands for a node whose answer cannot be used, so the node still shows up
  // in the result.
  const json degraded = json::array({{{"depth", 0}, {"health", "UNAVAILABLE"}, {"node", 4}}});
  // Each of these falls back to the placeholder: code 0, code as the text "1", data that is an
  // object, no data at all, and an error in place of a result. Rows sent along with code 0 are
  // dropped.
  for (const json& reply : {json{{"result", {{"code", 0}, {"data", rows}}}}, json{{"result", {{"code", "1"}, {"data", rows}}}},
                            json{{"result", {{"code", 1}, {"data", {{"depth", 0}}}}}}, json{{"result", {{"code", 1}}}},
                            json{{"error", {{"code", -32603}, {"message", "reply consumer exited before completion"}}}}})
    EXPECT_EQ(pd::pool_status_rows(4, reply), degraded) << reply.dump();
}

// Free needs the integer code 1 and a role of exactly SPARE or UNUSED. Another text, even "spare"
// in lower case, is NotFree; an answer from which no role can be read is Unknown. The two lead to
// different refusals in pd-replace.
TEST(PdAnswers, ADonorIsFreeOnlyWhenTheNodeSaysSo) {
  struct Case {
    json reply;
    pd::DonorVerdict verdict;
    const char* role;
  };
  const auto reply = [](json code, json data) { return json{{"result", {{"code", code}, {"data", data}}}}; };
  const Case kCases[] = {
      {reply(1, {{"used", "SPARE"}}), pd::DonorVerdict::Free, "SPARE"},
      {reply(1, {{"used", "UNUSED"}}), pd::DonorVerdict::Free, "UNUSED"},
      {reply(1, {{"used", "ZFS-POOL"}}), pd::DonorVerdict::NotFree, "ZFS-POOL"},
      {reply(1, {{"used", "spare"}}), pd::DonorVerdict::NotFree, "spare"},
      {reply(0, {{"used", "SPARE"}}), pd::DonorVerdict::Unknown, ""},
      {reply("1", {{"used", "SPARE"}}), pd::DonorVerdict::Unknown, ""},
      {reply(1, {{"used", 2}}), pd::DonorVerdict::Unknown, ""},
      {reply(1, json::object()), pd::DonorVerdict::Unknown, ""},
      {json{{"result", {{"code", 1}}}}, pd::DonorVerdict::Unknown, ""},
      {json{{"error", {{"code", -32603}}}}, pd::DonorVerdict::Unknown, ""},
  };
  for (const auto& c : kCases) {
    // The role is an output as well: it carries the node's word for Free and NotFree and stays
    // empty for Unknown, even when the failed answer named a role.
    std::string role;
    EXPECT_EQ(pd::donor_verdict(c.reply, role), c.verdict) << c.reply.dump();
    EXPECT_EQ(role, c.role) << c.reply.dump();
  }
}

// A member that names a disk gets the same key the other disk methods use: da1, /dev/da1 and
// da1.nop all become /dev/da1, so a replace collides with a pd-unuse of that disk. A label or a
// number cannot be turned into a path here and is keyed by its own text after "member ".
TEST(PdAnswers, AReplacedMemberIsGuardedByItsDiskPath) {
  const std::pair<const char*, const char*> kCases[] = {
      {"da1", "/dev/da1"},         {"/dev/da1", "/dev/da1"},       {"da1.nop", "/dev/da1"},
      {"nda12", "/dev/nda12"},     {"gpt/disk0", "member gpt/disk0"}, {"17065376227216040003", "member 17065376227216040003"},
  };
  for (const auto& [member, resource] : kCases) EXPECT_EQ(pd::replaced_guard_resource(member), resource) << member;
}

// A list needs at least one element and each must be a non-empty text; one bad element refuses the
// whole list. The function itself rejects null.
TEST(PdAnswers, TargetsAreTextsOrListsOfTexts) {
  for (const json& ok : {json("t"), json::array({"a", "b"})}) EXPECT_TRUE(pd::target_is_valid(ok)) << ok.dump();
  for (const json& bad : {json(""), json::array(), json::array({"a", ""}), json::array({"a", 1}), json(5), json(true),
                          json::object(), json(nullptr)})
    EXPECT_FALSE(pd::target_is_valid(bad)) << bad.dump();
}

// ---- Refusals ---------------------------------------------------------------------------------

struct Refusal {
  const char* name;
  const char* method;
  json params;
  std::int32_t code;
  // Empty means that only the code is compared; usually another row with the same code checks the
  // text.
  const char* message;
};

// Besides one row per rule, some rows break two rules at once to pin the order: a bad enclosure
// device with fault 9 must give the device's -24307 and not the fault's -24311.
TEST_F(PdMethods, EachMethodRefusesInTheOrderItChecks) {
  const json led = {{"node_id", kNode()}, {"enclosure_device", "/dev/ses1"}, {"device_index", 2}};
  // `base` is taken by value, so each row changes its own copy. update() replaces keys that are
  // there and adds the new ones, which lets a row state just the part it breaks.
  const auto with = [](json base, json more) {
    base.update(more);
    return base;
  };
  const json use = {{"node_id", kNode()}, {"path", "/dev/da2"}};
  // Acceptable in form and in its pool, so a row built from it is refused for the member it
  // replaces.
  const json replace = {{"node_id", kNode()}, {"pool", "pdtank"}, {"device", "da1"}, {"new_device", "/dev/da2"}};
  // The later rows depend on the seeded disks. /dev/da1 has an online serial, so using it gives
  // -24706 whatever serial is asked for. CTL-ONLINE belongs to da1, so asking for it on da2, or on
  // da8 which has no row, gives -24707. For a replace, da3 and /dev/da3.nop both come down to
  // /dev/da3 and are refused as the same disk.
  const Refusal kCases[] = {
      {"led: bare prefix", "pd-led", with(led, {{"enclosure_device", "/dev/ses"}, {"fault", 1}}), -24307,
       "Bad value of param device"},
      {"led: a letter", "pd-led", with(led, {{"enclosure_device", "/dev/sesX"}, {"fault", 1}}), -24307, ""},
      {"led: no leading slash", "pd-led", with(led, {{"enclosure_device", "dev/ses1"}, {"fault", 1}}), -24307, ""},
      {"led: trailing blank", "pd-led", with(led, {{"enclosure_device", "/dev/ses1 "}, {"fault", 1}}), -24307, ""},
      {"led: bad device before bad fault", "pd-led", with(led, {{"enclosure_device", "x"}, {"fault", 9}}), -24307, ""},
      {"led: fault 2", "pd-led", with(led, {{"fault", 2}, {"locate", 0}}), -24311, "Bad value of param fault"},
      {"led: fault -1", "pd-led", with(led, {{"fault", -1}}), -24311, ""},
      {"led: both wrong", "pd-led", with(led, {{"fault", 5}, {"locate", 7}}), -24311, ""},
      {"led: locate 2", "pd-led", with(led, {{"locate", 2}}), -24313, "Bad value of param locate"},
      {"led: neither", "pd-led", with(led, {{"fault", nullptr}, {"locate", nullptr}}), -24315,
       "Neither 'fault' nor 'locate' params had been set"},
      {"led: empty slot", "pd-led", with(led, {{"device_index", 9}, {"fault", 1}}), -24316, "Can't locate enclosure_id"},
      {"led: another node's enclosure device", "pd-led",
       {{"node_id", kSilentNode()}, {"enclosure_device", "/dev/ses1"}, {"device_index", 1}, {"locate", 1}}, -24316, ""},
      {"use: ada", "pd-use", with(use, {{"path", "/dev/ada0"}}), -24702, "Bad value of param path"},
      {"use: no directory", "pd-use", with(use, {{"path", "da0"}}), -24702, ""},
      {"use: bad path before bad block size", "pd-use", with(use, {{"path", "da0"}, {"blocksize", 1}}), -24702, ""},
      {"use: block size 1024", "pd-use", with(use, {{"blocksize", 1024}}), -24703, "Bad value of param blocksize"},
      {"use: serial with a blank", "pd-use", with(use, {{"serial_number", "a b"}}), -24704,
       "Bad value of param serial_number"},
      {"use: serial of 129", "pd-use", with(use, {{"serial_number", std::string(129, 'x')}}), -24704, ""},
      {"use: empty target", "pd-use", with(use, {{"target", ""}}), -24705, "Bad value of param target"},
      {"use: target with an empty text", "pd-use", with(use, {{"target", {"t1", ""}}}), -24705, ""},
      {"use: empty target list", "pd-use", with(use, {{"target", json::array()}}), -24705, ""},
      {"use: target a number", "pd-use", with(use, {{"target", 5}}), -24705, ""},
      {"use: target an object", "pd-use", with(use, {{"target", json::object()}}), -24705, ""},
      {"use: online disk", "pd-use", with(use, {{"path", "/dev/da1"}, {"serial_number", "CTL-FREE"}}), -24706,
       "Disk is already online in the cluster"},
      {"use: serial of another disk of the node", "pd-use", with(use, {{"serial_number", "CTL-ONLINE"}}), -24707,
       "Requested serial_number is already in use by another disk"},
      {"use: serial of an unknown disk's node", "pd-use",
       {{"node_id", kNode()}, {"path", "/dev/da8"}, {"serial_number", "CTL-ONLINE"}}, -24707, ""},
      {"unuse: no identifier", "pd-unuse", {{"node_id", kNode()}, {"path", nullptr}}, -24802,
       "Neither 'serial_number' nor 'path' param had been set"},
      {"unuse: bad path", "pd-unuse", {{"node_id", kNode()}, {"path", "/dev/ada1"}}, -24803, "Bad value of param path"},
      {"unuse: both bad", "pd-unuse", {{"node_id", kNode()}, {"path", "x"}, {"serial_number", "a/b"}}, -24803, ""},
      {"unuse: bad serial", "pd-unuse", {{"node_id", kNode()}, {"serial_number", "a/b"}}, -24804,
       "Bad value of param serial_number"},
      {"unspare: bad path", "pd-unspare", {{"node_id", kNode()}, {"path", "/dev/da2p1"}}, -24602,
       "Bad value of param path"},
      {"unspare: a pool member", "pd-unspare", {{"node_id", kNode()}, {"path", "/dev/da1"}}, -24603,
       "Disk is not marked as spare"},
      {"unspare: an unused disk", "pd-unspare", {{"node_id", kNode()}, {"path", "/dev/da2"}}, -24603, ""},
      {"spare: bad path", "pd-spare", {{"node_id", kNode()}, {"path", ""}}, -24502, "Bad value of param path"},
      {"spare: a spare already", "pd-spare", {{"node_id", kNode()}, {"path", "/dev/da3"}}, -24503,
       "Disk is already marked as spare"},
      {"info: a partition", "pd-info", {{"node_id", kNode()}, {"path", "/dev/da3p1"}}, -24402, "Bad value of param path"},
      {"replace: empty device", "pd-replace", with(replace, {{"device", ""}}), -24903, "Empty param device"},
      {"replace: an option for a device", "pd-replace", with(replace, {{"device", "-f"}}), -24903, ""},
      {"replace: a climbing device", "pd-replace", with(replace, {{"device", "../da1"}}), -24903, ""},
      {"replace: a device with a blank", "pd-replace", with(replace, {{"device", "da1 da2"}}), -24903, ""},
      {"replace: ada donor", "pd-replace", with(replace, {{"new_device", "/dev/ada1"}}), -24904,
       "Bad value of param new_device"},
      {"replace: donor without directory", "pd-replace", with(replace, {{"new_device", "da1"}}), -24904, ""},
      {"replace: donor a partition", "pd-replace", with(replace, {{"new_device", "/dev/da1p2"}}), -24904, ""},
      {"replace: the same path", "pd-replace", with(replace, {{"device", "/dev/da3"}, {"new_device", "/dev/da3"}}),
       -24905, "Replaced device and donor device must differ"},
      {"replace: the same disk by other names", "pd-replace",
       with(replace, {{"device", "da3"}, {"new_device", "/dev/da3.nop"}}), -24905, ""},
      {"replace: empty pool", "pd-replace", with(replace, {{"pool", ""}}), -24902, "Unknown or empty pool"},
      {"replace: pool of another node", "pd-replace", with(replace, {{"pool", "pdfar"}}), -24902, ""},
      {"replace: unknown pool", "pd-replace", with(replace, {{"pool", "nopool"}}), -24902, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto& sent = request(c.method, c.params);
    const auto routed = route(sent);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed), c.code) << message_of(routed);
    // Reads the first character to see whether the row has a text to compare; the message is a C
    // string, so comparing it with "" would compare pointers.
    if (*c.message != '\0') EXPECT_EQ(message_of(routed), c.message);
    const std::string rpc_id = sent.id.to_string();
    // A refusal must come before any record is stored or command sent; a record left here would
    // wait for a reply that no node will give.
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(node_record(rpc_id));
    EXPECT_TRUE(sent_to(node(0), rpc_id).empty());
  }
  // Checked once after the loop, since no row clears the guards: an entry leaked by any of them
  // would still be here.
  EXPECT_EQ(guards(), 0u) << "no refusal leaves a guard";
}

// Several rows also carry a bad path, device or pool and still expect the code for the disabled
// feature, so the switch is read before the values are checked. They do decode, as a record that
// does not would be refused with -32602 first.
TEST_F(PdMethods, WithDiscManagementOffOnlyTheStatusMapAnswers) {
  services().cluster_options.physical_disc_management = 0;
  const Refusal kCases[] = {
      {"list", "pd-list", json::object(), -24201, "Physical disc management was not enabled"},
      {"led, bad device", "pd-led", {{"node_id", kNode()}, {"enclosure_device", "x"}, {"device_index", 1}}, -24301, ""},
      {"info", "pd-info", {{"node_id", kNode()}, {"path", "x"}}, -24401, ""},
      {"spare", "pd-spare", {{"node_id", kNode()}, {"path", "/dev/da0"}}, -24501, ""},
      {"unspare", "pd-unspare", {{"node_id", kNode()}, {"path", "x"}}, -24601, ""},
      {"use", "pd-use", {{"node_id", kNode()}, {"path", "x"}}, -24701, ""},
      {"unuse", "pd-unuse", {{"node_id", kNode()}}, -24801, ""},
      {"replace, empty device", "pd-replace", {{"node_id", kNode()}, {"pool", ""}, {"device", ""}, {"new_device", ""}},
       -24901, ""},
      {"pools status", "pd-pools-status", json::object(), -25002, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto routed = call(c.method, c.params);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed), c.code);
    if (*c.message != '\0') EXPECT_EQ(message_of(routed), c.message);
  }
  // The status map does not ask the switch. The lookup of "1" also shows that the numeric ids
  // become text keys.
  const auto map = call("pd-status-map", json::array());
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(map->result.value().at("data").at("1"), "OK");
}

// ---- The read methods -------------------------------------------------------------------------

TEST_F(PdMethods, TheStatusMapKeysSortAsTextAndAnEmptyMapIsAnError) {
  const auto map = call("pd-status-map", json::object());
  ASSERT_TRUE(map) << map.error().to_string();
  const json& data = map->result.value().at("data");
  // Compared with the table's own count, so the test does not depend on how many statuses the
  // schema seeds.
  EXPECT_EQ(data.size(), std::stoul(scalar("SELECT count(*) FROM storage.disk_status_map")));
  EXPECT_FALSE(map->relayed);

  // Puts the real map aside and replaces it with three ids whose numeric and text orders differ:
  // as numbers -1, 2, 10, as text "-1", "10", "2".
  exec("CREATE TABLE storage.disk_status_map_kept AS SELECT * FROM storage.disk_status_map; "
       "DELETE FROM storage.disk_status_map; INSERT INTO storage.disk_status_map (id, name) VALUES (2, 'two'), "
       "(10, 'ten'), (-1, 'minus')");
  const auto small = call("pd-status-map", json::object());
  exec("DELETE FROM storage.disk_status_map");
  const auto empty = call("pd-status-map", json::object());
  // The table is restored before anything is asserted: an ASSERT that fails returns from the test,
  // and the later tests would then find an empty map.
  exec("INSERT INTO storage.disk_status_map SELECT * FROM storage.disk_status_map_kept; "
       "DROP TABLE storage.disk_status_map_kept");
  ASSERT_TRUE(small) << small.error().to_string();
  EXPECT_EQ(small->result.value().at("data").dump(), R"({"-1":"minus","10":"ten","2":"two"})");
  ASSERT_FALSE(empty);
  // A map without rows is reported as an error and not as an empty object.
  EXPECT_EQ(code_of(empty), -33);
  EXPECT_EQ(message_of(empty), "Unable to obtain pd map data");
}

TEST_F(PdMethods, TheDiskListKeysDisksBySerialTheLastRowWinning) {
  // Gives PD-ONLINE a value in the columns that are normally empty, and adds a second row with
  // serial PD-FREE on the other node. The vdev_guid is 2^64 - 1, the largest unsigned 64-bit
  // number, so a conversion through a signed or floating type would show.
  exec(R"(
    UPDATE storage.physical_disk SET led_uid = true, led_fault = NULL, vdev_pool_guid = 9101,
      vdev_pool_name = 'reported', vdev_guid = 18446744073709551615, created = to_timestamp(1700000000)
      WHERE serial = 'PD-ONLINE';
    INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status, ctl_serial)
      VALUES ('PDN', 'PD-FREE', 5, '/dev/da0', 0, 'none', )" +
       std::to_string(kOtherNode()) + R"(, 2, '');
  )");
  const auto listed = call("pd-list", json::array());
  // Cleans up between the request and the first assertion, so a failing check cannot leave the
  // extra disk or the pool columns behind.
  exec("DELETE FROM storage.physical_disk WHERE model = 'PDN'; UPDATE storage.physical_disk SET led_uid = NULL, "
       "vdev_pool_guid = NULL, vdev_pool_name = NULL, vdev_guid = NULL WHERE serial = 'PD-ONLINE'");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_FALSE(listed->relayed);
  const json& disks = listed->result.value().at("data");
  // Seven rows but six serials: the two PD-FREE rows fall together under one key.
  ASSERT_EQ(disks.size(), 6u);
  const json& online = disks.at("PD-ONLINE");
  // The whole object is compared, so a member added or lost fails here. The guids come out as
  // text, the LED columns as 1 and 0 with NULL read as 0, and the two pool names have different
  // sources: vdev_pool_name is the disk's own column, pool_name comes from the pool with guid
  // 9101. last_seen is taken from the answer itself, as its value is not known beforehand.
  EXPECT_EQ(online, (json{{"node_id", kNode()},
                          {"enclosure_id", "e63"},
                          {"enclosure_device", "/dev/ses1"},
                          {"device_index", 1},
                          {"device", "/dev/da1"},
                          {"model", "PDM"},
                          {"serial", "PD-ONLINE"},
                          {"size", 100},
                          {"vdev_guid", "18446744073709551615"},
                          {"vdev_pool_guid", "9101"},
                          {"vdev_pool_name", "reported"},
                          {"pool_name", "pdtank"},
                          {"status", 1},
                          {"lifecycle", 1},
                          {"online_in_cluster", true},
                          {"led_locate", 1},
                          {"led_fault", 0},
                          {"created", 1700000000},
                          {"last_seen", online.at("last_seen")}}));
  // The only check on last_seen, since the comparison above matches it with itself.
  EXPECT_TRUE(online.at("last_seen").is_number_integer());
  // The second node sorts after the first: its row is the one kept; an empty online mark is online.
  EXPECT_EQ(disks.at("PD-FREE").at("node_id"), kOtherNode());
  EXPECT_EQ(disks.at("PD-FREE").at("online_in_cluster"), true);
  // The inserted row names an enclosure 'none' that has no row, so the answer gives null instead
  // of repeating the unmatched id.
  EXPECT_EQ(disks.at("PD-FREE").at("enclosure_id"), nullptr);
  EXPECT_EQ(disks.at("PD-FAR").at("enclosure_id"), nullptr) << "node 64 has no enclosure e64";
  EXPECT_EQ(disks.at("PD-FAR").at("pool_name"), nullptr);
  EXPECT_EQ(disks.at("PD-SPARE").at("led_locate"), 0);
}

// ---- The node-side commands -------------------------------------------------------------------

struct Relay {
  const char* name;
  const char* method;
  json params;
  json command;         // the body's "params"
  const char* agent_method;
  json record;          // the node-side request record's params
  bool uid;             // the job keeps the caller's user id
  // Empty for pd-led and pd-info, which take no guard.
  std::vector<std::string> guarded;  // the guard entries held after the relay
};

// No reply is consumed here, so what the router stored and sent can be read while the request is
// still open. This pins what the reply area later depends on: the record's params and the job.
TEST_F(PdMethods, EachCommandGoesToItsNodeWithTheRecordsItsReplyReads) {
  // The command and the record differ on purpose. The command has only the members that were set,
  // plus defaults such as blocksize 4096; the record also keeps node_id, null for what was not
  // given, and the guard's key as `resource`. pd-led sends device_index as the text "2" but stores
  // the number 2 and the enclosure it found. An unuse by serial is keyed on the disk's path if the
  // serial is known, else on "ctl_serial " and the serial.
  const Relay kCases[] = {
      {"led", "pd-led", {{"node_id", kNode()}, {"enclosure_device", "/dev/ses1"}, {"device_index", 2}, {"fault", 1}},
       {{"enclosure_device", "/dev/ses1"}, {"device_index", "2"}, {"fault", 1}}, "ses_led",
       {{"node_id", kNode()}, {"device_index", 2}, {"enclosure_id", "e63"}, {"enclosure_device", "/dev/ses1"},
        {"fault", 1}, {"locate", nullptr}},
       true, {}},
      {"use with the defaults", "pd-use", {{"node_id", kNode()}, {"path", "/dev/da2"}},
       {{"path", "/dev/da2"}, {"blocksize", 4096}}, "disk-use",
       {{"node_id", kNode()}, {"path", "/dev/da2"}, {"blocksize", 4096}, {"serial_number", nullptr}, {"target", nullptr},
        {"resource", "/dev/da2"}},
       true, {"/dev/da2"}},
      {"use of an unknown disk, all given", "pd-use",
       json::array({kNode(), "/dev/nda12.nop", 512, "CTL-NEW", json::array({"t1", "t2"})}),
       {{"path", "/dev/nda12.nop"}, {"blocksize", 512}, {"serial_number", "CTL-NEW"}, {"target", {"t1", "t2"}}},
       "disk-use",
       {{"node_id", kNode()}, {"path", "/dev/nda12.nop"}, {"blocksize", 512}, {"serial_number", "CTL-NEW"},
        {"target", {"t1", "t2"}}, {"resource", "/dev/nda12"}},
       true, {"/dev/nda12"}},
      {"use: the same serial on another node does not stop it", "pd-use",
       {{"node_id", kNode()}, {"path", "/dev/da4"}, {"serial_number", "CTL-FAR"}},
       {{"path", "/dev/da4"}, {"blocksize", 4096}, {"serial_number", "CTL-FAR"}}, "disk-use",
       {{"node_id", kNode()}, {"path", "/dev/da4"}, {"blocksize", 4096}, {"serial_number", "CTL-FAR"},
        {"target", nullptr}, {"resource", "/dev/da4"}},
       true, {"/dev/da4"}},
      {"unuse by the online serial keys on the disk's path", "pd-unuse",
       {{"node_id", kNode()}, {"serial_number", "CTL-ONLINE"}}, {{"serial_number", "CTL-ONLINE"}}, "disk-unuse",
       {{"node_id", kNode()}, {"serial_number", "CTL-ONLINE"}, {"path", nullptr}, {"resource", "/dev/da1"}}, true,
       {"/dev/da1"}},
      {"unuse by an unknown serial", "pd-unuse", json::array({kNode(), "CTL-GONE", nullptr}),
       {{"serial_number", "CTL-GONE"}}, "disk-unuse",
       {{"node_id", kNode()}, {"serial_number", "CTL-GONE"}, {"path", nullptr}, {"resource", "ctl_serial CTL-GONE"}},
       true, {"ctl_serial CTL-GONE"}},
      {"unspare of a spare", "pd-unspare", {{"node_id", kNode()}, {"path", "/dev/da3"}}, {{"path", "/dev/da3"}},
       "disk-unspare", {{"node_id", kNode()}, {"path", "/dev/da3"}, {"resource", "/dev/da3"}}, true, {"/dev/da3"}},
      {"unspare of a disk without role", "pd-unspare", {{"node_id", kNode()}, {"path", "/dev/da4.nop"}},
       {{"path", "/dev/da4.nop"}}, "disk-unspare",
       {{"node_id", kNode()}, {"path", "/dev/da4.nop"}, {"resource", "/dev/da4"}}, true, {"/dev/da4"}},
      {"spare without force", "pd-spare", {{"node_id", kNode()}, {"path", "/dev/da2"}},
       {{"path", "/dev/da2"}, {"force", false}}, "disk-spare",
       {{"node_id", kNode()}, {"path", "/dev/da2"}, {"force", false}, {"resource", "/dev/da2"}}, true, {"/dev/da2"}},
      {"spare of an unknown disk, forced", "pd-spare", json::array({kNode(), "/dev/da9", true}),
       {{"path", "/dev/da9"}, {"force", true}}, "disk-spare",
       {{"node_id", kNode()}, {"path", "/dev/da9"}, {"force", true}, {"resource", "/dev/da9"}}, true, {"/dev/da9"}},
      {"info", "pd-info", {{"node_id", kNode()}, {"path", "/dev/nda3.nop"}}, {{"path", "/dev/nda3.nop"}}, "disk-info",
       {{"node_id", kNode()}, {"path", "/dev/nda3.nop"}}, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without a reply the guard of the previous row is still held. Several rows use /dev/da2 or
    // /dev/da4, so the later ones would be refused with -24504.
    stores().pd_guard().lock()->clear();
    const auto& sent = request(c.method, c.params);
    const std::string rpc_id = sent.id.to_string();
    const auto routed = route(sent);
    ASSERT_TRUE(routed) << routed.error().to_string();
    EXPECT_TRUE(routed->relayed);

    const auto to = commands(rpc_id, 1);
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].first.id, kNode());
    const std::vector<nivaro_test::AgentMessage> got{to[0].second};
    EXPECT_EQ(got[0].exchange, "ctrl_host");
    EXPECT_EQ(got[0].routing_key, fmt::format("host_{}", kNode()));
    // Compared as text and not as parsed JSON, so the exact bytes the agent receives are fixed,
    // including key order and the absence of blanks.
    EXPECT_EQ(got[0].body,
              json({{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", c.agent_method}, {"params", c.command}}).dump());
    // The request's id travels three times: in the body, as the correlation id and in a header of
    // its own.
    EXPECT_EQ(got[0].properties.correlation_id, rpc_id);
    EXPECT_EQ(got[0].header("rpc_id"), rpc_id);
    EXPECT_EQ(got[0].properties.reply_to, reply_queue());
    EXPECT_EQ(got[0].properties.content_type, "application/json");
    // Delivery mode 2 marks the message as persistent in AMQP.
    EXPECT_EQ(got[0].properties.delivery_mode, 2);

    const auto record = node_record(rpc_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->method, c.method);
    EXPECT_EQ(record->params, c.record);
    // The gathering fields start empty and one node is expected; `single_node` names the node
    // whose answer completes the request.
    EXPECT_EQ(record->response, json::object());
    EXPECT_EQ(record->node_list, json::object());
    EXPECT_EQ(record->nodes, 1);
    EXPECT_EQ(record->single_node, kNode());
    const auto job = job_record(rpc_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->method, c.method);
    EXPECT_EQ(job->reply_to, client().queue());
    EXPECT_TRUE(job->sync);
    EXPECT_EQ(job->required, 1);
    // pd-info is the one row whose job has no user id, although the caller's uid was 7 here too.
    EXPECT_EQ(job->uid, c.uid ? std::optional<std::int32_t>(7) : std::nullopt);
    // The count together with the loop shows that exactly the listed keys are held, each with this
    // request's id as owner.
    EXPECT_EQ(guards(), c.guarded.size());
    for (const auto& resource : c.guarded) EXPECT_TRUE(held(kNode(), resource, rpc_id)) << resource;
    EXPECT_EQ(journal(rpc_id, "process_result"), "") << "the reply area answers";
  }
}

// One disk, one operation: whichever name, method or node-side spelling the second request uses.
TEST_F(PdMethods, TheGuardKeysEveryNameOfADiskAlike) {
  // The reply is not taken, so this request keeps its guard for the rest of the test. The serial
  // is looked up first and the guard is held on /dev/da1, which is why the path with .nop below
  // meets it.
  const auto first = call("pd-unuse", {{"node_id", kNode()}, {"serial_number", "CTL-ONLINE"}});
  ASSERT_TRUE(first) << first.error().to_string();
  const auto by_path = call("pd-unuse", {{"node_id", kNode()}, {"path", "/dev/da1.nop"}});
  EXPECT_EQ(code_of(by_path), -24504);
  EXPECT_EQ(message_of(by_path), "Another destructive operation is already in progress on this disk");
  // The key includes the node: the same path on the other id must not be refused as busy. That
  // request may still fail for another reason, as no agent is there, so only the one code is
  // excluded.
  const auto same_path_other_node = call("pd-unuse", {{"node_id", kSilentNode()}, {"path", "/dev/da1"}});
  EXPECT_NE(code_of(same_path_other_node), -24504) << "another node's disk";

  const auto spare = call("pd-spare", {{"node_id", kNode()}, {"path", "/dev/da2"}});
  ASSERT_TRUE(spare) << spare.error().to_string();
  // With /dev/da2 held by the spare above, a use under the .nop name, a second spare and an unuse
  // must each be refused, whichever method holds the disk.
  for (const auto& [method, params] : std::vector<std::pair<const char*, json>>{
           {"pd-use", {{"node_id", kNode()}, {"path", "/dev/da2.nop"}}},
           {"pd-spare", {{"node_id", kNode()}, {"path", "/dev/da2"}}},
           {"pd-unuse", {{"node_id", kNode()}, {"path", "/dev/da2"}}},
       }) {
    SCOPED_TRACE(method);
    const auto& sent = request(method, params);
    const auto routed = route(sent);
    EXPECT_EQ(code_of(routed), -24504);
    // The refused request must leave no records of its own. Those of the request that holds the
    // guard stay, as they have another id.
    EXPECT_FALSE(job_exists(sent.id.to_string()));
    EXPECT_FALSE(node_record(sent.id.to_string()));
  }
}

// A command no agent takes fails at once, keeps nothing and frees its guard for the next try.
TEST_F(PdMethods, ACommandThatCannotBeSentLeavesNothingBehind) {
  // The fixed start of the error; the reason that follows the colon is left out of the comparison.
  const std::string unrouted = fmt::format("Failed to publish to nodeside ctrl_host/host_{}: ", kSilentNode());
  // pd-use stands twice in a row on the same disk: had the first attempt kept its guard, the
  // second would give -24504 instead of the publish error.
  for (const auto& [method, params] : std::vector<std::pair<const char*, json>>{
           {"pd-use", {{"node_id", kSilentNode()}, {"path", "/dev/da5"}}},
           {"pd-use", {{"node_id", kSilentNode()}, {"path", "/dev/da5"}}},
           {"pd-unuse", {{"node_id", kSilentNode()}, {"serial_number", "CTL-FAR"}}},
           {"pd-spare", {{"node_id", kSilentNode()}, {"path", "/dev/da5"}}},
           {"pd-unspare", {{"node_id", kSilentNode()}, {"path", "/dev/da5"}}},
           {"pd-info", {{"node_id", kSilentNode()}, {"path", "/dev/da5"}}},
           {"pd-led", {{"node_id", kSilentNode()}, {"enclosure_device", "/dev/ses2"}, {"device_index", 5}, {"fault", 1}}},
       }) {
    SCOPED_TRACE(method);
    const auto& sent = request(method, params);
    const auto routed = route(sent);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed), -32603);
    EXPECT_TRUE(message_of(routed).starts_with(unrouted)) << message_of(routed);
    // By the time a command is published its records and guard may already exist, so a failed
    // publish has to take them back; otherwise the job would wait for an answer that cannot come
    // and the disk would stay blocked.
    EXPECT_FALSE(job_exists(sent.id.to_string()));
    EXPECT_FALSE(node_record(sent.id.to_string()));
    EXPECT_EQ(guards(), 0u);
  }
}

// The methods that wait for a node's answer themselves need the waiter table: without it they
// fail at once, having asked no node, stored no question and kept no guard.
TEST_F(PdMethods, WithoutTheWaiterTableNoNodeIsAsked) {
  // Stores with a database connection and nothing else set up. The other request stores of the
  // stand are not touched, which is why the guard is read from `bare` at the end.
  ndd::stores::RequestStores bare;
  ASSERT_TRUE(bare.set_sqlite_connection(services().sqlite));
  struct Case {
    const char* method;
    json params;
    // pd-pools-status adds "-pps-" and the node id, pd-replace adds "-pdrlookup". The checks below
    // look under this key and under the plain id.
    std::string question;  // what the key of the node's question adds to the request's id
  };
  const Case kCases[] = {
      {"pd-pools-status", {{"node_id", kNode()}}, fmt::format("-pps-{}", kNode())},
      {"pd-replace", {{"node_id", kNode()}, {"pool", "pdtank"}, {"device", "da1"}, {"new_device", "/dev/da2"}},
       "-pdrlookup"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const auto& sent = request(c.method, c.params);
    const std::string rpc_id = sent.id.to_string();
    const std::string question = rpc_id + c.question;
    const auto routed = route(sent, &bare);
    ASSERT_FALSE(routed) << "not a placeholder row, not a relayed command";
    // For pd-pools-status this matters most: a node that cannot be read normally becomes a
    // placeholder row in a successful answer, but a missing waiter table must fail the request.
    EXPECT_EQ(code_of(routed), -32603);
    EXPECT_EQ(routed.error().to_string(), "Internal error: CallbackWaiters not initialized");
    EXPECT_TRUE(sent_to(node(0), question).empty());
    EXPECT_TRUE(sent_to(node(0), rpc_id).empty());
    EXPECT_FALSE(job_exists(question));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_TRUE(bare.pd_guard().lock()->empty()) << "the pool and the donor are free";
  }
}

// ---- Through the node's reply -----------------------------------------------------------------

struct RoundTrip {
  const char* name;
  const char* method;
  json params;
  const char* agent_method;
  nivaro_test::NsAnswer answer;
  json client;  // the client's "result" or "error"
  bool success;
  // The journal column as text: the code of the result or of the error.
  const char* process_result;
  // A borrowed pointer, like the expected state below it; the text behind it must live as long as
  // the table of cases.
  const char* disk_query;  // the disk columns afterwards
  const char* disk_state;
};

// The whole way: the router sends the command, the agent gives its scripted answer, the consumer
// updates the disk, answers the client, closes the journal and removes the records and the guard.
TEST_F(PdMethods, EachCommandIsAnsweredFromItsNodesReply) {
  // concat_ws() leaves out NULL columns, so a column that can be NULL is wrapped in coalesce where
  // its absence has to be visible in the result. Booleans come out as t and f.
  const auto disk = [](const char* serial, const char* columns) {
    return fmt::format("SELECT concat_ws('/', {}) FROM storage.physical_disk WHERE serial = '{}'", columns, serial);
  };
  // Named strings because the cases below keep their c_str(); temporaries would be gone before the
  // loop runs.
  const std::string leds = disk("PD-FREE", "led_uid, led_fault");
  const std::string online_free = disk("PD-FREE", "coalesce(ctl_serial, 'NULL')");
  const std::string online = disk("PD-ONLINE", "coalesce(ctl_serial, 'NULL')");
  const std::string role_free = disk("PD-FREE", "lifecycle, spare_magic");
  const std::string role_spare = disk("PD-SPARE", "lifecycle, spare_magic");
  const std::string role_norole = disk("PD-NOROLE", "coalesce(lifecycle, 0), spare_magic");
  // The node's role word decides the stored role: SPARE gives 2/t, UNUSED 3/f and ZFS-POOL 1/f,
  // the last from a pd-info on a disk that had no role. The LED answer's numbers reach the client
  // as text, and fault 1 with locate 0 is stored as f/t. In the last two rows the node fails: the
  // disk keeps its seeded state, and a result with code 0 reaches the client as an error without
  // its data.
  const RoundTrip kCases[] = {
      {"led", "pd-led",
       {{"node_id", kNode()}, {"enclosure_device", "/dev/ses1"}, {"device_index", 2}, {"fault", 1}, {"locate", 0}},
       "ses_led", nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"fault", 1}, {"locate", 0}}}}),
       {{"code", 1}, {"data", {{"fault", "1"}, {"locate", "0"}}}}, true, "1", leds.c_str(), "f/t"},
      {"use", "pd-use", {{"node_id", kNode()}, {"path", "/dev/da2"}, {"serial_number", "CTL-NEW"}}, "disk-use",
       nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"serial_number", "CTL-NEW"}}}}),
       {{"code", 1}, {"data", {{"serial_number", "CTL-NEW"}}}}, true, "1", online_free.c_str(), "CTL-NEW"},
      {"unuse by serial", "pd-unuse", {{"node_id", kNode()}, {"serial_number", "CTL-ONLINE"}}, "disk-unuse",
       nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"serial_number", "CTL-ONLINE"}}}}),
       {{"code", 1}, {"data", {{"serial_number", "CTL-ONLINE"}}}}, true, "1", online.c_str(), "NULL"},
      {"spare", "pd-spare", {{"node_id", kNode()}, {"path", "/dev/da2"}}, "disk-spare",
       nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "SPARE"}}}}),
       {{"code", 1}, {"data", {{"used", "SPARE"}}}}, true, "1", role_free.c_str(), "2/t"},
      {"unspare", "pd-unspare", {{"node_id", kNode()}, {"path", "/dev/da3"}}, "disk-unspare",
       nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "UNUSED"}}}}),
       {{"code", 1}, {"data", {{"used", "UNUSED"}}}}, true, "1", role_spare.c_str(), "3/f"},
      {"info", "pd-info", {{"node_id", kNode()}, {"path", "/dev/da4"}}, "disk-info",
       nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "ZFS-POOL"}, {"size", 100}}}}),
       {{"code", 1}, {"data", {{"used", "ZFS-POOL"}, {"size", 100}}}}, true, "1", role_norole.c_str(), "1/f"},
      {"use refused by the node", "pd-use", {{"node_id", kNode()}, {"path", "/dev/da2"}}, "disk-use",
       nivaro_test::NsAnswer::error(-5, "device busy"), {{"code", -5}, {"message", "device busy"}}, false, "-5",
       online_free.c_str(), "NULL"},
      {"spare failed with a result code", "pd-spare", {{"node_id", kNode()}, {"path", "/dev/da2"}}, "disk-spare",
       nivaro_test::NsAnswer::result({{"code", 0}, {"message", "not now"}, {"data", {{"used", "SPARE"}}}}),
       {{"code", 0}, {"message", "not now"}}, false, "0", role_free.c_str(), "3/f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows work on the same few disks and each changes them, so every case starts from the
    // seeded state; a disk already made a spare would be refused by the next pd-spare.
    reseed_disks();
    answer(node(0), c.agent_method, c.answer);
    const auto& sent = request(c.method, c.params);
    const std::string rpc_id = sent.id.to_string();
    const auto routed = route_with_replies(sent, 1);
    ASSERT_TRUE(routed) << routed.error().to_string();
    EXPECT_TRUE(routed->relayed);

    const auto answered = client_replies(rpc_id);
    ASSERT_EQ(answered.size(), 1u);
    json expected = {{"id", rpc_id}, {"jsonrpc", "2.0"}};
    // A reply has either "result" or "error", so comparing the whole object also proves that the
    // other member is absent.
    expected[c.success ? "result" : "error"] = c.client;
    EXPECT_EQ(answered[0], expected);
    EXPECT_EQ(journal(rpc_id, "replied"), "t");
    EXPECT_EQ(journal(rpc_id, "process_result"), c.process_result);
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(node_record(rpc_id));
    EXPECT_EQ(guards(), 0u) << "the reply released the disk";
    // Read after the reply has been handled, since the database changes with the node's answer and
    // not with the request.
    EXPECT_EQ(scalar(c.disk_query), c.disk_state);
  }
  reseed_disks();
}

// Follows a replace through both of its exchanges. The donor's role is asked from the node itself,
// although the database has one too, and disk-replace goes out only after that answer.
TEST_F(PdMethods, AReplaceAsksTheNodeAboutTheDonorFirst) {
  reseed_disks();
  answer(node(0), "disk-info", nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "UNUSED"}}}}));
  answer(node(0), "disk-replace", nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"state", "resilvering"}}}}));
  const json params = {{"node_id", kNode()}, {"pool", "pdtank"}, {"device", "diskid/DISK-OLD"}, {"new_device", "/dev/da2"}};
  const auto& sent = request("pd-replace", params);
  const std::string rpc_id = sent.id.to_string();
  // Two replies: the lookup's, which the router is waiting for, and that of the replace, which
  // answers the client.
  const auto routed = route_with_replies(sent, 2);
  ASSERT_TRUE(routed) << routed.error().to_string();
  EXPECT_TRUE(routed->relayed);

  // The lookup has its own id, the request's with "-pdrlookup" added, so its reply cannot be taken
  // for the answer to the client's request.
  const auto lookup = commands(rpc_id + "-pdrlookup", 1);
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].second.json, json({{"id", rpc_id + "-pdrlookup"},
                                         {"jsonrpc", "2.0"},
                                         {"method", "disk-info"},
                                         {"params", {{"path", "/dev/da2"}}}}));
  const auto replace = commands(rpc_id, 1);
  ASSERT_EQ(replace.size(), 1u);
  // The agent's member is spelled "new-device" with a dash, while the client's is new_device.
  EXPECT_EQ(replace[0].second.json, json({{"id", rpc_id},
                                          {"jsonrpc", "2.0"},
                                          {"method", "disk-replace"},
                                          {"params", {{"pool", "pdtank"}, {"device", "diskid/DISK-OLD"},
                                                      {"new-device", "/dev/da2"}}}}));
  EXPECT_FALSE(job_exists(rpc_id + "-pdrlookup")) << "the lookup's job ends with it";
  // The lookup is settled inside the dispatcher; its reply must not reach the client's queue.
  EXPECT_TRUE(no_client_reply(rpc_id + "-pdrlookup"));
  const auto answered = client_replies(rpc_id);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], json({{"id", rpc_id}, {"jsonrpc", "2.0"},
                               {"result", {{"code", 1}, {"data", {{"state", "resilvering"}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(node_record(rpc_id));
  EXPECT_EQ(guards(), 0u) << "the pool and the donor are free again";
  // PD-FREE started as 3/f. The new role is written when the replace succeeds, so a later
  // pd-unspare of this disk is refused by the database check.
  EXPECT_EQ(scalar("SELECT concat_ws('/', lifecycle, spare_magic) FROM storage.physical_disk WHERE serial = 'PD-FREE'"),
            "1/f")
      << "the donor is a pool member now";
  reseed_disks();
}

// Both kinds of doubt stop the request before disk-replace: -24907 when the node names a role that
// is not free, -24908 when its answer gives no usable role. The rows follow the verdicts NotFree
// and Unknown.
TEST_F(PdMethods, ADonorInAnyDoubtStopsTheReplace) {
  struct Case {
    const char* name;
    nivaro_test::NsAnswer lookup;
    std::int32_t code;
  };
  const Case kCases[] = {
      {"a pool member", nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "ZFS-POOL"}}}}), -24907},
      {"spare in lower case", nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "spare"}}}}), -24907},
      {"an unsuccessful lookup", nivaro_test::NsAnswer::result({{"code", 0}, {"data", {{"used", "SPARE"}}}}), -24908},
      {"no role", nivaro_test::NsAnswer::result({{"code", 1}, {"data", json::object()}}), -24908},
      {"an error", nivaro_test::NsAnswer::error(-1, "no such disk"), -24908},
  };
  const json params = {{"node_id", kNode()}, {"pool", "pdtank"}, {"device", "da1"}, {"new_device", "/dev/da2"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    answer(node(0), "disk-info", c.lookup);
    const auto& sent = request("pd-replace", params);
    const std::string rpc_id = sent.id.to_string();
    // One reply only, the lookup's; waiting for a second would be waiting for a command that must
    // not be sent.
    const auto routed = route_with_replies(sent, 1);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed), c.code) << message_of(routed);
    EXPECT_EQ(commands(rpc_id + "-pdrlookup", 1).size(), 1u);
    EXPECT_TRUE(sent_to(node(0), rpc_id).empty()) << "no disk-replace";
    EXPECT_FALSE(job_exists(rpc_id + "-pdrlookup"));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(node_record(rpc_id));
    // The pool, the donor and the replaced disk were guarded while the lookup ran; the refusal has
    // to free all of them.
    EXPECT_EQ(guards(), 0u);
  }
}

// A replace takes three guards: its pool, the donor and the disk being replaced. Each is blocked
// in turn by another owner, and each refusal must give back what the request had already taken.
TEST_F(PdMethods, AReplaceNeedsItsPoolAndItsDonorFree) {
  // The donor carries .nop on purpose: the guard taken by hand below uses the bare /dev/da2 and
  // must still collide.
  const json params = {{"node_id", kNode()}, {"pool", "pdtank"}, {"device", "da1"}, {"new_device", "/dev/da2.nop"}};
  // A busy pool has its own code and text, different from the one for a busy disk.
  ASSERT_TRUE(stores().pd_guard().try_acquire(kNode(), "pdtank", "another replace"));
  const auto pool_busy = call("pd-replace", params);
  EXPECT_EQ(code_of(pool_busy), -24906);
  EXPECT_EQ(message_of(pool_busy), "A replace is already in progress on this pool");
  stores().pd_guard().release(kNode(), "pdtank", "another replace");

  ASSERT_TRUE(stores().pd_guard().try_acquire(kNode(), "/dev/da2", "a pd-use"));
  const auto donor_busy = call("pd-replace", params);
  EXPECT_EQ(code_of(donor_busy), -24504);
  // The one entry left is that of the pd-use set by hand; a second would mean that the refused
  // replace had kept its pool.
  EXPECT_EQ(guards(), 1u) << "the pool's guard went with the refusal";
  stores().pd_guard().release(kNode(), "/dev/da2", "a pd-use");

  // The disk taken out of the pool is guarded by its path, however the pool names it.
  ASSERT_TRUE(stores().pd_guard().try_acquire(kNode(), "/dev/da1", "a pd-unuse"));
  const auto device_busy = call("pd-replace", params);
  EXPECT_EQ(code_of(device_busy), -24504);
  EXPECT_EQ(guards(), 1u) << "the pool's and the donor's guards went with the refusal";
  stores().pd_guard().release(kNode(), "/dev/da1", "a pd-unuse");

  // Another pool of the node is not blocked by a replace of this one.
  ASSERT_TRUE(stores().pd_guard().try_acquire(kNode(), "pdother", "a replace elsewhere"));
  answer(node(0), "disk-info", nivaro_test::NsAnswer::result({{"code", 1}, {"data", {{"used", "SPARE"}}}}));
  const auto& sent = request("pd-replace", params);
  // Only the lookup's reply is taken, so the replace is still pending afterwards and its guards
  // and record can be inspected.
  const auto routed = route_with_replies(sent, 1);
  ASSERT_TRUE(routed) << routed.error().to_string();
  const std::string rpc_id = sent.id.to_string();
  EXPECT_TRUE(held(kNode(), "pdtank", rpc_id));
  EXPECT_TRUE(held(kNode(), "/dev/da2", rpc_id));
  // The record lists all three guard keys, as the reply area works from this record and not from
  // the request. The keys are normalized, while device and new_device stay as the client wrote
  // them.
  EXPECT_EQ(node_record(rpc_id)->params,
            (json{{"node_id", kNode()}, {"pool", "pdtank"}, {"device", "da1"}, {"new_device", "/dev/da2.nop"},
                  {"resource", "pdtank"}, {"donor_resource", "/dev/da2"}, {"device_resource", "/dev/da1"}}));
  EXPECT_TRUE(no_client_reply(rpc_id)) << "the disk-replace reply answers";
  EXPECT_TRUE(held(kNode(), "/dev/da1", rpc_id));
  // Neither a spare nor an unuse of the disk being replaced runs meanwhile.
  EXPECT_EQ(code_of(call("pd-spare", {{"node_id", kNode()}, {"path", "/dev/da1"}, {"force", false}})), -24504);
  // Both methods meet the guard on /dev/da1, which the replace holds although the client named
  // that disk as "da1".
  EXPECT_EQ(code_of(call("pd-unuse", {{"node_id", kNode()}, {"path", "/dev/da1"}})), -24504);
}

TEST_F(PdMethods, PoolsStatusOfOneNode) {
  // Three rows for the three cases: a pool at depth 0 gets the node's id, its member at depth 1
  // stays as it is, and a pool that already names node 7 keeps that number.
  answer(node(0), "pools_status",
         nivaro_test::NsAnswer::result(
             {{"code", 1},
              {"data", json::array({{{"depth", 0}, {"name", "pdtank"}, {"health", "ONLINE"}},
                                    {{"depth", 1}, {"name", "da1"}},
                                    {{"depth", 0}, {"name", "pdx"}, {"node", 7}}})}}));
  const auto& sent = request("pd-pools-status", {{"node_id", kNode()}});
  const auto routed = route_with_replies(sent, 1);
  ASSERT_TRUE(routed) << routed.error().to_string();
  // The router gathers the answer and returns it as the result, so no job is left for the reply
  // area to finish.
  EXPECT_FALSE(routed->relayed) << "answered in place";
  EXPECT_EQ(routed->result.value().at("data"),
            json::array({{{"depth", 0}, {"name", "pdtank"}, {"health", "ONLINE"}, {"node", kNode()}},
                         {{"depth", 1}, {"name", "da1"}},
                         {{"depth", 0}, {"name", "pdx"}, {"node", 7}}}));
  // The key carries the node id, so the questions one request sends to several nodes have
  // different ids and their replies can be told apart.
  const std::string key = fmt::format("{}-pps-{}", sent.id.to_string(), kNode());
  const auto to = commands(key, 1);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].second.json, json({{"id", key}, {"jsonrpc", "2.0"}, {"method", "pools_status"},
                                     {"params", json::object()}}));
  EXPECT_FALSE(job_exists(key));
  EXPECT_TRUE(no_client_reply(key)) << "a node's question never answers a client";
}

TEST_F(PdMethods, PoolsStatusOfTheClusterMarksEveryNodeItCouldNotRead) {
  // node 0 answers; node 1 answers without data; an enabled node that is not ONLINE, and an
  // ONLINE node without agent, stand as placeholders at the end; a disabled node is left out.
  answer(node(0), "pools_status",
         nivaro_test::NsAnswer::result({{"code", 1}, {"data", json::array({{{"depth", 0}, {"name", "pdtank"}}})}}));
  // The code is 0, so the row that comes with it is not used and node 1 ends up as a placeholder.
  answer(node(1), "pools_status", nivaro_test::NsAnswer::result({{"code", 0}, {"data", json::array({{{"depth", 0}}})}}));
  // An id next to the silent one, used only in the cluster's list. Its state "online" in lower
  // case does not count as ONLINE, so it is not asked.
  const std::int32_t offline = kSilentNode() - 1;
  cluster_answer = json{{"response", json::array({
                                         {{"id", kNode()}, {"nodename", "a"}, {"enabled", true}, {"state", "ONLINE"}},
                                         {{"id", offline}, {"nodename", "b"}, {"enabled", true}, {"state", "online"}},
                                         {{"id", kOtherNode()}, {"nodename", "c"}, {"enabled", true}, {"state", "ONLINE"}},
                                         {{"id", 5}, {"nodename", "d"}, {"enabled", false}, {"state", "ONLINE"}},
                                         {{"id", kSilentNode()}, {"nodename", "e"}, {"enabled", true}, {"state", "ONLINE"}},
                                     })}}
                       .dump();
  const auto& sent = request("pd-pools-status", json::object());
  // Two replies, from the nodes that have agents. The command to the silent node cannot be
  // delivered, yet that costs the request only a placeholder and not its success.
  const auto routed = route_with_replies(sent, 2);
  ASSERT_TRUE(routed) << routed.error().to_string();
  const auto degraded = [](std::int32_t n) { return json{{"depth", 0}, {"health", "UNAVAILABLE"}, {"node", n}}; };
  // The answers of the nodes that replied come first; the nodes that could not be asked follow.
  // The disabled id 5 does not appear at all.
  EXPECT_EQ(routed->result.value().at("data"),
            json::array({{{"depth", 0}, {"name", "pdtank"}, {"node", kNode()}}, degraded(kOtherNode()),
                         degraded(offline), degraded(kSilentNode())}));
  // The lookup jobs of the silent node must be gone too, although no reply ever closed them.
  for (auto n : {kNode(), kOtherNode(), kSilentNode()})
    EXPECT_FALSE(job_exists(fmt::format("{}-pps-{}", sent.id.to_string(), n)));

  // A cluster whose only node is disabled leaves nobody to ask: the answer is a success with an
  // empty list and no placeholder.
  cluster_answer = json{{"response", json::array({{{"id", kNode()}, {"nodename", "a"}, {"enabled", false},
                                                   {"state", "ONLINE"}}})}}
                       .dump();
  const auto& none = request("pd-pools-status", json::array({nullptr}));
  const auto empty = route(none);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->result.value().at("data"), json::array());
  EXPECT_TRUE(sent_to(node(0), fmt::format("{}-pps-{}", none.id.to_string(), kNode())).empty());

  // Without a node list it is not known which nodes are missing, so this is an error of the whole
  // request and not a list of placeholders.
  cluster_answer = R"({"error":"cluster down"})";
  const auto down = call("pd-pools-status", json::object());
  EXPECT_EQ(code_of(down), -25003);
  EXPECT_EQ(message_of(down), "Can't get cluster node list; can't query pools status");
}
}  // namespace
