// The initiator group, auth group and target authentication methods from the router to the
// client's answer, with the SAN controller played on the real broker: what it is sent, its reply
// through the SAN reply area (which completes a relayed request or hands a waited step's reply to
// its method), the client's reply, the journal, the pending job and the san tables. The controller
// is scripted per test: success, an error (with or without an "already gone" text), or a held
// answer the test releases.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "frame/caller.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "router/router.hpp"
#include "services/services.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "support/san_controller.hpp"

namespace {

using nlohmann::json;
using nivaro_test::Routed;

constexpr const char* kMgmt = "mgmt_vhost";
constexpr const char* kSan = "san_vhost";
// The SQL in prepare() and in the tests writes these tenant ids as the literals 11, 12 and 13, so
// a changed constant has to be changed there as well.
constexpr std::int32_t kVdc = 11;        // storage on the played controller's pool
constexpr std::int32_t kDeafVdc = 12;    // storage on a pool no controller listens for
constexpr std::int32_t kBareVdc = 13;    // no storage at all
constexpr const char* kTargetQn = "iqn.2020-01.org.grp:t11";

using nivaro_test::SanScript;
// Suite-wide state filled in by prepare(). The two pointers do not own their objects, which are
// handed to keep() there.
std::string pool_name;
nivaro_test::SanController* controller = nullptr;
nivaro_test::SanReplyPump* reply_pump = nullptr;

using nivaro_test::global_grants;
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) { return nivaro_test::vdc_grants({vdc}); }

// Fixture in which the broker side, the played controller and the base rows are set up once for
// the suite, while the controller's script is reset before each test. A test usually routes a
// request, looks at the commands the controller got, lets the reply through with settle_reply,
// then checks the client's answer and the tables.
class IscsiGroups : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "iscsi_groups", .handler = &ndd::callbacks::unified_storage::handle_san_reply, .vhosts = {kMgmt, kSan}},
             &prepare);
  }

  // Returns an error text for stand_up, where an empty string means that everything is ready.
  static std::string prepare() {
    const std::string prefix = nivaro_test::unique_name("grp") + "_";
    pool_name = nivaro_test::unique_name("zgrp");
    // The prefix must be set before the pump starts: commands carry prefix + "reply_queue" as
    // their reply_to, and the pump listens on that same name. If the two differ, no controller
    // reply comes back.
    services().config.amqp_queue_prefix = prefix;
    // The methods under test refuse everything while this switch is 0. The last test turns it off
    // and has to turn it on again, since the setting is shared by the suite.
    services().cluster_options.unified_storage = 1;
    services().amqp.san = kSan;
    auto played = nivaro_test::SanController::start({.pool = pool_name});
    if (!played) return played.error();
    controller = &keep(std::move(*played));
    // Every controller reply reaches the SAN reply area as its consumer hands it over.
    auto pump = nivaro_test::SanReplyPump::start(prefix + "reply_queue", [](const std::string& rpc_id,
                                                                           const std::string& body) {
      // A delivery that fails is recorded here with its error text, because settle_reply looks
      // only at whether the reply was forwarded.
      auto handled = deliver_body(rpc_id, body);
      EXPECT_TRUE(handled) << handled.error().to_string();
    });
    if (!pump) return pump.error();
    reply_pump = &keep(std::move(*pump));
    // A tenant reaches its pool through its root dataset: vdc 11 has dataset 7201 on pool 7101,
    // whose name the controller was started with, and vdc 12 has 7202 on 7102, whose name ends in
    // _deaf and has no listener. vdc 13 gets no dataset, hence no storage. Only vdc 11 has a
    // target. Portal group 9001 serves the mappings that later tests insert.
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (11, 'eleven'), (12, 'twelve'), (13, 'thirteen');
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming, scrubbing) VALUES
        (7101, ')" + pool_name + R"(', 1000, NULL, 1, 0, false, NULL),
        (7102, ')" + pool_name + R"(_deaf', 1000, NULL, 1, 0, false, NULL);
      INSERT INTO storage.dataset (guid, name, pool) VALUES (7201, 'a/11', 7101), (7202, 'b/12', 7102);
      INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (11, 7201, 'a/11'), (12, 7202, 'b/12');
      INSERT INTO san.target (qn, type) VALUES ('iqn.2020-01.org.grp:t11', 1);
      INSERT INTO san.target_assignment (target, vdc) VALUES ('iqn.2020-01.org.grp:t11', 11);
      INSERT INTO san.portal_group (id, name) VALUES (9001, 'pg');
    )");
    return std::string();
  }

  void SetUp() override {
    ReplyStand::SetUp();
    // Resetting here keeps one test's scripted errors and held answers from reaching the next one.
    controller->reset();
  }

  // Returns a reference to a request held by kept_request, so a test can still read its id and
  // params after routing it.
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, json params) {
    return nivaro_test::kept_request(method, std::move(params));
  }
  static Routed route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants) {
    // The journal row is added under the request's id before routing, so that the outcome has a
    // row to be written to and the test can read it back with journal().
    journal_row(request.id.to_string(), request.method);
    return nivaro_test::route_as(request, grants, {services(), stores(), client().queue()});
  }
  static Routed call(const std::string& method, json params, const ndd::auth::CallerGrants& grants = global_grants()) {
    return route(request(method, std::move(params)), grants);
  }
  // The data of a routed success.
  static json data(const Routed& routed) {
    // The streamed error() is evaluated only when the check fails, which is exactly when there is
    // an error to read.
    EXPECT_TRUE(routed) << routed.error().to_string();
    // Returning null lets the test go on to a plain mismatch instead of reading the value of a
    // failed result.
    if (!routed) return nullptr;
    return routed->result.value_or(json()).value("data", json());
  }
  // "<code> <message>" of a refusal.
  static std::string refusal(const Routed& routed) {
    // An accepted request yields a text that matches no expected refusal, so the comparison fails
    // and shows the result that came back.
    if (routed) return "accepted: " + routed->result.value_or(json()).dump();
    const auto r = routed.error().to_jsonrpc_response(std::nullopt);
    return std::to_string(r.code) + " " + r.message.value_or("");
  }

  // The commands the controller got for requests sent so far, in order.
  static std::vector<nivaro_test::AgentMessage> commands() {
    auto settled = controller->settle();
    EXPECT_TRUE(settled) << settled.error();
    return settled ? *settled : std::vector<nivaro_test::AgentMessage>{};
  }
  static std::size_t command_count() { return commands().size(); }
  // `before` is a command_count() taken earlier in the test. It must not exceed the present number
  // of commands, or the start iterator would lie past the end.
  static std::vector<nivaro_test::AgentMessage> commands_since(std::size_t before) {
    auto all = commands();
    return std::vector<nivaro_test::AgentMessage>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // The controller's reply to `rpc_id` handled by the SAN reply area.
  static void settle_reply(const std::string& rpc_id) { ASSERT_TRUE(reply_pump->forwarded(rpc_id)) << rpc_id; }
  // A failed read, a missing job and a job without internal data all give an empty string. A test
  // that searches the text for something absent has to check first that it is not empty.
  static std::string job_internal(const std::string& rpc_id) {
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    if (!job || !*job) return "";
    return (*job)->internal.value_or("");
  }
};

