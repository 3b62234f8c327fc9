// golden-image-remove, golden-image-clones and the start-up recovery of removals, end to end on
// the VM stand: storage agents played on the real broker for nodes 391 and 392 (node 393 is listed
// by the cluster manager but runs no agent, so nothing takes its commands), their replies carried
// back through this suite's storage reply queue to the storage reply area and on to the waiting
// fan-out, the cluster manager played over ZeroMQ, the security log writing to the cluster
// database. Callers: 3931 within vDC 31, 3932 within vDC 32, uid 1 unrestricted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <pqxx/pqxx>
#include <nlohmann/json.hpp>

#include "callbacks/storage/area.hpp"
#include "methods/os_image/golden_image_clones.hpp"
#include "methods/os_image/golden_image_remove.hpp"
#include "nivaro_observability/testing.hpp"
#include "router/security_log_fixture.hpp"
#include "support/env.hpp"
#include "support/held_table.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace golden_image_test {
namespace {

using nlohmann::json;
namespace osi = ndd::methods::os_image;

constexpr std::int32_t kA = 391;
constexpr std::int32_t kB = 392;
// No agent consumes this node's queue, so a command to it fails at publish instead of timing out;
// ClonesPerNodeAndPool checks the warning that results.
constexpr std::int32_t kNoAgent = 393;
// SetUp writes both images afresh. This one belongs to vDC 31, is linked to it and is active on
// both pools; kOther is shared, has no owner and no per-pool status.
constexpr const char* kImage = "39300000-0000-4000-8000-000000000001";
constexpr const char* kOther = "39300000-0000-4000-8000-000000000002";
// The last path segment of the image's zvol, 'tank/images/deb12-393'. The agents are sent this
// name alone, without the path before it.
constexpr const char* kVolume = "deb12-393";

// What a node's storage agent does with a command: the reply's "result" or "error" member, or
// nothing (silent).
using NodeScript = std::function<std::optional<json>(const json& command)>;

// Shared by the test bodies and the agents' responders. The mutex guards both members: a responder
// looks up its script and records the command while a test may be replacing scripts or reading the
// list.
struct Scene {
  std::mutex mutex;
  std::map<std::int32_t, NodeScript> nodes;
  std::vector<std::pair<std::int32_t, json>> commands;
};
// One scene serves the whole suite, because the responders are installed once and outlive the
// single test. SetUp therefore has to reset it.
Scene& scene() {
  static Scene s;
  return s;
}

// Names pool gpa whichever node replies, so node 392 also answers with gpa when it goes through
// clones_then. That is enough for a check that looks for clones, since the set is empty.
std::optional<json> clones_free(const json&) {
  return json{{"result", {{"code", 0}, {"data", {{"pools", {{"gpa", {{"clones", json::object()}}}}}}}}}};
}
std::optional<json> removed(const json&) { return json{{"result", {{"code", 0}, {"data", {{"gpa", json::object()}}}}}}; }
// Both commands answered the way a healthy node with pool `pool` answers them.
NodeScript healthy(std::string pool) {
  // The pool name is captured by value, as the script stays in the scene after this call has
  // returned.
  return [pool](const json& c) -> std::optional<json> {
    if (c.value("method", "") == "golden-image-clones")
      return json{{"result", {{"code", 0}, {"data", {{"pools", {{pool, {{"clones", json::object()}}}}}}}}}};
    // Any method other than golden-image-clones is answered as a successful removal that names the
    // pool.
    return json{{"result", {{"code", 0}, {"data", {{"pools", {{pool, json::object()}}}}}}}};
  };
}
// Lets the node pass the dependency check, so that `remove` decides the outcome of the removal
// step alone. A script that failed both commands would be refused at the check and never reach the
// removal.
NodeScript clones_then(std::function<std::optional<json>(const json&)> remove) {
  return [remove](const json& c) -> std::optional<json> {
    if (c.value("method", "") == "golden-image-clones") return clones_free(c);
    return remove(c);
  };
}

// Builds the cluster manager's answer: {391, true, "ONLINE"} becomes [391,"n391",true,"ONLINE"]
// inside "response". An empty argument gives an empty list, which is a valid answer naming no
// node.
std::string cluster_list(const std::vector<std::tuple<int, bool, std::string>>& nodes) {
  json list = json::array();
  for (const auto& [id, enabled, state] : nodes) list.push_back(json::array({id, fmt::format("n{}", id), enabled, state}));
  return json{{"response", list}}.dump();
}

// The stand, its agents and the reply queue come up once for the suite, while rows, scripts and
// the security log are renewed for each test. Tests that loop over cases call SetUp and TearDown
// themselves, so both must bear being repeated: gtest's own SetUp comes before the first case and
// its own TearDown after the last.
class GoldenImages : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    // Storage agents are started for 391 and 392 only. The two pool rows give the guids that
    // ClonesPerNodeAndPool expects in place of pool names: gpa is 939101 and gpb is 939201.
    vm_stand_up({.name = "goldimg",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .storage_nodes = {kA, kB},
                 .cluster = answer_always(cluster_list({{kA, true, "ONLINE"}, {kB, true, "ONLINE"}})),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (391, 'n391', '10.39.1.1', 1024, 4), (392, 'n392', '10.39.2.1', 1024, 4);
                   INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES
                       (939101, 'gpa', 391, 1, 0), (939201, 'gpb', 392, 1, 0);
                   INSERT INTO management.vdc (id, name) VALUES (31, 'v31'), (32, 'v32') ON CONFLICT DO NOTHING;
                 )",
                 .then = [] {
                   // The security log and the recovery use the stand's own database, which is also
                   // where events() looks for what they wrote.
                   services().security_postgres = services().postgres;
                   // The node number is captured by value for each responder, so that a command is
                   // recorded under the node that got it and answered by that node's script.
                   for (const std::int32_t node : {kA, kB})
                     storage_agent_of(node)->respond(
                         [](const nivaro_test::AgentMessage&) { return true; },
                         [node](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                           // The script is copied out under the lock and run after its release.
                           // Some scripts query the database, write an event or take a table lock,
                           // and must not keep the other node's responder or a waiting test off
                           // the scene meanwhile.
                           NodeScript script;
                           {
                             std::lock_guard lock(scene().mutex);
                             // Recorded before the script is run, so a command that gets no answer
                             // still counts. ACancelledRemovalSettlesTheImage relies on this to
                             // see that node 392 holds its removal command.
                             scene().commands.emplace_back(node, m.json);
                             if (auto it = scene().nodes.find(node); it != scene().nodes.end()) script = it->second;
                           }
                           // A node without a script and a script returning nullopt come to the
                           // same: no reply is sent, and the request has to deal with a silent
                           // node.
                           auto reply = script ? script(m.json) : std::nullopt;
                           // Scripts supply just "result" or "error". The id and method are copied
                           // from the command below, so that the reply matches the request waiting
                           // for it.
                           if (!reply) return std::nullopt;
                           (*reply)["id"] = m.rpc_id();
                           (*reply)["jsonrpc"] = "2.0";
                           (*reply)["method"] = m.method();
                           return nivaro_test::AgentReply::raw(reply->dump());
                         });
                   // The storage reply queue of this suite's commands, handed to the storage area.
                   auto login = nivaro_test::broker_login(kStorageHost);
                   if (!login) return login.error();
                   // Plays the service's side of the reply path: it declares the queue that the
                   // agents' replies go to and consumes it for the suite.
                   auto replies = nivaro_test::AgentSim::start(
                       {.login = *login, .queue = services().config.amqp_queue_prefix + "reply_queue", .declare = true});
                   if (!replies) return replies.error();
                   // `replies` is a local of this lambda, so the consumer is moved into keep() to
                   // go on running once the lambda returns.
                   keep(std::move(*replies))
                       .respond([](const nivaro_test::AgentMessage&) { return true; },
                                [](const nivaro_test::AgentMessage& m) {
                                  (void)deliver_body(m.properties.correlation_id.value_or("unknown"), m.body);
                                  // A reply is passed on under its correlation id and gets no
                                  // answer of its own, hence the empty optional.
                                  return std::optional<nivaro_test::AgentReply>();
                                });
                   return std::string();
                 }});
  }
  // Brings scripts, rows and events back to a known start: both nodes healthy, no commands
  // recorded, no image events in the log, kImage active on gpa and gpb.
  void SetUp() override {
    VmStand::SetUp();
    {
      std::lock_guard lock(scene().mutex);
      scene().nodes = {{kA, healthy("gpa")}, {kB, healthy("gpb")}};
      scene().commands.clear();
    }
    // Rows that refer to the images are deleted before the images themselves, then the images are
    // inserted again, so this can run any number of times over what a removal or an earlier case
    // left. The doubled braces are fmt's escape for the braces of the JSON document; {0}, {1} and
    // {2} are the two ids and the volume name.
    exec(fmt::format(R"(
      DELETE FROM vm.machine WHERE os_profile IN ('{0}', '{1}');
      DELETE FROM vm.link_image_vdc WHERE os_profile_id IN ('{0}', '{1}');
      DELETE FROM vm.os_profile WHERE id IN ('{0}', '{1}');
      DELETE FROM security.security_event_log WHERE object_type = 'os_image';
      INSERT INTO vm.os_profile (id, name, type_id, state, zvol, is_cluster_shared, owner_vdc, per_pool_status) VALUES
          ('{0}', 'deb12', 2, 'active', 'tank/images/{2}', false, 31,
           '{{"gpa": {{"status": "active", "node_id": 391}}, "gpb": {{"status": "active", "node_id": 392}}}}'),
          ('{1}', 'alpine', 2, 'active', 'tank/images/alpine-393', true, NULL, NULL);
      INSERT INTO vm.link_image_vdc (os_profile_id, vdc_id) VALUES ('{0}', 31);
    )", kImage, kOther, kVolume));
    // emplace ends a log that is still there before it makes the new one, which matters when a
    // looping test calls SetUp again without a TearDown between.
    log_.emplace(services());
  }
  void TearDown() override { log_.reset(); }

  // Replaces the node's script for the commands that follow, until the next SetUp puts the healthy
  // one back. In a loop it must therefore come after SetUp.
  static void nodes_answer(std::int32_t node, NodeScript script) {
    std::lock_guard lock(scene().mutex);
    scene().nodes[node] = std::move(script);
  }
  // "<node> <method> <params>" of every command the agents got.
  static std::vector<std::string> commands() {
    // The agents are settled before the mutex is taken. Their responders need the same mutex for
    // each command, so waiting for them while holding it could not end.
    for (const std::int32_t node : {kA, kB}) (void)storage_agent_of(node)->settle();
    std::lock_guard lock(scene().mutex);
    std::vector<std::string> out;
    for (const auto& [node, c] : scene().commands)
      out.push_back(fmt::format("{} {} {}", node, c.value("method", ""), c.value("params", json()).dump()));
    // Commands reach the two agents in no fixed order, so the list is sorted to make it
    // comparable: by node, then by method. It therefore says nothing about which command came
    // first.
    std::ranges::sort(out);
    return out;
  }
  static ndd::auth::CallerGrants scoped(std::int32_t vdc) {
    ndd::auth::CallerGrants g;
    g.scopes.push_back({.attr_id = 1, .value = vdc, .role_id = 1});
    return g;
  }
  // Without a vDC the grants stay at their default, the unrestricted caller whose events carry
  // scope "global". With one, the caller is limited to that vDC.
  static nivaro_test::FrameSetup as(std::optional<std::int32_t> vdc, std::int32_t uid = 1) {
    nivaro_test::FrameSetup setup{.caller = {.uid = uid}, .remote = "127.0.0.1"};
    if (vdc) setup.grants = scoped(*vdc);
    return setup;
  }
  // Goes through parameter decoding as well as the method, so the -32602 refusals can be tested
  // here too. Parameters may be an object, a positional array or absent.
  static Called remove(std::optional<json> params, nivaro_test::FrameSetup setup = as(std::nullopt)) {
    return call_method("golden-image-remove", std::move(params), setup,
                       decoded<osi::GoldenImageRemoveParams>(&osi::golden_image_remove));
  }
  static Called clones(std::optional<json> params, nivaro_test::FrameSetup setup = as(std::nullopt)) {
    return call_method("golden-image-clones", std::move(params), setup,
                       decoded<osi::GoldenImageClonesParams>(&osi::golden_image_clones));
  }
  static json data(const Called& c) {
    EXPECT_TRUE(c.result) << message_of(c.result.error());
    // A failed call yields null after the failure is recorded, so the comparisons that follow fail
    // in the ordinary way instead of reading a result that is not there.
    if (!c.result) return nullptr;
    // The result is copied because `c` is const, while data() is called on a value that may be
    // moved from.
    auto value = *c.result;
    return std::move(value).data();
  }
  // `columns` is put into the SELECT as it stands, so any expression will do. "count(*)" shows
  // whether the row still exists: it gives "0" once the image is deleted.
  static std::string row(const char* id, const char* columns = "state") {
    return scalar(fmt::format("SELECT {} FROM vm.os_profile WHERE id = '{}'", columns, id));
  }
  // The image events written, oldest first, as "<type> <result> <details>".
  std::vector<std::string> events() {
    // The fixture's log is ended before the table is read. Anything that should be logged must be
    // done before this call, since the log does not come back until the next SetUp.
    log_.reset();
    // json_agg over no rows is NULL, which would not parse, hence the '[]'. In the output, dump()
    // writes keys in alphabetical order, so the expected strings in the tests have to list them
    // that way.
    const json rows = json::parse(scalar(
        "SELECT coalesce(json_agg(json_build_object('t', event_type, 'r', result, 'd', details, 'q', request_id, "
        "'u', user_id) ORDER BY id), '[]') FROM security.security_event_log WHERE object_type = 'os_image'"));
    std::vector<std::string> out;
    for (const auto& e : rows)
      out.push_back(fmt::format("{} {} {}", e["t"].get<std::string>(), e["r"].get<std::string>(), e["d"].dump()));
    return out;
  }

  // Optional so that events() can end the log in the middle of a test; the later reset in TearDown
  // then does nothing.
  std::optional<router_test::ScopedSecurityLog> log_;
};

