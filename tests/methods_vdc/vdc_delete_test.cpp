// vdc-delete through the router: a tenant without storage, and a tenant whose target, portal,
// initiator and auth groups, volumes and root dataset are in place, torn down against the SAN
// controller and storage agent played by the test, answering success, "already gone" (naming the
// object or not), an error, or nothing; and what appears in the tenant while it is torn down.
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "methods_vdc/vdc_fixture.hpp"

namespace tenant_test {
namespace {

using nivaro_test::AgentMessage;
using nivaro_test::AgentReply;
using nivaro_test::SanScript;

// Root dataset guids beyond the signed 64-bit range, as ZFS hands them out.
std::string guid_of(std::int32_t vdc) { return fmt::format("1234567890123450{}", vdc); }
std::string qn_of(std::int32_t vdc) { return fmt::format("iqn.2026-12.test.tenant:vdc{}", vdc); }
std::string fs_of(std::int32_t vdc) { return fmt::format("{}/vdc{}", kPool, vdc); }

class TenantDelete : public TenantStand {
 protected:
  static void SetUpTestSuite() {
    TenantStand::SetUpTestSuite();
    exec(fmt::format(R"(
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy) VALUES (94700, '{}', 1000, {}, 1, 0);
      INSERT INTO management.a_role (id, name) VALUES (4792, 'tenant user');
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (4792, 1);
      INSERT INTO management.an_user (id, name, active) VALUES (4785, 'u4785', true), (4786, 'u4786', true),
        (4787, 'u4787', true);
      -- Another tenant's target exports through portal group 47000 too.
      INSERT INTO management.vdc (id, name) VALUES (4740, 'neighbour');
      INSERT INTO san.portal_group (id, name) VALUES (47000, 'shared');
      INSERT INTO san.initiator_group (id, name, vdc) VALUES (47001, 'ign', 4740);
      INSERT INTO san.target (qn, type, pool) VALUES ('{}', 1, 94700);
      INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('{}', 47000, 47001);
    )",
                     kPool, kNode, qn_of(4740), qn_of(4740)));
  }

  // A tenant with storage: its target (with its auth group), a portal group with one portal, an
  // initiator group with an initiator and a network, an auth group with a secret, the maps, a
  // pending volume, and user 4785 holding role 4792 in it alone.
  static void seed_tenant(std::int32_t v, bool shared_portal_group = false) {
    const std::string pg = fmt::format("{}0", v), ig = fmt::format("{}1", v), ag = fmt::format("{}2", v);
    exec(fmt::format(R"(
      INSERT INTO management.vdc (id, name) VALUES ({v}, 'tenant{v}');
      INSERT INTO storage.dataset (guid, name, pool) VALUES ({guid}, '{fs}', 94700);
      INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES ({v}, {guid}, '{fs}');
      INSERT INTO san.auth_group (id, name, vdc) VALUES ({ag}, 'ag{v}', {v});
      INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret) VALUES ({ag}, 'u', 'secret-secret');
      INSERT INTO san.target (qn, type, pool, auth_group) VALUES ('{qn}', 1, 94700, {ag});
      INSERT INTO san.target_assignment (target, vdc) VALUES ('{qn}', {v});
      INSERT INTO san.portal_group (id, name) VALUES ({pg}, 'pg{v}');
      INSERT INTO san.portal (address, port) VALUES ('10.47.{last}.1', 3260);
      INSERT INTO san.portal_assignment (aportal, agroup, port) VALUES ('10.47.{last}.1', {pg}, 3260);
      INSERT INTO san.initiator_group (id, name, vdc) VALUES ({ig}, 'ig{v}', {v});
      INSERT INTO san.initiator_assignment (aninitiator, agroup) VALUES ('iqn.2026-12.test:host{v}', {ig});
      INSERT INTO san.initiator_group_network (ig, cidr) VALUES ({ig}, '10.47.0.0/16');
      INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('{qn}', {pg}, {ig});
      INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES
        ({v}, 94700, 'pending', '{fs}/.vol/pending', 1073741824, false);
      INSERT INTO management.user_role (user_id, role_id) VALUES (4785, 4792) ON CONFLICT DO NOTHING;
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (4785, 4792, 1, {v});
    )",
                     fmt::arg("v", v), fmt::arg("guid", guid_of(v)), fmt::arg("fs", fs_of(v)), fmt::arg("qn", qn_of(v)),
                     fmt::arg("pg", pg), fmt::arg("ig", ig), fmt::arg("ag", ag), fmt::arg("last", v % 100)));
    if (shared_portal_group) exec(fmt::format("INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('{}', 47000, {})", qn_of(v), ig));
  }

  // Rows of the tenant's storage still there, as "target,maps,pg,ig,ag,root,dataset,vdc".
  static std::string left(std::int32_t v) {
    return scalar(fmt::format(
        "SELECT concat_ws(',', (SELECT count(*) FROM san.target WHERE qn = '{qn}'), "
        "(SELECT count(*) FROM san.target_group_maps WHERE qn = '{qn}'), "
        "(SELECT count(*) FROM san.portal_group WHERE id = {v}0), (SELECT count(*) FROM san.initiator_group WHERE vdc = {v}), "
        "(SELECT count(*) FROM san.auth_group WHERE vdc = {v}), "
        "(SELECT count(*) FROM san.root_dataset_assignment WHERE vdc = {v}), "
        "(SELECT count(*) FROM storage.dataset WHERE guid = {guid}), (SELECT count(*) FROM management.vdc WHERE id = {v}))",
        fmt::arg("qn", qn_of(v)), fmt::arg("v", v), fmt::arg("guid", guid_of(v))));
  }
  static std::string teardown_state(std::int32_t v) {
    return scalar(fmt::format("SELECT coalesce(teardown_state, 'none') FROM san.root_dataset_assignment WHERE vdc = {}", v));
  }
  // "<method> <what it names>" of every command the played agents got.
  static std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& c : commands()) {
      const auto& p = c.at("params");
      const json what = p.contains("tag") ? p.at("tag") : p.contains("target_iqn") ? p.at("target_iqn") : p.at("fs_name");
      out.push_back(c.at("method").get<std::string>() + " " + (what.is_string() ? what.get<std::string>() : what.dump()));
    }
    return out;
  }
  static int code_of(const Routed& out) { return out ? 0 : out.error().to_jsonrpc_response(std::nullopt).code; }
  static std::string message_of(const Routed& out) {
    return out ? "" : out.error().to_jsonrpc_response(std::nullopt).message.value_or("");
  }
};