// ---- Initiator groups ------------------------------------------------------------------------

TEST_F(IscsiGroups, AnInitiatorGroupIsReservedThenConfirmedByTheControllersReply) {
  // Holding the success leaves the group pending, so the reservation, the command and the job can
  // be examined before the reply is released further down.
  controller->script("iscsi-create-initiator-group", SanScript::hold(SanScript::success()));
  const std::size_t before = command_count();
  const auto& sent = request("iscsi-initiator-group-create",
                             {{"vdc_id", kVdc},
                              {"name", "web"},
                              {"initiators", {"iqn.2020-01.org.a:x", "iqn.2020-01.org.a:x", "IQN.2020-01.ORG.A:X"}},
                              {"networks", {"10.1.2.7/24", "10.1.2.0/24"}}});
  const std::string rpc_id = sent.id.to_string();
  const auto routed = route(sent, vdc_grants(kVdc));
  ASSERT_TRUE(routed) << routed.error().to_string();
  // Relayed means that routing has only sent the command on. The client's answer comes later, when
  // the controller's reply is handled.
  EXPECT_TRUE(routed->relayed);

  // The database picks the id, so it is looked up by name. The same number is the group's tag on
  // the controller.
  const auto id = std::stoi(scalar("SELECT id FROM san.initiator_group WHERE vdc = 11 AND name = 'web'"));
  // A filled rpc_id marks the row as pending and ties it to the request whose reply will confirm
  // it.
  EXPECT_EQ(scalar("SELECT rpc_id::text FROM san.initiator_group WHERE id = " + std::to_string(id)), rpc_id)
      << "reserved pending before the controller is asked";
  const auto sent_commands = commands_since(before);
  ASSERT_EQ(sent_commands.size(), 1u);
  EXPECT_EQ(sent_commands[0].routing_key, "v4_pool_" + pool_name);
  EXPECT_EQ(sent_commands[0].header("pool"), pool_name);
  EXPECT_EQ(sent_commands[0].properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
  // The whole message is compared, so an additional field would fail too. The command reuses the
  // client's request id, which is how the reply finds its job and the pending row.
  EXPECT_EQ(sent_commands[0].json,
            json({{"id", rpc_id},
                  {"jsonrpc", "2.0"},
                  {"method", "iscsi-create-initiator-group"},
                  {"params",
                   {{"initiators", {"iqn.2020-01.org.a:x", "IQN.2020-01.ORG.A:X"}},
                    {"netmasks", {"10.1.2.0/24"}},
                    {"tag", id}}}}));
  EXPECT_TRUE(job_exists(rpc_id));
  // A pending group is no group yet.
  EXPECT_EQ(data(call("iscsi-initiator-group-list", {{"vdc_id", kVdc}})), json::array());
  // The call uses global grants, so the refusal comes from the pending state and not from missing
  // rights.
  EXPECT_EQ(refusal(call("iscsi-initiator-group-get", {{"id", id}})), "-45022 Unknown initiator group: " + std::to_string(id));
  // Its name is taken already: a second create never reaches the controller.
  const std::size_t middle = command_count();
  // The initiators and networks differ from the first request's; the name within the tenant alone
  // decides the clash, and a pending row already holds it.
  EXPECT_EQ(refusal(call("iscsi-initiator-group-create",
                         {{"vdc_id", kVdc}, {"name", "web"}, {"initiators", {"iqn.2020-01.b"}}, {"networks", {"10.0.0.0/8"}}})),
            "-45023 Initiator group already exists: web");
  EXPECT_EQ(command_count(), middle);

  // The order matters: the answer is released, then passed through the reply area, and only then
  // can the client's reply, the finished job and the journal be checked.
  ASSERT_TRUE(controller->release(rpc_id));
  settle_reply(rpc_id);
  const auto answered = client_replies(rpc_id);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], json({{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", {{"id", id}}}}}}));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");

  EXPECT_EQ(data(call("iscsi-initiator-group-get", json::array({id}), vdc_grants(kVdc))),
            json({{"id", id},
                  {"initiators", {"iqn.2020-01.org.a:x", "IQN.2020-01.ORG.A:X"}},
                  {"name", "web"},
                  {"networks", {"10.1.2.0/24"}}}));
  const json item = {{"id", id}, {"initiators_count", 2}, {"name", "web"}, {"networks_count", 1}};
  EXPECT_EQ(data(call("iscsi-initiator-group-list", {{"vdc_id", kVdc}})), json::array({item}));
  // With false as second element the list comes as an object keyed by the id as text; without it
  // the same items come as an array.
  EXPECT_EQ(data(call("iscsi-initiator-group-list", json::array({kVdc, false}))), json({{std::to_string(id), item}}));
}

TEST_F(IscsiGroups, AControllerRefusalFreesTheReservedName) {
  controller->script("iscsi-create-initiator-group", SanScript::error(-7, "no room"));
  const auto& sent = request("iscsi-initiator-group-create",
                             {{"vdc_id", kVdc}, {"name", "refused"}, {"initiators", {"iqn.2020-01.c"}}, {"networks", {"10.0.0.0/8"}}});
  const std::string rpc_id = sent.id.to_string();
  // Routing succeeds although the controller will refuse, because the refusal arrives only with
  // the reply.
  ASSERT_TRUE(route(sent, global_grants()));
  settle_reply(rpc_id);
  const auto answered = client_replies(rpc_id);
  ASSERT_EQ(answered.size(), 1u);
  // The controller's own code and message reach the client unchanged.
  EXPECT_EQ(answered[0], json({{"id", rpc_id}, {"jsonrpc", "2.0"}, {"error", {{"code", -7}, {"message", "no room"}}}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE name = 'refused'"), "0");
  // After the reset the controller answers with success again, so sending the same params shows
  // that the name is free. The row then has no rpc_id, which is the mark of a confirmed group.
  controller->reset();
  const auto& again = request("iscsi-initiator-group-create", sent.params.value_or(json()));
  ASSERT_TRUE(route(again, global_grants()));
  settle_reply(again.id.to_string());
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE name = 'refused' AND rpc_id IS NULL"), "1");
}

// Nothing that cannot reach the controller leaves a job or a reservation behind.
TEST_F(IscsiGroups, AFailedPublishLeavesNoJobAndNoReservation) {
  // The deletes need existing groups on the deaf tenant. Without these rows they would be refused
  // as unknown before any publish was tried.
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (9201, 'deaf', 12);"
       "INSERT INTO san.auth_group (id, name, vdc) VALUES (9202, 'deaf', 12);"
       "INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret) VALUES (9202, 'u', 's')");
  const struct {
    const char* method;
    json params;
  } kCases[] = {
      {"iscsi-initiator-group-create",
       {{"vdc_id", kDeafVdc}, {"name", "lost"}, {"initiators", {"iqn.2020-01.d"}}, {"networks", {"10.0.0.0/8"}}}},
      {"iscsi-initiator-group-delete", {{"id", 9201}}},
      {"iscsi-auth-group-create",
       {{"vdc_id", kDeafVdc}, {"name", "lost"}, {"secrets", {{{"user", "u"}, {"secret", "s"}}}}}},
      {"iscsi-auth-group-delete", {{"vdc_id", kDeafVdc}, {"auth_group_id", 9202}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const auto& sent = request(c.method, c.params);
    const auto routed = route(sent, global_grants());
    ASSERT_FALSE(routed);
    // The client sees the generic JSON-RPC internal error, not one of the groups' own codes.
    EXPECT_EQ(routed.error().to_jsonrpc_response(std::nullopt).code, -32603);
    EXPECT_TRUE(routed.error().to_string().starts_with("AMQP error: ")) << routed.error().to_string();
    EXPECT_FALSE(job_exists(sent.id.to_string()));
  }
  // A create reserves its row before it publishes, so a failed publish has to take that row out
  // again, or the name would stay occupied by a group that can never be confirmed.
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE name = 'lost'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.auth_group WHERE name = 'lost'"), "0");
  // A delete removes rows only after the controller's reply, so the credential is still there when
  // the command could not be sent.
  EXPECT_EQ(scalar("SELECT count(*) FROM san.auth_secret WHERE auth_group = 9202"), "1");
}

TEST_F(IscsiGroups, DeletingAGroupAsksTheControllerAndAMappedGroupIsRefused) {
  // Group 9302 is mapped on two different targets, which gives the 2 in the refusal. Group 9301
  // has a member but no mapping, so it may be deleted.
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (9301, 'gone', 11), (9302, 'mapped', 11);"
       "INSERT INTO san.initiator_assignment (aninitiator, agroup) VALUES ('iqn.2020-01.g', 9301);"
       "INSERT INTO san.target (qn, type) VALUES ('iqn.2020-01.org.grp:other', 1);"
       "INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('iqn.2020-01.org.grp:t11', 9001, 9302),"
       "('iqn.2020-01.org.grp:other', 9001, 9302)");
  const std::size_t before = command_count();
  const auto mapped = call("iscsi-initiator-group-delete", {{"id", 9302}});
  ASSERT_FALSE(mapped);
  const auto error = mapped.error().to_jsonrpc_response(std::nullopt);
  EXPECT_EQ(error.code, -45024);
  EXPECT_EQ(error.message.value_or(""), "Initiator group is in use by 2 target(s)");
  EXPECT_EQ(commands_since(before).size(), 0u);

  // The error says that the group is already absent, which is the state a delete wants. It
  // therefore counts as done: the client gets code 1 and the rows go.
  controller->script("iscsi-delete-initiator-group", SanScript::error(-1, "initiator group does not exists: 9301"));
  const auto& sent = request("iscsi-initiator-group-delete", json::array({9301}));
  ASSERT_TRUE(route(sent, vdc_grants(kVdc)));
  const auto sent_commands = commands_since(before);
  // `before` was taken ahead of the refused delete, so the single command also proves that the
  // mapped group never reached the controller.
  ASSERT_EQ(sent_commands.size(), 1u);
  EXPECT_EQ(sent_commands[0].json.at("params"), json({{"tag", 9301}}));
  settle_reply(sent.id.to_string());
  EXPECT_EQ(client_replies(sent.id.to_string()).at(0).at("result"), json({{"code", 1}, {"data", json::object()}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE id = 9301"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_assignment WHERE agroup = 9301"), "0");
}

// A group of a tenant the caller is not granted answers exactly like a group that does not exist.
TEST_F(IscsiGroups, OtherTenantsGroupsAreUnknownToTheCaller) {
  // Both groups belong to vdc 11, while every call below is made with grants for vdc 12 only.
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (9401, 'hidden', 11);"
       "INSERT INTO san.auth_group (id, name, vdc) VALUES (9402, 'hidden', 11)");
  const std::size_t before = command_count();
  // Calls that name just a group id answer the existing 9401 and the absent 9499 alike. Calls that
  // name the foreign tenant are denied with -403, except iscsi-auth-group-delete, which answers
  // unknown for both 9402 and 9499. Asking for 9402 under the caller's own tenant is unknown as
  // well, since the group is not in that tenant.
  const struct {
    const char* method;
    json params;
    std::string refusal;
  } kCases[] = {
      {"iscsi-initiator-group-get", {{"id", 9401}}, "-45022 Unknown initiator group: 9401"},
      {"iscsi-initiator-group-get", {{"id", 9499}}, "-45022 Unknown initiator group: 9499"},
      {"iscsi-initiator-group-delete", {{"id", 9401}}, "-45022 Unknown initiator group: 9401"},
      {"iscsi-initiator-group-set", {{"id", 9401}, {"name", "x"}}, "-45022 Unknown initiator group: 9401"},
      {"iscsi-initiator-group-list", {{"vdc_id", kVdc}}, "-403 Access denied"},
      {"iscsi-initiator-group-create",
       {{"vdc_id", kVdc}, {"name", "x"}, {"initiators", {"iqn.2020-01.x"}}, {"networks", {"10.0.0.0/8"}}},
       "-403 Access denied"},
      {"iscsi-auth-group-get", {{"vdc_id", kVdc}, {"auth_group_id", 9402}}, "-403 Access denied"},
      {"iscsi-auth-group-get", {{"vdc_id", kDeafVdc}, {"auth_group_id", 9402}}, "-45033 Unknown auth group: 9402"},
      {"iscsi-auth-group-delete", {{"vdc_id", kVdc}, {"auth_group_id", 9402}}, "-45033 Unknown auth group: 9402"},
      {"iscsi-auth-group-delete", {{"vdc_id", kVdc}, {"auth_group_id", 9499}}, "-45033 Unknown auth group: 9499"},
      {"iscsi-auth-group-list", {{"vdc_id", kVdc}}, "-403 Access denied"},
      {"iscsi-target-set-auth", {{"vdc_id", kVdc}, {"auth_group_id", 9402}}, "-403 Access denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(refusal(call(c.method, c.params, vdc_grants(kDeafVdc))), c.refusal);
  }
  EXPECT_EQ(command_count(), before);
}

TEST_F(IscsiGroups, ChangingAnInitiatorGroup) {
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (9501, 'ch', 11), (9502, 'other', 11);"
       "INSERT INTO san.initiator_assignment (aninitiator, agroup) VALUES ('iqn.2020-01.a', 9501), ('iqn.2020-01.b', 9501);"
       "INSERT INTO san.initiator_group_network (ig, cidr) VALUES (9501, '10.0.0.0/24')");
  // Gives the stored initiators and networks as two sorted lists with a blank between them. A
  // group without networks therefore reads as "iqn.2020-01.c " with the blank at the end.
  const auto members = [] {
    return scalar("SELECT string_agg(aninitiator, ',' ORDER BY aninitiator) FROM san.initiator_assignment WHERE agroup = 9501") +
           " " + scalar("SELECT string_agg(cidr::text, ',' ORDER BY cidr) FROM san.initiator_group_network WHERE ig = 9501");
  };
  std::size_t before = command_count();
  // The same composition in another order, with repeats and host bits: nothing reaches the controller.
  EXPECT_EQ(data(call("iscsi-initiator-group-set",
                      {{"id", 9501}, {"initiators", {"iqn.2020-01.b", "iqn.2020-01.a", "iqn.2020-01.b"}},
                       {"networks", {"10.0.0.7/24"}}})),
            json::object());
  // The array form [id, name] leaves the composition out, so this is a rename, which concerns the
  // database alone.
  EXPECT_EQ(data(call("iscsi-initiator-group-set", json::array({9501, "renamed"}))), json::object());
  EXPECT_EQ(scalar("SELECT name FROM san.initiator_group WHERE id = 9501"), "renamed");
  EXPECT_EQ(refusal(call("iscsi-initiator-group-set", {{"id", 9501}, {"name", "other"}})),
            "-45023 Initiator group already exists: other");
  // An empty initiator list is refused, whereas an empty network list is a valid change, as the
  // next accepted call shows.
  EXPECT_EQ(refusal(call("iscsi-initiator-group-set", {{"id", 9501}, {"initiators", json::array()}})),
            "-45025 Invalid initiator group parameters: initiators must not be empty");
  EXPECT_EQ(refusal(call("iscsi-initiator-group-set", {{"id", 9501}, {"networks", {"fd00::/64"}}})),
            "-45025 Invalid initiator group parameters: Validation error: cidr [{}]");
  EXPECT_EQ(command_count(), before);

  // A new composition: deleted on the controller, created again under the same tag, then stored.
  EXPECT_EQ(data(call("iscsi-initiator-group-set", {{"id", 9501}, {"initiators", {"iqn.2020-01.c"}}, {"networks", json::array()}})),
            json::object());
  auto steps = commands_since(before);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].method(), "iscsi-delete-initiator-group");
  EXPECT_EQ(steps[0].json.at("params"), json({{"tag", 9501}}));
  EXPECT_EQ(steps[1].json.at("params"),
            json({{"initiators", {"iqn.2020-01.c"}}, {"netmasks", json::array()}, {"tag", 9501}}));
  // Each step has an rpc id of its own, so that the reply to the delete cannot be taken for the
  // reply to the create.
  EXPECT_NE(steps[0].rpc_id(), steps[1].rpc_id());
  // The method waits for its steps itself, and no job may outlive the step it was made for.
  EXPECT_FALSE(job_exists(steps[0].rpc_id()));
  EXPECT_FALSE(job_exists(steps[1].rpc_id()));
  EXPECT_EQ(members(), "iqn.2020-01.c ");

  // The controller refuses the second step: the previous composition is put back there, the
  // database keeps it.
  before = command_count();
  // The delete error with the "already gone" text lets the change go on to the create. That one is
  // scripted to fail only once, so the third command, which puts the old composition back,
  // succeeds.
  controller->script("iscsi-delete-initiator-group", SanScript::error(-1, "initiator group does not exists"));
  controller->script_once("iscsi-create-initiator-group", SanScript::error(-2, "bad initiator"));
  EXPECT_EQ(refusal(call("iscsi-initiator-group-set", {{"id", 9501}, {"initiators", {"iqn.2020-01.d"}}})),
            "-45021 Storage teardown failed: initiator-group-set: recreate step failed on controller");
  steps = commands_since(before);
  // The three commands are the delete, the refused create with iqn.2020-01.d, and the create with
  // the stored iqn.2020-01.c. The database is written after the controller's steps, so it has
  // nothing to undo.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2].json.at("params"), json({{"initiators", {"iqn.2020-01.c"}}, {"netmasks", json::array()}, {"tag", 9501}}));
  EXPECT_EQ(members(), "iqn.2020-01.c ");

  // A controller that refuses the first step changes nothing.
  controller->script("iscsi-delete-initiator-group", SanScript::error(-3, "busy"));
  // This error text does not say that the group is gone, so the change stops at its first step and
  // the group remains on both sides.
  EXPECT_EQ(refusal(call("iscsi-initiator-group-set", {{"id", 9501}, {"initiators", {"iqn.2020-01.e"}}})),
            "-45021 Storage teardown failed: initiator-group-set: delete step failed on controller");
  EXPECT_EQ(members(), "iqn.2020-01.c ");

  // A group a target exports keeps its composition: the delete would cut its sessions.
  controller->reset();
  // The mapping row is enough to count as in use; no controller session has to exist.
  exec("INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('iqn.2020-01.org.grp:t11', 9001, 9501)");
  before = command_count();
  const auto mapped = call("iscsi-initiator-group-set", {{"id", 9501}, {"initiators", {"iqn.2020-01.f"}}});
  ASSERT_FALSE(mapped);
  const auto error = mapped.error().to_jsonrpc_response(std::nullopt);
  EXPECT_EQ(error.code, -45024);
  EXPECT_EQ(command_count(), before);
  // A name alone needs no controller step, so the in-use rule does not apply to it.
  EXPECT_EQ(data(call("iscsi-initiator-group-set", {{"id", 9501}, {"name", "still-renamable"}})), json::object());
  EXPECT_EQ(members(), "iqn.2020-01.c ");
}

// The in-use check comes before the change: a mapping that takes the group while the controller
// deletes it (its row reserved before its first controller step) is seen once the delete is done,
// and the group is put back as it was instead of changing under the mapping.
TEST_F(IscsiGroups, AMappingTakingTheGroupDuringItsChangeKeepsItsComposition) {
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (9511, 'raced', 11);"
       "INSERT INTO san.initiator_assignment (aninitiator, agroup) VALUES ('iqn.2020-01.a', 9511);"
       "INSERT INTO san.initiator_group_network (ig, cidr) VALUES (9511, '10.0.0.0/24')");
  const auto members = [] {
    return scalar("SELECT string_agg(aninitiator, ',') FROM san.initiator_assignment WHERE agroup = 9511");
  };
  // The held delete opens the window between the first in-use check and the create, in which the
  // mapping is inserted.
  controller->script("iscsi-delete-initiator-group", SanScript::hold(SanScript::success()));
  const std::size_t before = command_count();
  // Placeholder until the thread stores the real answer. If that never happened, its text would
  // show up in the comparison below.
  Routed changed = std::unexpected(ndd::error::DispatcherError::InternalError("not routed"));
  // The call blocks until the controller answers its step, so it needs a thread of its own while
  // the test goes on. `changed` is written there and read only after join(), which makes the
  // access ordered.
  std::thread changing([&] { changed = call("iscsi-initiator-group-set", {{"id", 9511}, {"initiators", {"iqn.2020-01.z"}}}); });
  // Waiting for the held command ensures that the first in-use check is already past. A mapping
  // inserted earlier would be refused by that check and the race would not be exercised.
  ASSERT_TRUE(controller->wait_held(1));
  // The random rpc_id makes this a mapping that is still pending; it must count as a use all the
  // same.
  exec(std::string("INSERT INTO san.lun_mapping (volume, target, lun_id, ig, rpc_id) VALUES (95111, '") + kTargetQn +
       "', 0, 9511, gen_random_uuid())");
  // The release comes after the insert, so the second check is bound to see the row.
  controller->release_all();
  changing.join();
  EXPECT_EQ(refusal(changed), "-45024 Initiator group is in use by 1 target(s)");
  const auto steps = commands_since(before);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].method(), "iscsi-delete-initiator-group");
  EXPECT_EQ(steps[1].method(), "iscsi-create-initiator-group");
  EXPECT_EQ(steps[1].json.at("params"), json({{"initiators", {"iqn.2020-01.a"}}, {"netmasks", {"10.0.0.0/24"}}, {"tag", 9511}}));
  EXPECT_EQ(members(), "iqn.2020-01.a");
  exec("DELETE FROM san.lun_mapping WHERE volume = 95111");
}