// --- golden-image-remove -------------------------------------------------------------------------

TEST_F(GoldenImages, RemovalAcrossTheNodes) {
  // Two rounds are needed: both nodes must report no clones before either is told to remove the
  // volume.
  const auto called = remove(json{{"id", kImage}, {"confirmation", true}});
  EXPECT_EQ(data(called), json({{"failed_on", json::array()},
                                {"id", kImage},
                                {"nodes_skipped", json::array()},
                                {"removed_from", {kA, kB}},
                                {"state", "removed"}}));
  // "removed" is a state in the reply only; the row itself is deleted.
  EXPECT_EQ(row(kImage, "count(*)"), "0");
  const std::string name = fmt::format("{{\"name\":\"{}\"}}", kVolume);
  EXPECT_EQ(commands(), (std::vector<std::string>{"391 golden-image-clones " + name, "391 golden-image-remove " + name,
                                                  "392 golden-image-clones " + name, "392 golden-image-remove " + name}));
  // The intent comes first with the number of nodes to be asked, the outcome second with the nodes
  // that did remove the volume.
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"(config.image_remove_initiated success {"confirmation":true,"is_cluster_shared":false,"node_count":2,"scope":"global","vdc_ids":[31]})",
                R"(config.image_removed success {"is_cluster_shared":false,"removed_from":[391,392],"scope":"global","vdc_ids":[31]})"}));
  // Both events carry the id, user and address of the request, which is what later lets a
  // "removed" event be matched to its removal.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM security.security_event_log WHERE object_type = 'os_image' AND "
                               "request_id = '{}' AND user_id = 1 AND remote_ip = '127.0.0.1'", called.rpc_id)),
            "2");
  // The fan-out leaves no job behind.
  for (const auto& [node, c] : scene().commands) EXPECT_FALSE(job(c.value("id", ""))) << node;
}