// Success as the agents write it: the storage agent names the command's method in its reply.
AgentReply ok(const AgentMessage& m) {
  return AgentReply::raw(
      json{{"id", m.rpc_id()}, {"jsonrpc", "2.0"}, {"method", m.method()}, {"result", {{"code", 1}}}}.dump());
}
AgentReply dataset_gone(const AgentMessage& m) {
  return AgentReply::raw(json{{"id", m.rpc_id()},
                              {"jsonrpc", "2.0"},
                              {"method", m.method()},
                              {"error", {{"code", -52}, {"message", "dataset does not exist"}}}}
                             .dump());
}

TEST_F(TenantDelete, ATenantWithEveryStorageObjectIsTornDownInOrder) {
  seed_tenant(4741, true);
  // A scoped role held without any scope row belongs to no tenant: it stays.
  exec("INSERT INTO management.user_role (user_id, role_id) VALUES (4786, 4792)");
  script([](const AgentMessage& m) { return std::optional(ok(m)); });  // the controller's default is success
  EXPECT_EQ(data(call("vdc-delete", json{{"id", 4741}})), json::object());
  EXPECT_EQ(sent(), (std::vector<std::string>{"iscsi-destroy-target " + qn_of(4741), "iscsi-delete-portal-group 47410",
                                              "iscsi-delete-initiator-group 47411", "iscsi-delete-auth-group 47412",
                                              "filesystems-remove " + fs_of(4741)}));
  EXPECT_EQ(left(4741), "0,0,0,0,0,0,0,0");
  EXPECT_EQ(count("san.volume WHERE vdc = 4741"), 0);
  EXPECT_EQ(count("san.portal WHERE address = '10.47.41.1'"), 0);
  EXPECT_EQ(count("san.auth_secret WHERE auth_group = 47412"), 0);
  // The portal group another target still exports through is neither asked for nor deleted.
  EXPECT_EQ(count("san.portal_group WHERE id = 47000"), 1);
  EXPECT_EQ(count("san.target_group_maps WHERE qn = '" + qn_of(4740) + "'"), 1);
  // The role the tenant's scope alone held goes; the one held without scope stays.
  EXPECT_EQ(count("management.user_role_scope WHERE value = 4741"), 0);
  EXPECT_EQ(count("management.user_role WHERE user_id = 4785 AND role_id = 4792"), 0);
  EXPECT_EQ(count("management.user_role WHERE user_id = 4786 AND role_id = 4792"), 1);
}