// ---- Auth groups and target authentication ----------------------------------------------------

TEST_F(IscsiGroups, AnAuthGroupsSecretGoesOnlyToTheControllerAndTheDatabase) {
  // The answer is held so that the job's internal data can be read while the job still exists.
  controller->script("iscsi-create-auth-group", SanScript::hold(SanScript::success()));
  const std::size_t before = command_count();
  // Both secret values contain SECRET in capitals, which no field name does, so the searches below
  // react to values only.
  const json secret = {{"user", "chapuser"}, {"secret", "TOPSECRET1"}, {"muser", "mu"}, {"msecret", "MSECRET1"}};
  const auto& sent = request("iscsi-auth-group-create", {{"vdc_id", kVdc}, {"name", "ag"}, {"secrets", {secret}}});
  const std::string rpc_id = sent.id.to_string();
  const auto routed = route(sent, vdc_grants(kVdc));
  ASSERT_TRUE(routed) << routed.error().to_string();
  const auto id = std::stoi(scalar("SELECT id FROM san.auth_group WHERE vdc = 11 AND name = 'ag'"));
  const auto sent_commands = commands_since(before);
  ASSERT_EQ(sent_commands.size(), 1u);
  // The client sends a list with one credential, but the controller gets that credential as a
  // plain object.
  EXPECT_EQ(sent_commands[0].json.at("params"), json({{"secrets", secret}, {"tag", id}}));
  // The job waiting for the reply, the journal and the client never see a secret.
  const auto internal = job_internal(rpc_id);
  // This check has to come first: a missing job reads as an empty string, in which the search
  // below would find nothing and pass.
  EXPECT_FALSE(internal.empty());
  EXPECT_EQ(internal.find("SECRET"), std::string::npos) << internal;
  EXPECT_EQ(scalar("SELECT rpc_id::text FROM san.auth_group WHERE id = " + std::to_string(id)), rpc_id);
  ASSERT_TRUE(controller->release(rpc_id));
  settle_reply(rpc_id);
  EXPECT_EQ(client_replies(rpc_id).at(0).at("result"), json({{"code", 1}, {"data", {{"id", id}}}}));
  EXPECT_EQ(journal(rpc_id, "response").find("SECRET"), std::string::npos);
  EXPECT_EQ(scalar("SELECT chap_secret || '/' || chap_msecret FROM san.auth_secret WHERE auth_group = " + std::to_string(id)),
            "TOPSECRET1/MSECRET1");
  // The answer names the user and tells by has_mutual that a second pair is stored, without giving
  // muser or either secret.
  EXPECT_EQ(data(call("iscsi-auth-group-get", {{"vdc_id", kVdc}, {"auth_group_id", id}})),
            json({{"id", id}, {"name", "ag"}, {"secrets", {{{"has_mutual", true}, {"user", "chapuser"}}}}}));
  // Here true as second element gives the object keyed by id, whereas the initiator group list
  // gives that form for false.
  const json listed = data(call("iscsi-auth-group-list", json::array({kVdc, true})));
  EXPECT_EQ(listed.at(std::to_string(id)), json({{"id", id}, {"name", "ag"}, {"users_count", 1}}));
  EXPECT_EQ(listed.dump().find("SECRET"), std::string::npos);
  EXPECT_EQ(refusal(call("iscsi-auth-group-create", {{"vdc_id", kVdc}, {"name", "ag"}, {"secrets", {secret}}})),
            "-45034 Auth group already exists: ag");
}