// Node 391 removes the volume and 392 does not, once by a failure it reports and once by an
// internal error. The two differ in the reason given and in what becomes of pool gpb.
TEST_F(GoldenImages, RemovalEndsPartiallyWhereANodeDidNotRemove) {
  struct Case {
    const char* name;
    NodeScript b;
    json failed_on;
    json pool_b;
  };
  const Case cases[] = {
      {"node failed", clones_then([](const json&) -> std::optional<json> {
         // The reply names gpb in its data, so that pool is marked 'failed' with the node's own
         // message as the error.
         return json{{"result", {{"code", -1}, {"message", "busy"}, {"data", {{"gpb", json::object()}}}}}};
       }),
       json::array({json{{"node_id", kB}, {"reason", "busy"}}}), json{{"node_id", kB}, {"status", "failed"}, {"error", "busy"}}},
      {"internal error", clones_then([](const json&) -> std::optional<json> {
         // The reason becomes "internal" and the text "x" is not passed on. The reply names no
         // pool, so nothing replaces gpb's entry and it stays 'active'.
         return json{{"error", {{"code", -3}, {"message", "x"}}}, {"result", {{"code", -3}}}};
       }),
       json::array({json{{"node_id", kB}, {"reason", "internal"}}}), json{{"status", "active"}, {"node_id", kB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the image back as active, since the case before left it 'partial_active'.
    SetUp();
    nodes_answer(kB, c.b);
    // The positional form, id first and confirmation second, is accepted just like the named one.
    const auto called = remove(json::array({kImage, true}));
    auto got = data(called);
    EXPECT_EQ(got, json({{"failed_on", c.failed_on},
                         {"id", kImage},
                         {"nodes_skipped", json::array()},
                         {"partial_reason", "node_failure"},
                         {"removed_from", {kA}},
                         {"state", "partial_active"}}));
    const json status = json::parse(row(kImage, "per_pool_status"));
    EXPECT_EQ(row(kImage), "partial_active");
    EXPECT_EQ(status["gpa"], json({{"node_id", kA}, {"status", "removed"}}));
    EXPECT_EQ(status["gpb"], c.pool_b);
    EXPECT_EQ(status["_partial_reason"], "node_failure");
    EXPECT_EQ(status["_op"].value("rpc_id", ""), called.rpc_id);
    // The mark of the request stays in the document but without 'committed', the member that tells
    // recover_deleting a removal had got through.
    EXPECT_FALSE(status["_op"].contains("committed"));
    const auto written = events();
    ASSERT_EQ(written.size(), 2u);
    // The event lists the failed nodes by number alone; their reasons appear in the reply and in
    // the per-pool status.
    EXPECT_EQ(written[1],
              R"(config.image_remove_partial failure {"failed_on":[392],"is_cluster_shared":false,"nodes_skipped":[],"removed_from":[391],"scope":"global","vdc_ids":[31]})");
    TearDown();
  }
}

TEST_F(GoldenImages, EveryNodeFailingIsAFailedRemoval) {
  // Both nodes pass the dependency check and then fail with a code but neither message nor data.
  for (const std::int32_t node : {kA, kB})
    nodes_answer(node, clones_then([](const json&) -> std::optional<json> { return json{{"result", {{"code", -2}}}}; }));
  auto got = data(remove(json{{"id", kImage}, {"confirmation", true}}));
  // With nothing removed the image still ends 'partial_active', as after a partial failure. What
  // tells the two apart is the empty removed_from and the event, image_remove_failed instead of
  // image_remove_partial.
  EXPECT_EQ(got["state"], "partial_active");
  EXPECT_EQ(got["removed_from"], json::array());
  EXPECT_EQ(got["failed_on"].size(), 2u);
  const auto written = events();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[1].starts_with("config.image_remove_failed failure ")) << written[1];
}

TEST_F(GoldenImages, AnImageWithoutVolumeIsRemovedWithoutAskingANode) {
  // A NULL zvol means there is no volume to look for, unlike the path with an empty last segment
  // in RemovalRefusals, which is refused with -48013.
  exec(fmt::format("UPDATE vm.os_profile SET zvol = NULL WHERE id = '{}'", kImage));
  EXPECT_EQ(data(remove(json{{"id", kImage}, {"confirmation", true}}))["state"], "removed");
  EXPECT_EQ(row(kImage, "count(*)"), "0");
  EXPECT_EQ(commands(), std::vector<std::string>{});
}

// Every refusal leaves the image as it was and removes nothing on any node.
TEST_F(GoldenImages, RemovalRefusals) {
  struct Case {
    const char* name;
    std::optional<json> params;
    nivaro_test::FrameSetup setup;
    // Run after SetUp has rewritten the rows and scripts, since SetUp would undo it. An empty
    // function leaves the case at the healthy start.
    std::function<void()> arrange;
    std::int32_t code;
    // Looked for anywhere in the error's message, so a case may give just the telling part.
    std::string message;
    const char* blocked_reason;  // the blocked event's reason, when one is written
  };
  const json confirmed = {{"id", kImage}, {"confirmation", true}};
  // These helpers return a function to be run later, and hold their argument by value for that.
  // The statement's '{}' becomes the image id; fmt::runtime is needed because the text is not
  // known at compile time.
  const auto sql = [](std::string s) { return [s] { exec(fmt::format(fmt::runtime(s), kImage)); }; };
  const auto cluster = [](std::string text) { return [text] { answer_cluster(answer_always(text)); }; };
  const auto node_b = [](NodeScript s) { return [s] { nodes_answer(kB, s); }; };
  // The codes show the order of the checks. Caller 3932 asks without confirming and gets -48009,
  // so an image out of sight is reported as not found before confirmation is looked at. Seeing is
  // not enough to remove: vDC 31 gets -403 for the shared image and for one linked to it but owned
  // by vDC 32. For nodes, whatever keeps one from giving a full answer counts as dependencies
  // unknown, and the state must read exactly "ONLINE": "online" does not pass.
  const Case cases[] = {
      {"only the id", json::array({kImage}), as(std::nullopt), {}, -32602, "invalid length 1, expected struct Params with 2 elements", nullptr},
      {"no confirmation", json{{"id", kImage}}, as(std::nullopt), {}, -32602, "missing field `confirmation`", nullptr},
      {"id not a uuid", json{{"id", "x"}, {"confirmation", true}}, as(std::nullopt), {}, -32602, "UUID parsing failed", nullptr},
      {"unknown image", json{{"id", "39300000-0000-4000-8000-000000000009"}, {"confirmation", true}}, as(std::nullopt), {},
       -48009, "Golden image not found: 39300000-0000-4000-8000-000000000009", nullptr},
      {"not visible to vDC 32", json{{"id", kImage}, {"confirmation", false}}, as(32, 3932), {}, -48009,
       std::string("Golden image not found: ") + kImage, nullptr},
      {"shared, owned by no vDC", json{{"id", kOther}, {"confirmation", true}}, as(31, 3931), {}, -403, "Access denied", nullptr},
      {"linked to the caller, owned by another", confirmed, as(31, 3931), sql("UPDATE vm.os_profile SET owner_vdc = 32 WHERE id = '{}'"),
       -403, "Access denied", nullptr},
      {"not confirmed", json{{"id", kImage}, {"confirmation", false}}, as(31, 3931), {}, -48011,
       "Irreversible removal must be confirmed (confirmation: true)", nullptr},
      {"cluster manager failing", confirmed, as(std::nullopt), cluster(R"({"error": "down"})"), -48010, "ZMQ error: down", nullptr},
      {"empty volume name", confirmed, as(std::nullopt), sql("UPDATE vm.os_profile SET zvol = 'tank/images/' WHERE id = '{}'"),
       -48013, std::string("Golden image has no usable volume name: ") + kImage, nullptr},
      {"a VM uses it", confirmed, as(std::nullopt),
       sql("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, os_profile) "
           "VALUES (3901, 31, 'user-of-image', 1, 1, 1024, 1, 939101, '{}')"), -48012,
       std::string("Golden image has dependencies and cannot be removed: ") + kImage, "has_dependencies"},
      {"a node reports a clone", confirmed, as(std::nullopt), node_b([](const json&) -> std::optional<json> {
         // One clone on one node is enough to refuse, although node 391 reports none.
         return json{{"result", {{"code", 0}, {"data", {{"pools", {{"gpb", {{"clones", {{"vm-7", json::object()}}}}}}}}}}}};
       }),
       -48012, "cannot be removed", "has_dependencies"},
      {"a node offline", confirmed, as(std::nullopt),
       cluster(cluster_list({{kA, true, "ONLINE"}, {kB, true, "ONLINE"}, {kNoAgent, true, "OFFLINE"}})), -48014,
       std::string("Golden image dependencies cannot be checked on every node: ") + kImage, "dependencies_unknown"},
      {"a node disabled", confirmed, as(std::nullopt), cluster(cluster_list({{kA, true, "ONLINE"}, {kB, false, "ONLINE"}})),
       -48014, "cannot be checked", "dependencies_unknown"},
      {"no node listed", confirmed, as(std::nullopt), cluster(cluster_list({})), -48014, "cannot be checked",
       "dependencies_unknown"},
      {"no node online", confirmed, as(std::nullopt), cluster(cluster_list({{kA, true, "online"}})), -48014,
       "cannot be checked", "dependencies_unknown"},
      {"a node's command goes nowhere", confirmed, as(std::nullopt),
       cluster(cluster_list({{kA, true, "ONLINE"}, {kNoAgent, true, "ONLINE"}})), -48014, "cannot be checked",
       "dependencies_unknown"},
      {"a node answers with an error", confirmed, as(std::nullopt),
       node_b([](const json&) -> std::optional<json> { return json{{"error", {{"code", -5}, {"message", "no zfs"}}}}; }),
       -48014, "cannot be checked", "dependencies_unknown"},
      {"a node answers without pools", confirmed, as(std::nullopt),
       node_b([](const json&) -> std::optional<json> { return json{{"result", {{"code", 0}}}}; }), -48014,
       "cannot be checked", "dependencies_unknown"},
      {"a node could not list a pool's clones", confirmed, as(std::nullopt),
       node_b([](const json&) -> std::optional<json> {
         // An error in place of a pool's clones counts as unknown, not as an empty list, even
         // though the reply's own code is 0.
         return json{{"result", {{"code", 0}, {"data", {{"pools", {{"gpb", {{"error", "cannot open gpb"}}}}}}}}}};
       }),
       -48014, "cannot be checked", "dependencies_unknown"},
      // Node 392's agent answers node 391's dependency check first, with no clones: only 391 may.
      {"another node's agent answers for a node", confirmed, as(std::nullopt),
       [] {
         nodes_answer(kA, [](const json& c) -> std::optional<json> {
           if (c.value("method", "") != "golden-image-clones") return std::nullopt;
           // A complete reply with the right id and method. It differs from a real one in being
           // delivered under user n392 instead of by node 391.
           json forged = *clones_free(c);
           forged["id"] = c["id"];
           forged["jsonrpc"] = "2.0";
           forged["method"] = "golden-image-clones";
           (void)deliver(c["id"].get<std::string>(), forged,
                         {.area = &ndd::callbacks::storage::kArea, .user_id = std::string("n392")});
           // The true answer follows and names a clone. Had the first reply been taken, no clone
           // would be found and the removal would go ahead; the refusal with has_dependencies
           // shows that this one was used.
           return json{{"result", {{"code", 0}, {"data", {{"pools", {{"gpa", {{"clones", {{"vm-8", 1}}}}}}}}}}}};
         });
       },
       -48012, "cannot be removed", "has_dependencies"},
      {"already being removed", confirmed, as(std::nullopt), sql("UPDATE vm.os_profile SET state = 'deleting' WHERE id = '{}'"),
       -48004, std::string("Image is being deleted: os_profile ") + kImage, nullptr},
      {"still importing", confirmed, as(std::nullopt), sql("UPDATE vm.os_profile SET state = 'importing' WHERE id = '{}'"),
       -48004, "Image is being deleted", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.arrange) c.arrange();
    // State and per-pool status are joined into one string to compare both at once. In SQL,
    // joining with NULL gives NULL, so a missing status is turned into empty text to keep the
    // state visible.
    const std::string before = row(kImage, "state || ' ' || coalesce(per_pool_status::text, '')");
    const auto called = remove(c.params, c.setup);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    EXPECT_NE(message_of(called.result.error()).find(c.message), std::string::npos) << message_of(called.result.error());
    EXPECT_EQ(row(kImage, "state || ' ' || coalesce(per_pool_status::text, '')"), before);
    // Dependency checks may have been sent by the time of a refusal; a removal command may not.
    for (const auto& command : commands()) EXPECT_EQ(command.find("golden-image-remove"), std::string::npos) << command;
    const auto written = events();
    if (c.blocked_reason) {
      // A refusal over dependencies writes the blocked event and no intent, so the node check
      // comes before the intent.
      ASSERT_EQ(written.size(), 1u);
      EXPECT_TRUE(written[0].starts_with("config.image_remove_blocked_dependencies success ")) << written[0];
      EXPECT_NE(written[0].find(fmt::format("\"reason\":\"{}\"", c.blocked_reason)), std::string::npos) << written[0];
    } else if (c.code == -48004) {
      ASSERT_EQ(written.size(), 1u);  // the intent, written before the guarded mark refused
      EXPECT_TRUE(written[0].starts_with("config.image_remove_initiated ")) << written[0];
    } else {
      // The remaining refusals fall before anything is logged.
      EXPECT_EQ(written, std::vector<std::string>{});
    }
    TearDown();
  }
}

// A node that does not answer within the time-out may hold clones: the removal is refused.
TEST_F(GoldenImages, ASilentNodeRefusesTheRemoval) {
  // Node 392 gives no answer to the dependency check, so the request has to wait out its time-out.
  nodes_answer(kB, [](const json&) -> std::optional<json> { return std::nullopt; });
  const auto called = remove(json{{"id", kImage}, {"confirmation", true}});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -48014);
  EXPECT_EQ(row(kImage), "active");
  const auto written = events();
  ASSERT_EQ(written.size(), 1u);
  // The silent node is named in the blocked event, the same as one that could not be asked at all.
  EXPECT_NE(written[0].find(R"("nodes_skipped":[392])"), std::string::npos) << written[0];
}

// Without the durable intent nothing irreversible happens.
TEST_F(GoldenImages, AnUnrecordedIntentStopsTheRemoval) {
  // While the table is held the intent cannot be written, and the durable write runs into its
  // time-out.
  nivaro_test::HeldTable held(db_url(), "security.security_event_log");
  const auto called = remove(json{{"id", kImage}, {"confirmation", true}});
  held.release();
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -503);
  EXPECT_NE(message_of(called.result.error()).find("intent audit not recorded: durable write timed out after"),
            std::string::npos)
      << message_of(called.result.error());
  // The intent is written before the image is marked, so there is no state to undo: the row was
  // never set to 'deleting'.
  EXPECT_EQ(row(kImage), "active");
  for (const auto& command : commands()) EXPECT_EQ(command.find("golden-image-remove"), std::string::npos) << command;
}