// "Already gone" counts only when the answer names the object; a run stopped by an answer about
// something else leaves the teardown interrupted, and the next run finishes it.
TEST_F(TenantDelete, AlreadyGoneCountsOnlyForTheObjectNamed) {
  seed_tenant(4742);
  san_controller->script("iscsi-destroy-target", SanScript::gone("Target " + qn_of(4742)));
  san_controller->script("iscsi-delete-portal-group", SanScript::error(-1, "no such portal group 47420"));
  san_controller->script("iscsi-delete-initiator-group", SanScript::error(-1, "pool tenantpool_x not found"));
  script([](const AgentMessage& m) { return std::optional(ok(m)); });
  const auto first = call("vdc-delete", json{{"id", 4742}});
  EXPECT_EQ(code_of(first), -45021);
  EXPECT_EQ(message_of(first), "Storage teardown failed: delete initiator group: pool tenantpool_x not found");
  EXPECT_EQ(left(4742), "0,0,0,1,1,1,1,1");
  EXPECT_EQ(teardown_state(4742), "interrupted");

  san_controller->script("iscsi-delete-initiator-group", SanScript::error(-1, "Initiator group ig4742 not found"));
  san_controller->script("iscsi-delete-auth-group", SanScript::gone("auth group 474"));
  script([](const AgentMessage& m) { return std::optional(dataset_gone(m)); });
  // Group 474 is not group 47422's name or tag: the auth group step is refused.
  const auto second = call("vdc-delete", json{{"id", 4742}});
  EXPECT_EQ(message_of(second), "Storage teardown failed: delete auth group: auth group 474 does not exist");
  EXPECT_EQ(left(4742), "0,0,0,0,1,1,1,1");

  san_controller->reset();
  san_seen = san_controller->commands().size();
  EXPECT_EQ(data(call("vdc-delete", json{{"id", 4742}})), json::object());
  EXPECT_EQ(sent(), (std::vector<std::string>{"iscsi-delete-auth-group 47422", "filesystems-remove " + fs_of(4742)}));
  EXPECT_EQ(left(4742), "0,0,0,0,0,0,0,0");
}

// The portal groups are found through the target's maps, which go with the target: a teardown
// interrupted after the target has them recorded, and a repeated deletion removes them.
TEST_F(TenantDelete, ARepeatedDeletionRemovesThePortalGroupsAnInterruptedOneLeft) {
  seed_tenant(4766);
  script([](const AgentMessage& m) { return std::optional(ok(m)); });
  san_controller->script_once("iscsi-delete-portal-group", SanScript::error(-1, "controller busy"));
  const auto first = call("vdc-delete", json{{"id", 4766}});
  EXPECT_EQ(message_of(first), "Storage teardown failed: delete portal group: controller busy");
  EXPECT_EQ(left(4766), "0,0,1,1,1,1,1,1");
  EXPECT_EQ(teardown_state(4766), "interrupted");

  san_seen = san_controller->commands().size();
  script([](const AgentMessage& m) { return std::optional(ok(m)); });
  EXPECT_EQ(data(call("vdc-delete", json{{"id", 4766}})), json::object());
  EXPECT_EQ(sent(), (std::vector<std::string>{"iscsi-delete-portal-group 47660", "iscsi-delete-initiator-group 47661",
                                              "iscsi-delete-auth-group 47662", "filesystems-remove " + fs_of(4766)}));
  EXPECT_EQ(left(4766), "0,0,0,0,0,0,0,0");
  EXPECT_EQ(count("san.portal WHERE address = '10.47.66.1'"), 0);
}

// A group's number alone names nothing: an answer about another object carrying the portal
// group's number leaves the group in place and the teardown interrupted.
TEST_F(TenantDelete, AGroupNumberAloneDoesNotNameTheGroup) {
  seed_tenant(4744);
  san_controller->script("iscsi-destroy-target", SanScript::gone("Target " + qn_of(4744)));
  san_controller->script("iscsi-delete-portal-group", SanScript::error(-1, "initiator group 47441: portal 47440 not found"));
  const auto first = call("vdc-delete", json{{"id", 4744}});
  EXPECT_EQ(code_of(first), -45021);
  EXPECT_EQ(message_of(first), "Storage teardown failed: delete portal group: initiator group 47441: portal 47440 not found");
  EXPECT_EQ(left(4744), "0,0,1,1,1,1,1,1");
  EXPECT_EQ(teardown_state(4744), "interrupted");
  san_controller->reset();
}