TEST_F(IscsiGroups, ChangingAnAuthGroupsCredential) {
  // The group starts with all four credential fields filled, so it uses mutual CHAP. That matters
  // for the kept fields and for the refusal of a new user below.
  exec("INSERT INTO san.auth_group (id, name, vdc) VALUES (9601, 'cred', 11), (9602, 'taken', 11);"
       "INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret, chap_muser, chap_msecret) VALUES "
       "(9601, 'u', 'old', 'm', 'mold')");
  // In SQL, joining with || gives NULL as soon as one part is NULL, so this text also shows that
  // the mutual pair is still stored.
  const auto stored = [] {
    return scalar("SELECT chap_user || '/' || chap_secret || '/' || chap_muser || '/' || chap_msecret FROM "
                  "san.auth_secret WHERE auth_group = 9601");
  };
  std::size_t before = command_count();
  // The stored credential again, or the user alone: nothing to send.
  EXPECT_EQ(data(call("iscsi-auth-group-set", json::array({kVdc, 9601, nullptr, json::array({json::array({"u"})})}))),
            json::object());
  // The given secret equals the stored "old", so only the name differs and the change stays in the
  // database.
  EXPECT_EQ(data(call("iscsi-auth-group-set", {{"vdc_id", kVdc}, {"auth_group_id", 9601}, {"name", "cred2"},
                                               {"secrets", {{{"user", "u"}, {"secret", "old"}}}}})),
            json::object());
  EXPECT_EQ(scalar("SELECT name FROM san.auth_group WHERE id = 9601"), "cred2");
  EXPECT_EQ(refusal(call("iscsi-auth-group-set", {{"vdc_id", kVdc}, {"auth_group_id", 9601}, {"name", "taken"},
                                                  {"secrets", {{{"user", "u"}}}}})),
            "-45034 Auth group already exists: taken");
  // A secret may be left out only for the stored user, where the stored one is kept. A different
  // user cannot inherit it.
  EXPECT_EQ(refusal(call("iscsi-auth-group-set", {{"vdc_id", kVdc}, {"auth_group_id", 9601}, {"secrets", {{{"user", "new"}}}}})),
            "-45035 Invalid auth group parameters: secret required for new user: new");
  // The group has a mutual pair for the old user. Changing the user without a new pair would
  // silently drop mutual authentication, so it is refused.
  EXPECT_EQ(refusal(call("iscsi-auth-group-set",
                         {{"vdc_id", kVdc}, {"auth_group_id", 9601}, {"secrets", {{{"user", "new"}, {"secret", "s"}}}}})),
            "-45035 Invalid auth group parameters: mutual CHAP required (muser+msecret) for auth group user: new");
  EXPECT_EQ(command_count(), before);

  // A new secret: the controller takes it first, then the row is replaced.
  EXPECT_EQ(data(call("iscsi-auth-group-set",
                      {{"vdc_id", kVdc}, {"auth_group_id", 9601}, {"secrets", {{{"user", "u"}, {"secret", "NEWSECRET"}}}}})),
            json::object());
  auto steps = commands_since(before);
  ASSERT_EQ(steps.size(), 1u);
  // The request gave only user and secret. The new credential is completed with the stored pair m
  // and mold, while the old one is identified by its user name alone, so the old secret is not
  // sent.
  EXPECT_EQ(steps[0].json.at("params"),
            json({{"secrets",
                   {{"new", {{"msecret", "mold"}, {"muser", "m"}, {"secret", "NEWSECRET"}, {"user", "u"}}},
                    {"old", {{"user", "u"}}}}},
                  {"tag", 9601}}));
  EXPECT_FALSE(job_exists(steps[0].rpc_id()));
  EXPECT_EQ(stored(), "u/NEWSECRET/m/mold");

  // The controller refuses: the database keeps the credential it has.
  controller->script("iscsi-change-secret-in-auth-group", SanScript::error(-9, "refused"));
  // Because the row is replaced only after the controller has agreed, a refusal leaves both sides
  // with NEWSECRET.
  EXPECT_EQ(refusal(call("iscsi-auth-group-set",
                         {{"vdc_id", kVdc}, {"auth_group_id", 9601}, {"secrets", {{{"user", "u"}, {"secret", "OTHER"}}}}})),
            "-45021 Storage teardown failed: auth-group-set: change-secret step failed on controller");
  EXPECT_EQ(stored(), "u/NEWSECRET/m/mold");
}