// What the removal fan-out came to, node by node; a later node naming a pool replaces the earlier.
TEST(GoldenImageRemovalSummary, NodesAndPools) {
  namespace img = ndd::domain::os_image;
  // The nodes are out of order on purpose, and p2 is named twice, by node 5 as removed and then by
  // node 4 as an internal error. Node 9 did not reply and is also in the skipped list passed
  // below.
  const std::vector<img::NodeRemoveResult> results = {
      {5, {"p1", "p2"}, img::RemoveRemoved{0}},
      {3, {"p3"}, img::RemoveFailed{"busy"}},
      {4, {"p2"}, img::RemoveInternal{-3}},
      {9, {}, img::RemoveNoReply{}},
      {2, {}, img::RemoveRemoved{1}},
  };
  const auto s = osi::summarize_removal(results, {9, 7});
  // Lists come out sorted by node. The number inside RemoveRemoved makes no difference here: 0 and
  // 1 both count as removed.
  EXPECT_EQ(s.removed_from, (std::vector<std::int32_t>{2, 5}));
  EXPECT_EQ(json(s.failed_on), json::parse(R"([{"node_id":3,"reason":"busy"},{"node_id":4,"reason":"internal"}])"));
  // Node 9 comes in from both sides, the missing reply and the skipped list, and is listed once.
  EXPECT_EQ(s.nodes_skipped, (std::vector<std::int32_t>{7, 9}));
  // "Later" means later in the results, not a higher node number: for p2 node 4 follows node 5, so
  // the entry ends as node 4's failure. An internal error does mark a pool as failed when the
  // result names one.
  EXPECT_EQ(s.pool_patch, json::parse(R"({"p1":{"node_id":5,"status":"removed"},
                                          "p2":{"error":"internal","node_id":4,"status":"failed"},
                                          "p3":{"error":"busy","node_id":3,"status":"failed"}})"));
  EXPECT_FALSE(s.complete);
  // No results and nothing skipped counts as complete, which is what an image without a volume
  // needs in order to be deleted.
  const auto none = osi::summarize_removal({}, {});
  EXPECT_TRUE(none.complete);
  EXPECT_TRUE(none.removed_from.empty());
  // One missing reply is enough to make the removal incomplete, even with an empty skipped list.
  EXPECT_FALSE(osi::summarize_removal({{1, {}, img::RemoveNoReply{}}}, {}).complete) << "a silent node";
}