TEST_F(TenantDelete, AControllerErrorOrSilenceStopsTheTeardownWithItsRowsKept) {
  seed_tenant(4743);
  san_controller->script("iscsi-destroy-target", SanScript::error(-7, "controller busy"));
  const auto refused = call("vdc-delete", json{{"id", 4743}});
  EXPECT_EQ(code_of(refused), -45021);
  EXPECT_EQ(message_of(refused), "Storage teardown failed: destroy target: controller busy");
  EXPECT_EQ(left(4743), "1,1,1,1,1,1,1,1");
  EXPECT_EQ(teardown_state(4743), "interrupted");

  // Nothing comes back: the wait ends with the request's bound, and the mark is still written.
  exec("UPDATE san.root_dataset_assignment SET teardown_state = NULL WHERE vdc = 4743");
  san_controller->script("iscsi-destroy-target", SanScript::silence());
  const auto silent = call("vdc-delete", json{{"id", 4743}}, global_grants(), 1, std::chrono::seconds(3));
  EXPECT_EQ(code_of(silent), -45020);
  EXPECT_EQ(message_of(silent), "Storage teardown timed out: destroy target");
  EXPECT_EQ(left(4743), "1,1,1,1,1,1,1,1");
  EXPECT_EQ(teardown_state(4743), "interrupted");
  EXPECT_EQ(count(fmt::format("management.vdc WHERE id = 4743")), 1);
}

// A VM created in the tenant while its storage goes stops the deletion of its records.
TEST_F(TenantDelete, AVmAddedDuringTheTeardownStopsTheDelete) {
  seed_tenant(4745);
  script([](const AgentMessage& m) -> std::optional<AgentReply> {
    if (m.method() == "filesystems-remove")
      exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES "
           "(4745, 4745, 'late', 1, 1, 1024, 1, 94700)");
    return ok(m);
  });
  const auto out = call("vdc-delete", json{{"id", 4745}});
  EXPECT_EQ(code_of(out), -3408);
  EXPECT_EQ(message_of(out), "VDC has assigned VMs");
  EXPECT_EQ(left(4745), "0,0,0,0,0,0,0,1");
  EXPECT_EQ(count("management.user_role_scope WHERE value = 4745"), 1);
  EXPECT_EQ(count("san.volume WHERE vdc = 4745"), 1);
}