TEST_F(IscsiGroups, AnAuthGroupIsBoundToTheTenantsTargetAndThenCannotBeDeleted) {
  exec("INSERT INTO san.auth_group (id, name, vdc) VALUES (9701, 'bind', 11), (9702, 'free', 11);"
       "INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret) VALUES (9701, 'u', 's'), (9702, 'u', 's')");
  // Holding the answer keeps the job in place, so its internal data can be compared before the
  // reply ends it.
  controller->script("iscsi-target-node-set-auth", SanScript::hold(SanScript::success()));
  const std::size_t before = command_count();
  const auto& sent = request("iscsi-target-set-auth", json::array({kVdc, 9701}));
  ASSERT_TRUE(route(sent, vdc_grants(kVdc)));
  const auto steps = commands_since(before);
  ASSERT_EQ(steps.size(), 1u);
  // The client names only the tenant and the group; the target's name is looked up from the
  // tenant's target assignment.
  EXPECT_EQ(steps[0].json.at("params"), json({{"chap_group", 9701}, {"target_iqn", kTargetQn}}));
  // These fields are what the job keeps for the time the reply comes, when the target's row gets
  // its auth group.
  EXPECT_EQ(json::parse(job_internal(sent.id.to_string())),
            json({{"target_qn", kTargetQn}, {"auth_group_id", 9701}, {"pool_name", pool_name}}));
  ASSERT_TRUE(controller->release(sent.id.to_string()));
  settle_reply(sent.id.to_string());
  EXPECT_EQ(client_replies(sent.id.to_string()).at(0).at("result"), json({{"code", 1}, {"data", json::object()}}));
  EXPECT_EQ(scalar("SELECT auth_group FROM san.target WHERE qn = 'iqn.2020-01.org.grp:t11'"), "9701");

  // The target already has this group, so the call answers at once with success and sends nothing.
  EXPECT_EQ(data(call("iscsi-target-set-auth", {{"vdc_id", kVdc}, {"auth_group_id", 9701}})), json::object());
  // Group 9701 belongs to vdc 11, so it is unknown under vdc 13. The group is looked up before the
  // missing target of that tenant is noticed.
  EXPECT_EQ(refusal(call("iscsi-target-set-auth", {{"vdc_id", kBareVdc}, {"auth_group_id", 9701}})),
            "-45033 Unknown auth group: 9701");
  EXPECT_EQ(refusal(call("iscsi-auth-group-delete", {{"vdc_id", kVdc}, {"auth_group_id", 9701}})),
            "-45036 Auth group is in use by a target: 9701");
  // Only the first binding was sent. The repeated binding, the foreign tenant and the refused
  // delete add no command.
  EXPECT_EQ(command_count(), before + 1);

  const auto& deleted = request("iscsi-auth-group-delete", {{"vdc_id", kVdc}, {"auth_group_id", 9702}});
  ASSERT_TRUE(route(deleted, global_grants()));
  settle_reply(deleted.id.to_string());
  EXPECT_EQ(scalar("SELECT count(*) FROM san.auth_group WHERE id = 9702"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.auth_secret WHERE auth_group = 9702"), "0");
}

TEST_F(IscsiGroups, Refusals) {
  // This group lies in the tenant without storage or target, so the binding case gets past the
  // group lookup and fails on the missing iSCSI setup.
  exec("INSERT INTO san.auth_group (id, name, vdc) VALUES (9801, 'bare', 13)");
  // Broken values carry the groups' own code in create and set, but -32602 in the methods that
  // take only ids. Two broken rules of one field are joined by a comma, as for the 64-letter name,
  // and different fields by a newline. The full-width and Arabic-Indic digits show that both
  // checks accept ASCII digits only.
  const struct {
    const char* method;
    json params;
    std::string refusal;
  } kCases[] = {
      {"iscsi-initiator-group-create",
       {{"vdc_id", 99}, {"name", "x"}, {"initiators", {"iqn.2020-01.x"}}, {"networks", {"10.0.0.0/8"}}},
       "-45004 Unknown VDC: 99"},
      {"iscsi-initiator-group-create",
       {{"vdc_id", kBareVdc}, {"name", "x"}, {"initiators", {"iqn.2020-01.x"}}, {"networks", {"10.0.0.0/8"}}},
       "-45013 Storage is not enabled for VDC: 13"},
      {"iscsi-initiator-group-create",
       {{"vdc_id", kVdc}, {"name", "x"}, {"initiators", {"iqn.\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x90-01.x"}},
        {"networks", {"\xd9\xa1\xd9\xa0.0.0.0/8"}}},
       "-45025 Invalid initiator group parameters: initiators: Validation error: iqn [{\"value\": "
       "Array([\"iqn.２０２０-01.x\"])}]\nnetworks: Validation error: cidr [{\"value\": Array([\"١٠.0.0.0/8\"])}]"},
      {"iscsi-initiator-group-delete", {{"id", 0}},
       "-32602 id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"iscsi-initiator-group-get", json("x"), "-32602 invalid type: string \"x\", expected struct IscsiInitiatorGroupIdParams"},
      {"iscsi-initiator-group-list", {{"vdc_id", -1}},
       "-32602 vdc_id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"iscsi-initiator-group-set", {{"id", 0}, {"name", std::string(64, 'a')}},
       "-45025 Invalid initiator group parameters: id: Validation error: range [{\"min\": Number(1.0), \"value\": "
       "Number(0)}]\nname: Validation error: length [{\"max\": Number(63), \"min\": Number(1), \"value\": String(\"" +
           std::string(64, 'a') + "\")}], Validation error: regex [{\"value\": String(\"" + std::string(64, 'a') +
           "\")}]"},
      {"iscsi-auth-group-create", {{"vdc_id", 99}, {"name", "x"}, {"secrets", {{{"user", "u"}, {"secret", "s"}}}}},
       "-45004 Unknown VDC: 99"},
      {"iscsi-auth-group-get", {{"vdc_id", -1}, {"auth_group_id", 0}},
       "-32602 auth_group_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\nvdc_id: Validation "
       "error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"iscsi-auth-group-delete", json::array({1, 2, 3}), "-32602 invalid length 3, expected fewer elements in array"},
      {"iscsi-target-set-auth", {{"vdc_id", kBareVdc}, {"auth_group_id", 9801}}, "-45032 iSCSI is not configured for VDC: 13"},
      {"iscsi-auth-group-set", {{"vdc_id", kVdc}, {"auth_group_id", 9899}, {"name", nullptr}, {"secrets", {{{"user", "u"}}}}},
       "-45033 Unknown auth group: 9899"},
  };
  const std::size_t before = command_count();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    // The request is kept apart from the call because its id is needed afterwards to look for a
    // job.
    const auto& sent = request(c.method, c.params);
    EXPECT_EQ(refusal(route(sent, global_grants())), c.refusal);
    EXPECT_FALSE(job_exists(sent.id.to_string()));
  }
  // One count around the whole loop covers all cases: none of the refusals may come after a
  // command was sent.
  EXPECT_EQ(command_count(), before);
}

TEST_F(IscsiGroups, TheFeatureSwitchRefusesEveryMethodFirst) {
  // The setting is shared by the suite, so it is put back as soon as the calls are done.
  services().cluster_options.unified_storage = 0;
  // Several calls would be refused for other reasons, such as the unknown vdc 99 or tenants for
  // which the caller has no grant. Getting the feature text for each of them shows that the switch
  // is checked before tenant and rights.
  const std::vector<std::pair<const char*, json>> kCalls = {
      {"iscsi-initiator-group-create",
       {{"vdc_id", 99}, {"name", "x"}, {"initiators", {"iqn.2020-01.x"}}, {"networks", {"10.0.0.0/8"}}}},
      {"iscsi-initiator-group-delete", {{"id", 1}}},
      {"iscsi-initiator-group-get", {{"id", 1}}},
      {"iscsi-initiator-group-set", {{"id", 1}}},
      {"iscsi-initiator-group-list", {{"vdc_id", 1}}},
      {"iscsi-auth-group-create", {{"vdc_id", 99}, {"name", "x"}, {"secrets", {{{"user", "u"}, {"secret", "s"}}}}}},
      {"iscsi-auth-group-delete", {{"vdc_id", 1}, {"auth_group_id", 1}}},
      {"iscsi-auth-group-get", {{"vdc_id", 1}, {"auth_group_id", 1}}},
      {"iscsi-auth-group-list", {{"vdc_id", 1}}},
      {"iscsi-auth-group-set", {{"vdc_id", 1}, {"auth_group_id", 1}, {"name", nullptr}, {"secrets", {{{"user", "u"}}}}}},
      {"iscsi-target-set-auth", {{"vdc_id", 1}, {"auth_group_id", 1}}},
  };
  // The answers are collected first and compared after the switch is on again, so the comparisons
  // do not run with the feature turned off.
  std::vector<std::string> got;
  for (const auto& [method, params] : kCalls) got.push_back(refusal(call(method, params, vdc_grants(kDeafVdc))));
  services().cluster_options.unified_storage = 1;
  for (const auto& g : got) EXPECT_EQ(g, "-45039 Unified Storage feature is disabled");
}

}  // namespace