// A request whose "removed" event is in the log already (a removal stopped between that event and
// its commit, delivered again) commits without writing a second one.
TEST_F(GoldenImages, AnAlreadyLoggedRemovalIsNotLoggedTwice) {
  // The "removed" event is planted while node 391 handles its removal command: after the intent is
  // in the log and before the method gets to write its own event.
  nodes_answer(kA, [](const json& c) -> std::optional<json> {
    if (c.value("method", "") == "golden-image-remove") {
      // The request id, as its intent carries it.
      const auto request = ndd::core::Uuid::parse(scalar(
          "SELECT request_id FROM security.security_event_log WHERE event_type = 'config.image_remove_initiated'"));
      // The request id ties this event to the running removal. The other members filled in are the
      // type and object type under which a "removed" event is found.
      ndd::core::security::SecurityEvent e;
      e.event_type = ndd::security_log::SecurityEventType::ConfigImageRemoved;
      e.object_type = "os_image";
      e.request_id = request;
      (void)nivaro_test::run(services().security_log->write_security_event_durably(e));
    }
    return healthy("gpa")(c);
  });
  const auto called = remove(json{{"id", kImage}, {"confirmation", true}});
  EXPECT_EQ(data(called)["state"], "removed");
  EXPECT_EQ(row(kImage, "count(*)"), "0");
  // The one event is the planted one; a second would mean that the method had logged without
  // looking first.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM security.security_event_log WHERE event_type = "
                               "'config.image_removed' AND request_id = '{}'",
                               called.rpc_id)),
            "1");
}