// From its locked checks on, a deletion marks the tenant's storage for teardown: while the
// teardown runs (its target's removal held here), whatever would add to the tenant is refused
// under the tenant's lock, a second deletion too, and nothing reaches the controller or the rows.
TEST_F(TenantDelete, ATenantBeingTornDownTakesNothingNew) {
  seed_tenant(4761);
  script([](const AgentMessage& m) { return std::optional(ok(m)); });
  san_controller->script("iscsi-destroy-target", SanScript::hold(SanScript::success()));
  const auto& first = request("vdc-delete", json{{"id", 4761}});
  journal_row(first.id.to_string(), first.method);  // open, as the road leaves it while the method runs
  Routed deletion = std::unexpected(ndd::error::DispatcherError::InternalError("not routed"));
  std::thread deleting(
      [&] { deletion = nivaro_test::route_as(first, global_grants(), {services(), stores(), client().queue()}); });
  ASSERT_TRUE(san_controller->wait_held(1));
  EXPECT_EQ(teardown_state(4761), "in_progress");
  // A volume whose creation completed meanwhile, and the pool's portal group, for the mapping.
  exec("UPDATE san.portal_group SET pool = 94700 WHERE id = 47610; "
       "INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, completed) VALUES "
       "(47615, 4761, 94700, 'late', 'tenantpool_e/.vol/late', 1073741824, true)");
  const std::size_t sent_before = san_controller->commands().size();
  const struct {
    const char* method;
    json params;
    std::string message;
  } cases[] = {
      {"vdc-create-volume", {{"vdc", 4761}, {"name", "more"}, {"size_gb", 1}}, "vdc-create-volume: vdc 4761 is being deleted"},
      {"vdc-volume-map",
       {{"vdc_id", 4761}, {"volume_id", 47615}, {"protocol", "iscsi"}, {"lun_id", 0}, {"portal_group_id", 47610},
        {"initiator_group_id", 47611}},
       "vdc-volume-map: vdc 4761 is being deleted"},
      {"vdc-storage-iscsi-configure", {{"vdc", 4761}}, "vdc-storage-iscsi-configure: vdc 4761 is being deleted"},
      {"iscsi-initiator-group-create",
       {{"vdc_id", 4761}, {"name", "more"}, {"initiators", {"iqn.2026-12.test:more"}}, {"networks", {"10.47.0.0/16"}}},
       "iscsi-initiator-group-create: vdc 4761 is being deleted"},
      {"iscsi-auth-group-create",
       {{"vdc_id", 4761}, {"name", "more"}, {"secrets", json::array({{{"user", "u2"}, {"secret", "secret-secret-2"}}})}},
       "iscsi-auth-group-create: vdc 4761 is being deleted"},
      {"vdc-delete", {{"id", 4761}}, "vdc-delete: storage teardown of vdc 4761 is in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto out = call(c.method, c.params);
    EXPECT_EQ(code_of(out), -45001);
    EXPECT_EQ(message_of(out), c.message);
  }
  EXPECT_EQ(san_controller->commands().size(), sent_before);
  EXPECT_EQ(count("san.volume WHERE vdc = 4761 AND name = 'more'"), 0);
  EXPECT_EQ(count("san.lun_mapping WHERE volume = 47615"), 0);
  EXPECT_EQ(count("san.initiator_group WHERE vdc = 4761 AND name = 'more'"), 0);
  EXPECT_EQ(count("san.auth_group WHERE vdc = 4761 AND name = 'more'"), 0);
  EXPECT_EQ(count("san.target_assignment WHERE vdc = 4761"), 1);

  exec("DELETE FROM san.volume WHERE id = 47615");
  san_controller->release_all();
  deleting.join();
  EXPECT_EQ(data(deletion), json::object());
  EXPECT_EQ(left(4761), "0,0,0,0,0,0,0,0");
}

// A teardown marked in progress by a request still open refuses a second deletion at once; a mark
// whose request has ended (answered, or gone from the journal: the service stopped mid-way) is
// taken over, and the deletion finishes.
TEST_F(TenantDelete, AMarkInProgressRefusesOnlyWhileItsRequestIsOpen) {
  const struct {
    const char* name;
    std::int32_t vdc;
    const char* journal;  // the marking request's row: "open", "answered", or none
    bool refused;
  } cases[] = {
      {"request open", 4763, "open", true},
      {"request answered", 4764, "answered", false},
      {"request unknown", 4765, nullptr, false},
  };
  script([](const AgentMessage& m) { return std::optional(ok(m)); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_tenant(c.vdc);
    const std::string marker = ndd::core::Uuid::random_v4().to_string();
    if (c.journal != nullptr)
      exec(fmt::format("INSERT INTO management.api_request (id, ts, method, replied, process_result, an_user) VALUES "
                       "('{}', now(), 'vdc-delete', false, {}, 1)",
                       marker, std::string(c.journal) == "open" ? "NULL" : "-45020"));
    exec(fmt::format("UPDATE san.root_dataset_assignment SET teardown_state = 'in_progress', teardown_rpc_id = '{}' "
                     "WHERE vdc = {}",
                     marker, c.vdc));
    const std::size_t sent_before = san_controller->commands().size();
    const auto out = call("vdc-delete", json{{"id", c.vdc}});
    if (c.refused) {
      EXPECT_EQ(code_of(out), -45001);
      EXPECT_EQ(message_of(out), fmt::format("vdc-delete: storage teardown of vdc {} is in progress", c.vdc));
      EXPECT_EQ(san_controller->commands().size(), sent_before);
      EXPECT_EQ(left(c.vdc), "1,1,1,1,1,1,1,1");
      EXPECT_EQ(teardown_state(c.vdc), "in_progress");
    } else {
      EXPECT_EQ(data(out), json::object());
      EXPECT_EQ(left(c.vdc), "0,0,0,0,0,0,0,0");
    }
  }
}

// What refuses before anything is torn down: no command goes out, the mark is not written.
TEST_F(TenantDelete, RefusalsBeforeTheTeardownTouchNothing) {
  seed_tenant(4746);
  exec("INSERT INTO management.vdc (id) VALUES (4748); "
       "INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (4748, NULL, 'tenantpool_e/vdc4748'); "
       "INSERT INTO management.vdc (id) VALUES (4749); "
       "INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (4749, 98765432109876543210, 'x4749')");
  script([](const AgentMessage& m) { return std::optional(ok(m)); });
  exec("INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES "
       "(4746, 94700, 'done', 'tenantpool_e/vdc4746/.vol/done', 1073741824, true)");
  EXPECT_EQ(message_of(call("vdc-delete", json{{"id", 4746}})), "VDC has assigned volumes");
  exec("DELETE FROM san.volume WHERE vdc = 4746 AND completed; "
       "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES "
       "(4746, 4746, 'vm', 1, 1, 1024, 1, 94700)");
  EXPECT_EQ(message_of(call("vdc-delete", json{{"id", 4746}})), "VDC has assigned VMs");
  exec("DELETE FROM vm.machine WHERE id = 4746");
  services().cluster_options.unified_storage = 0;
  const auto disabled = call("vdc-delete", json{{"id", 4746}});
  services().cluster_options.unified_storage = 1;
  EXPECT_EQ(code_of(disabled), -45039);
  const auto pending = call("vdc-delete", json{{"id", 4748}});
  EXPECT_EQ(code_of(pending), -45001);
  EXPECT_EQ(message_of(pending), "vdc-delete: storage reservation for vdc 4748 is pending, retry after enable completes");
  EXPECT_EQ(message_of(call("vdc-delete", json{{"id", 4749}})), "root dataset 98765432109876543210 not found");
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(teardown_state(4746), "none");
  EXPECT_EQ(left(4746), "1,1,1,1,1,1,1,1");
}

TEST_F(TenantDelete, ATenantWithoutStorageAndTheRefusals) {
  exec(R"(
    INSERT INTO management.vdc (id, name) VALUES (4747, 'plain'), (4750, 'networked'), (4751, 'imaged');
    INSERT INTO network.network_instance (id, name, net_cidr, creator) VALUES (4752, 'n4752', '10.47.52.0/24', 1);
    INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (4752, 4750);
    INSERT INTO vm.os_profile (id, name, owner_vdc, per_pool_status) VALUES
      ('00000000-0000-4000-8000-000000004751', 'img-a', 4751, '{"p": {"status": "active"}}'),
      ('00000000-0000-4000-8000-000000004752', 'img-b', 4751, NULL);
    INSERT INTO management.user_role (user_id, role_id) VALUES (4787, 4792);
    INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (4787, 4792, 1, 4747),
      (4787, 4792, 1, 4750);
    INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES
      (4747, 94700, 'p1', 'tenantpool_e/x/.vol/p1', 1, false), (4747, 94700, 'p2', 'tenantpool_e/x/.vol/p2', 1, false);
  )");
  const Refusal cases[] = {
      {"null params", "vdc-delete", json(nullptr), global_grants(), -3402, "No params at all"},
      {"empty object", "vdc-delete", json::object(), global_grants(), -32602, "missing field `id`"},
      {"empty array", "vdc-delete", json::array(), global_grants(), -32602,
       "invalid length 0, expected struct Params with 1 element"},
      {"negative id", "vdc-delete", json{{"id", -1}}, global_grants(), -32602,
       "id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"outside the caller's vDCs", "vdc-delete", json{{"id", 4799}}, vdc_grants({4747}), -403, "Access denied"},
      {"no such vDC", "vdc-delete", json{{"id", 4799}}, global_grants(), -3405, "VDC not found"},
      {"a network", "vdc-delete", json::array({4750}), global_grants(), -3406, "VDC has assigned networks"},
  };
  expect_refusals(cases);

  const auto& images_request = request("vdc-delete", json{{"id", 4751}});
  const auto images = call("vdc-delete", json{{"id", 4751}});
  ASSERT_FALSE(images);
  const auto reply = images.error().to_jsonrpc_response(images_request.id);
  EXPECT_EQ(reply.code, -3412);
  EXPECT_EQ(reply.data, (json{{"images", json::array({{{"id", "00000000-0000-4000-8000-000000004751"},
                                                       {"name", "img-a"},
                                                       {"per_pool_status", {{"p", {{"status", "active"}}}}}},
                                                      {{"id", "00000000-0000-4000-8000-000000004752"},
                                                       {"name", "img-b"},
                                                       {"per_pool_status", nullptr}}})}}));

  // A caller limited to it deletes it; the user keeps the role he still holds in vDC 4750.
  EXPECT_EQ(data(call("vdc-delete", json{{"id", 4747}}, vdc_grants({4747}))), json::object());
  EXPECT_EQ(count("management.vdc WHERE id = 4747"), 0);
  EXPECT_EQ(count("san.volume WHERE vdc = 4747"), 0);
  EXPECT_EQ(count("management.user_role_scope WHERE user_id = 4787"), 1);
  EXPECT_EQ(count("management.user_role WHERE user_id = 4787 AND role_id = 4792"), 1);
  EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace tenant_test