// A removal that fails once the image is marked leaves it usable where it still is: here the
// durable "removed" event cannot be written (the log is locked against writes once the nodes
// have removed the volume), and the image ends 'partial_active' instead of staying 'deleting'.
TEST_F(GoldenImages, AFailureAfterTheMarkSettlesTheImage) {
  std::mutex held_mutex;
  // The order of these two matters: locals are destroyed in reverse, so the transaction ends
  // before the connection it runs on.
  std::optional<pqxx::connection> held_conn;
  std::optional<pqxx::work> held;
  nodes_answer(kA, [&](const json& c) -> std::optional<json> {
    if (c.value("method", "") == "golden-image-remove") {
      std::lock_guard lock(held_mutex);
      // A connection of its own keeps the transaction, and with it the lock, open after the script
      // has answered.
      held_conn.emplace(db_url());
      held.emplace(*held_conn);
      // In PostgreSQL this mode blocks inserts while plain reads still pass. The lock is taken at
      // the removal command, so the intent is already written and only the "removed" event is held
      // up.
      held->exec("LOCK TABLE security.security_event_log IN EXCLUSIVE MODE");
    }
    return healthy("gpa")(c);
  });
  const auto called = remove(json{{"id", kImage}, {"confirmation", true}});
  {
    std::lock_guard lock(held_mutex);
    // Ending the transaction gives up the lock, without which the next SetUp could not delete the
    // events. `held` is empty if node 391 was never asked to remove.
    if (held) held->commit();
  }
  ASSERT_FALSE(called.result);
  EXPECT_EQ(code_of(called.result.error()), -503);
  EXPECT_EQ(row(kImage), "partial_active");
  const json status = json::parse(row(kImage, "per_pool_status"));
  // This reason sets an interrupted removal apart from one where a node failed, which gives
  // "node_failure".
  EXPECT_EQ(status["_partial_reason"], "removal_interrupted");
  EXPECT_EQ(status["_op"]["rpc_id"], called.rpc_id);
}

// A removal abandoned while the nodes remove the volume (its request ended) leaves the image
// partial_active through the service's task group, and none of its commands' jobs behind.
TEST_F(GoldenImages, ACancelledRemovalSettlesTheImage) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  // Node 392 passes the dependency check and then keeps silent, so the request hangs at the
  // removal, with the image already marked.
  nodes_answer(kB, clones_then([](const json&) -> std::optional<json> { return std::nullopt; }));
  bool cancelled = false;
  const std::string rpc_id = run_request(
      "golden-image-remove", std::nullopt, as(std::nullopt),
      [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest&) -> asio::awaitable<void> {
        // Ends once node 392 holds its removal command, which it never answers.
        auto asked = [&]() -> asio::awaitable<void> {
          // Polls the recorded commands every 5 ms, since the agents record them without notifying
          // anyone.
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (;;) {
            {
              // The lock is given up before the timer is awaited. Held across the wait, it would
              // keep the responder from recording the very command this loop looks for.
              std::lock_guard lock(scene().mutex);
              for (const auto& [node, c] : scene().commands)
                if (node == kB && c.value("method", "") == "golden-image-remove") co_return;
            }
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
          }
        };
        // The || operator returns when the first of the two finishes and cancels the other. As
        // node 392 never answers, asked() finishes first and the removal is cancelled in mid-wait.
        auto out = co_await (
            ndd::frame::run_settled(ctx, osi::golden_image_remove(ctx, {.id = kImage, .confirmation = true})) || asked());
        // Index 1 means that asked() ended first. Index 0 would mean the removal had finished on
        // its own, and the test would prove nothing about cancelling.
        cancelled = out.index() == 1;
      });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(row(kImage), "partial_active");
  const json status = json::parse(row(kImage, "per_pool_status"));
  EXPECT_EQ(status["_partial_reason"], "removal_interrupted");
  EXPECT_EQ(status["_op"]["rpc_id"], rpc_id);
  std::lock_guard lock(scene().mutex);
  for (const auto& [node, c] : scene().commands) EXPECT_FALSE(job(c.value("id", ""))) << node;
}

// --- golden-image-clones -------------------------------------------------------------------------

TEST_F(GoldenImages, ClonesPerNodeAndPool) {
  // Unsorted on purpose, with 391 twice, an offline node 9 and node 393, whose publish fails. The
  // last two end up in nodes_skipped, sorted as {9, 393}.
  answer_cluster(answer_always(
      cluster_list({{kB, true, "ONLINE"}, {kA, true, "ONLINE"}, {kNoAgent, true, "ONLINE"}, {9, true, "OFFLINE"},
                    {kA, true, "ONLINE"}})));
  // One pool with a clone and one, ghost, that could not be read and has no row in storage.pool.
  nodes_answer(kA, [](const json&) -> std::optional<json> {
    return json{{"result", {{"data", {{"pools", {{"gpa", {{"clones", {{"vm-5", 1}}}}}, {"ghost", {{"error", "gone"}}}}}}}}}};
  });
  exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, os_profile) "
                   "VALUES (3902, 31, 'from-image', 1, 1, 1024, 1, 939101, '{}')", kImage));
  // Captures warnings and above from here on; the loop below keeps those of the os_image code, so
  // that others do not disturb the count.
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Warn);
  auto got = data(clones(json::array({kImage})));
  std::vector<std::string> warned;
  for (const auto& e : capture.events())
    if (e.target.find("os_image") != std::string::npos) warned.push_back(e.message);
  ASSERT_EQ(warned.size(), 3u);  // node 391 answers twice
  EXPECT_TRUE(warned[0].starts_with("fanout golden-image-clones: publish to node 393 failed: AMQP error: Failed to "
                                    "publish to storage queue storage-queue-393: "))
      << warned[0];
  EXPECT_EQ(warned[1], "golden-image-clones: no guid for node 391 pool ghost — using name");
  EXPECT_EQ(warned[2], warned[1]);
  // Nodes and pools are keyed by text, pools by guid where one is known: gpa becomes "939101"
  // while ghost keeps its name. A pool with an error gets an empty clones member besides. Unlike
  // the removal, this call succeeds with nodes missing and reports them.
  EXPECT_EQ(got, json({{"dependencies",
                        {{"391", {{"939101", {{"clones", {{"vm-5", 1}}}}}, {"ghost", {{"clones", json::object()}, {"error", "gone"}}}}},
                         {"392", {{"939201", {{"clones", json::object()}}}}}}},
                       {"has_dependencies", true},
                       {"id", kImage},
                       {"name", "deb12"},
                       {"nodes_skipped", {9, kNoAgent}},
                       {"vm_dependencies", json::array({json{{"name", "from-image"}, {"vm_id", 3902}}})}}));
  // A node listed twice is asked twice, each command under an rpc_id of its own.
  const std::string name = fmt::format("{{\"name\":\"{}\"}}", kVolume);
  EXPECT_EQ(commands(), (std::vector<std::string>{"391 golden-image-clones " + name, "391 golden-image-clones " + name,
                                                  "392 golden-image-clones " + name}));
  // A set leaves out repeats, so a size of 2 means that the two commands to node 391 had different
  // ids.
  std::set<std::string> ids_of_a;
  for (const auto& [node, c] : scene().commands)
    if (node == kA) ids_of_a.insert(c.value("id", ""));
  EXPECT_EQ(ids_of_a.size(), 2u);
  // In the event nodes_skipped is a count, 2 here, where the reply lists the nodes.
  EXPECT_EQ(events(),
            std::vector<std::string>{
                R"(config.image_dependencies_viewed success {"has_dependencies":true,"is_cluster_shared":false,"nodes_skipped":2,"scope":"global","vdc_ids":[31]})"});
}

TEST_F(GoldenImages, ClonesWithoutAnyNodeToAsk) {
  struct Case {
    const char* name;
    const char* arrange;
    std::string cluster;
    json skipped;
  };
  // Without a volume the offline node is not reported as skipped, since no node had to be asked.
  // In the second case 392 is online but disabled and 391 enabled but offline, and either is
  // enough to be skipped. The SELECT there is a statement that changes nothing.
  const Case cases[] = {
      {"no volume", "UPDATE vm.os_profile SET zvol = NULL WHERE id = '{}'",
       cluster_list({{kA, true, "OFFLINE"}}), json::array()},
      {"every node offline", "SELECT '{}'", cluster_list({{kB, false, "ONLINE"}, {kA, true, "OFFLINE"}}), json::array({kA, kB})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(fmt::format(fmt::runtime(c.arrange), kImage));
    answer_cluster(answer_always(c.cluster));
    // The unknown member x is ignored, and a caller limited to vDC 31 may view the image.
    auto got = data(clones(json{{"id", kImage}, {"x", 1}}, as(31, 3931)));
    EXPECT_EQ(got["dependencies"], json::object());
    EXPECT_EQ(got["nodes_skipped"], c.skipped);
    EXPECT_EQ(got["has_dependencies"], false);
    EXPECT_EQ(commands(), std::vector<std::string>{});
    TearDown();
  }
}

TEST_F(GoldenImages, ClonesRefusals) {
  struct Case {
    const char* name;
    std::optional<json> params;
    nivaro_test::FrameSetup setup;
    std::string cluster;
    std::int32_t code;
    std::string message;
  };
  const std::string ok_cluster = cluster_list({{kA, true, "ONLINE"}});
  // The method takes one element, so an array of two is refused as well as an empty one. An image
  // the caller may not see gives the same answer as one that does not exist.
  const Case cases[] = {
      {"no params", std::nullopt, as(std::nullopt), ok_cluster, -32602, "missing field `id`"},
      {"empty array", json::array(), as(std::nullopt), ok_cluster, -32602, "invalid length 0, expected struct Params with 1 element"},
      {"two elements", json::array({kImage, 1}), as(std::nullopt), ok_cluster, -32602, "fewer elements in array"},
      {"a number", json{{"id", 5}}, as(std::nullopt), ok_cluster, -32602, "a formatted UUID string"},
      {"unknown", json{{"id", "39300000-0000-4000-8000-000000000009"}}, as(std::nullopt), ok_cluster, -48009, "Golden image not found"},
      {"not visible", json{{"id", kImage}}, as(32, 3932), ok_cluster, -48009, "Golden image not found"},
      {"cluster manager failing", json{{"id", kImage}}, as(std::nullopt), R"({"error": "down"})", -48010, "ZMQ error: down"},
  };
  // A refusal changes nothing, so the cases run without a SetUp between them, and the two checks
  // after the loop cover all of them together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_cluster(answer_always(c.cluster));
    const auto called = clones(c.params, c.setup);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    EXPECT_NE(message_of(called.result.error()).find(c.message), std::string::npos) << message_of(called.result.error());
  }
  EXPECT_EQ(commands(), std::vector<std::string>{});
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// --- recover_deleting ----------------------------------------------------------------------------

// Each row left 'deleting' with its mark; the instance recovering is "me". Only its own rows and
// those provably abandoned are settled.
TEST_F(GoldenImages, RecoveryTouchesOnlyOwnOrAbandonedRemovals) {
  // The cases vary the mark's instance, its age, its 'committed' member and the log; the outcome
  // is 'deleting' untouched, 'partial_active', or the row deleted.
  struct Case {
    const char* name;
    std::string op;  // the "_op" member as SQL builds it, or "" for a document without one
    bool logged;     // the "removed" event of its request is in the log
    const char* after;  // the row's state afterwards, "" when deleted
    bool event;
  };
  const std::string req = "39300000-0000-4000-8000-0000000000aa";
  // Seconds since the epoch by the database's clock, evaluated when the row is written.
  const std::string now = "floor(extract(epoch FROM now()))::bigint";
  // Builds the SQL for a mark. `extra` goes inside the argument list straight after `since`, so it
  // has to begin with a comma, as in ", 'committed', true".
  const auto op = [&](std::string instance, std::string since, std::string extra = "") {
    return fmt::format("jsonb_build_object('rpc_id', '{}', 'instance', '{}', 'since', {}{})", req, instance, since, extra);
  };
  // Ownership is settled first: a recent mark of another instance is left alone even when
  // committed. One 100000 seconds old is past the limit of 3600 and counts as abandoned, as does a
  // row with no mark or with one lacking instance and time. Of the rows taken on, those committed
  // or with their "removed" event logged are deleted and the others become 'partial_active'.
  // 'committed' must be the boolean; the text 'true' does not count.
  const Case cases[] = {
      {"mine, not committed", op("me", now), false, "partial_active", true},
      {"mine, committed", op("me", now, ", 'committed', true"), false, "", false},
      {"mine, its removal logged", op("me", now), true, "", false},
      {"committed as text", op("me", now, ", 'committed', 'true'"), false, "partial_active", true},
      {"another's, recent", op("other", now), false, "deleting", false},
      {"another's, recent and committed", op("other", now, ", 'committed', true"), false, "deleting", false},
      {"another's, long abandoned", op("other", now + " - 100000"), false, "partial_active", true},
      {"no mark", "", false, "partial_active", true},
      {"a mark naming nobody", fmt::format("jsonb_build_object('rpc_id', '{}')", req), true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The || merges the mark into the existing document, leaving the entries for gpa and gpb in
    // place.
    exec(fmt::format("UPDATE vm.os_profile SET state = 'deleting', per_pool_status = per_pool_status{} WHERE id = '{}'",
                     c.op.empty() ? std::string() : " || jsonb_build_object('_op', " + c.op + ")", kImage));
    if (c.logged) {
      // Written through the fixture's log, so it has to come before events() ends that log.
      ndd::core::security::SecurityEvent e;
      e.event_type = ndd::security_log::SecurityEventType::ConfigImageRemoved;
      e.object_type = "os_image";
      e.request_id = ndd::core::Uuid::parse(req);
      ASSERT_TRUE(nivaro_test::run(services().security_log->write_security_event_durably(e)));
    }
    // Taken before the recovery, to check below that it adds _partial_reason and changes nothing
    // else; the mark stays too.
    const json before = json::parse(row(kImage, "per_pool_status"));
    nivaro_test::run(osi::recover_deleting({.pool = services().postgres,
                                            .security_pool = services().security_postgres,
                                            .log = services().security_log,
                                            .instance = "me",
                                            .abandoned_after = std::chrono::seconds(3600)}));
    EXPECT_EQ(row(kImage), c.after);
    if (std::string_view(c.after) == "partial_active") {
      json expected = before;
      expected["_partial_reason"] = "recovery_interrupted";
      EXPECT_EQ(json::parse(row(kImage, "per_pool_status")), expected);
    }
    const auto written = events();
    // Finishing an interrupted deletion writes no event: the planted one, if there is one, stays
    // alone. Settling a row as 'partial_active' adds one, with scope "system" because no caller is
    // behind it.
    const std::size_t removed_events = c.logged ? 1 : 0;
    ASSERT_EQ(written.size(), removed_events + (c.event ? 1 : 0));
    if (c.event)
      EXPECT_EQ(written.back(),
                R"(config.image_remove_partial failure {"is_cluster_shared":false,"reason":"recovery_interrupted","scope":"system","vdc_ids":[31]})");
    TearDown();
  }
  // The other image was never touched.
  EXPECT_EQ(row(kOther), "active");
}

}  // namespace
}  // namespace golden_image_test
