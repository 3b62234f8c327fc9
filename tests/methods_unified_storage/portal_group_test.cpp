// The portal group methods from the router to the client's answer: creation and deletion handed
// to the SAN controller played by the test and finished by the SAN reply area, the database-only
// delete, the list and the details; the refusals of each; the job a failed hand-over leaves (none);
// and what a caller limited to some tenants sees (only the pools serving them, an unknown and a
// hidden group answering alike).
#include "fixture.hpp"

namespace us_test {
namespace {

using nivaro_test::SanScript;

// Helpers that reduce a routed call to the part a test compares. They record a failed expectation
// without ending the test and return a neutral value instead, so the caller's own comparison fails
// next rather than reading a missing result or error.
class PortalGroups : public UnifiedStorageTest {
 protected:
  // The result's data of a method the router answered itself.
  static json data(const Routed& routed) {
    EXPECT_TRUE(routed) << (routed ? "" : routed.error().to_string());
    // A relayed call may succeed without a result, because its answer comes later from the
    // controller's reply. It yields null here, as does a result without a data member.
    if (!routed || !routed->result) return nullptr;
    return routed->result->value("data", json());
  }
  static std::string refusal(const Routed& routed) {
    EXPECT_FALSE(routed);
    return routed ? std::string() : routed.error().to_string();
  }
  static std::int32_t code(const Routed& routed) {
    // An accepted call gives 0, which differs from the negative codes the tests expect, so a call
    // that should have been refused shows up as a mismatch.
    return routed ? 0 : routed.error().to_jsonrpc_response(std::nullopt).code;
  }
  // The query must return one number: std::stoll throws on a text that does not begin with one.
  static std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }
};

// Follows one group through its whole life. Routing sends a command and leaves the call open,
// handling the controller's reply writes the rows and answers the client, and the deletion repeats
// that path in reverse. The order matters, since neither the rows nor the client's answer can be
// checked before the reply is handled.
TEST_F(PortalGroups, CreatedOnTheControllerThenRegisteredListedAndDeleted) {
  controller_->script("iscsi-create-portal-group", SanScript::success({{"code", 1}, {"data", {{"state", "up"}}}}));
  // The guid is 4.100000000000000041 times 10^18, that is 4100000000000000041, which a double
  // could not hold exactly. The portals mix the object form with the [ip, port] form, and the
  // second entry repeats the first, so three entries give two portals.
  const auto& create = request("iscsi-portal-group-create",
                               {{"name", "front"},
                                {"pool_guid", "4.100000000000000041e18"},
                                {"portals", json::array({{{"ip", "10.41.0.1"}, {"port", 3260}},
                                                         json::array({"10.41.0.1", 3260}),
                                                         {{"ip", "fd00::41"}, {"port", 3261}}})}});
  // The request id links the command, the reply, the client's answer and the job, so the helpers
  // below look everything up by it.
  const std::string rpc_id = create.id.to_string();
  const auto routed = route(create, global_grants());
  ASSERT_TRUE(routed) << routed.error().to_string();
  EXPECT_TRUE(routed->relayed);

  const auto sent = commands_of(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  const json& command = sent[0].json;
  EXPECT_EQ(command["method"], "iscsi-create-portal-group");
  // Ports go to the controller as strings, although the client sends them as numbers and gets
  // numbers back from the details below.
  EXPECT_EQ(command["params"]["portals"],
            json::array({{{"ip", "10.41.0.1"}, {"port", "3260"}}, {{"ip", "fd00::41"}, {"port", "3261"}}}))
      << "the repeated portal goes once";
  // The tag is the new group's id, chosen before the controller answers. The row is later stored
  // under this number, so it is taken from the command and used for the lookups that follow.
  const std::int32_t id = command["params"]["tag"].get<std::int32_t>();
  EXPECT_EQ(sent[0].routing_key, std::string("v4_pool_") + kPool);

  reply_handled(rpc_id);
  const auto answered = client_replies(rpc_id);
  ASSERT_EQ(answered.size(), 1u);
  // The client gets the controller's own data with the group's id added to it, which is how it
  // learns the number to use in later calls.
  EXPECT_EQ(answered[0]["result"], json({{"code", 1}, {"data", {{"id", id}, {"state", "up"}}}}));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(scalar(fmt::format("SELECT name || ':' || pool::text FROM san.portal_group WHERE id = {}", id)),
            std::string("front:") + kPoolGuid);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM san.portal_assignment WHERE agroup = {}", id)), 2);

  const json got = data(call("iscsi-portal-group-get", {{"id", id}}));
  EXPECT_EQ(got, json({{"id", id},
                       {"name", "front"},
                       {"pool_guid", kPoolGuid},  // 19 digits: text
                       {"pool_name", kPool},
                       {"portals", json::array({{{"ip", "10.41.0.1"}, {"port", 3260}}, {{"ip", "fd00::41"}, {"port", 3261}}})},
                       {"target_iqn", nullptr},
                       {"vdc_id", nullptr},
                       {"vdc_name", nullptr}}));
  // A positional false for the list's one parameter gives an object keyed by the id as text.
  // Leaving the parameter out or sending null gives an array instead, as the list test further
  // down shows.
  const json listed = data(call("iscsi-portal-group-list", json::array({false})));
  ASSERT_TRUE(listed.is_object());
  ASSERT_TRUE(listed.contains(std::to_string(id)));
  EXPECT_EQ(listed[std::to_string(id)]["portals"], got["portals"]);

  controller_->script("iscsi-delete-portal-group", SanScript::success());
  const auto& remove = request("iscsi-portal-group-delete", json::array({id}));
  const auto deleted = route(remove, global_grants());
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(deleted->relayed);
  const auto delete_sent = commands_of(remove.id.to_string());
  ASSERT_EQ(delete_sent.size(), 1u);
  EXPECT_EQ(delete_sent[0].json["params"], json({{"tag", id}}));
  reply_handled(remove.id.to_string());
  ASSERT_EQ(client_replies(remove.id.to_string()).size(), 1u);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM san.portal_group WHERE id = {}", id)), 0);
  // Deleting the group also removes a portal address that no other group uses, not just the group
  // and its assignments.
  EXPECT_EQ(count("SELECT COUNT(*) FROM san.portal WHERE address = 'fd00::41'"), 0);
  EXPECT_FALSE(job_exists(remove.id.to_string()));
}

TEST_F(PortalGroups, ACreationTheControllerRefusesRegistersNothing) {
  controller_->script("iscsi-create-portal-group", SanScript::error(-12, "portal in use"));
  const auto& create = request("iscsi-portal-group-create",
                               {{"name", "refused"}, {"pool_guid", kPoolGuid},
                                {"portals", json::array({{{"ip", "10.41.9.9"}, {"port", 3260}}})}});
  ASSERT_TRUE(route(create, global_grants()));
  const auto sent = commands_of(create.id.to_string());
  ASSERT_EQ(sent.size(), 1u);
  reply_handled(create.id.to_string());
  const auto answered = client_replies(create.id.to_string());
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["error"]["message"], "portal in use");
  // The tag in the command is the id the group would have had, so looking for that id shows that
  // nothing was written ahead of the controller's consent.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM san.portal_group WHERE id = {}",
                              sent[0].json["params"]["tag"].get<int>())),
            0);
  EXPECT_FALSE(job_exists(create.id.to_string()));
}

// A controller that echoes CHAP secrets in its answer: the client and the journal get them masked.
TEST_F(PortalGroups, SecretsAControllerEchoesAreMaskedInTheAnswer) {
  // Covers both places where a reply can carry a secret, the data of a result and the data of an
  // error, the latter inside an array. The user name may pass, but the secret must arrive as three
  // asterisks.
  const struct {
    const char* name;
    SanScript answer;
    const char* pointer;  // where the echoed secret lands in the client's reply
  } kCases[] = {
      {"success", SanScript::success({{"code", 1}, {"data", {{"secrets", {{"user", "u"}, {"secret", "eChO1"}}}}}}),
       "/result/data/secrets/secret"},
      {"refusal", SanScript::error(-9, "refused", {{"old", json::array({{{"chap_msecret", "eChO2"}}})}}),
       "/error/data/old/0/chap_msecret"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    controller_->script_once("iscsi-create-portal-group", c.answer);
    const auto& create = request("iscsi-portal-group-create",
                                 {{"name", "echo"}, {"pool_guid", kPoolGuid},
                                  {"portals", json::array({{{"ip", "10.41.8.8"}, {"port", 3260}}})}});
    ASSERT_TRUE(route(create, global_grants()));
    ASSERT_EQ(commands_of(create.id.to_string()).size(), 1u);
    reply_handled(create.id.to_string());
    const auto answered = client_replies(create.id.to_string());
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at(json::json_pointer(c.pointer)), "***") << answered[0].dump();
    // Both secrets begin with eChO, so one search of the journalled response covers either row.
    EXPECT_EQ(journal(create.id.to_string(), "response").find("eChO"), std::string::npos);
  }
}

// Four different causes share the code -45002 and the text "Unknown pool": a malformed guid, a
// guid without a pool, a pool without a name and a pool of another tenant. A limited caller
// therefore cannot learn from the answer that a foreign pool exists. Bad portals, names or
// parameter counts give -32602 instead.
TEST_F(PortalGroups, CreationRefusals) {
  const json portals = json::array({{{"ip", "10.41.1.1"}, {"port", 3260}}});
  auto params = [&](json name, json guid, json ps) { return json{{"name", name}, {"pool_guid", guid}, {"portals", ps}}; };
  const struct {
    const char* name;
    json params;
    ndd::auth::CallerGrants grants;
    std::int32_t code;
    const char* message;  // "" to check the code only
    bool feature_off = false;
  } kCases[] = {
      {"feature off", params("g", kPoolGuid, portals), global_grants(), -45039, "Unified Storage feature is disabled", true},
      {"guid not a number", params("g", "pool-a", portals), global_grants(), -45002, "Unknown pool: pool-a"},
      {"guid of no pool", params("g", "4100000000000000040", portals), global_grants(), -45002,
       "Unknown pool: 4100000000000000040"},
      {"pool without name", params("g", "4100000000000000043", portals), global_grants(), -45002,
       "Unknown pool: 4100000000000000043"},
      {"another tenant's pool", params("g", kDeafPoolGuid, portals), vdc_grants(kVdc), -45002,
       "Unknown pool: 4900000000000000049"},
      {"port 999", params("g", kPoolGuid, json::array({{{"ip", "10.0.0.1"}, {"port", 999}}})), global_grants(), -32602, ""},
      {"port 70000", params("g", kPoolGuid, json::array({{{"ip", "10.0.0.1"}, {"port", 70000}}})), global_grants(), -32602,
       ""},
      {"bad address", params("g", kPoolGuid, json::array({{{"ip", "10.0.0.256"}, {"port", 3260}}})), global_grants(),
       -32602, ""},
      {"no portals", params("g", kPoolGuid, json::array()), global_grants(), -32602, ""},
      {"name of 257", params(std::string(257, 'n'), kPoolGuid, portals), global_grants(), -32602, ""},
      {"two elements", json::array({"g", kPoolGuid}), global_grants(), -32602, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    services().cluster_options.unified_storage = c.feature_off ? 0 : 1;
    const auto& req = request("iscsi-portal-group-create", c.params);
    const auto routed = route(req, c.grants);
    // The feature is switched on again before the first assertion, because ASSERT_FALSE leaves the
    // test at once and would otherwise leave the shared option off for whatever runs next.
    services().cluster_options.unified_storage = 1;
    ASSERT_FALSE(routed);
    EXPECT_EQ(code(routed), c.code) << routed.error().to_string();
    if (*c.message) EXPECT_EQ(routed.error().to_string(), c.message);
    EXPECT_FALSE(job_exists(req.id.to_string()));
  }
  // Valid edges: ports 1000 and 65535, a name of 256 two-byte characters.
  std::string wide;
  // Makes 256 characters out of 512 bytes. The name is accepted while 257 plain letters are
  // refused above, so the limit counts characters.
  for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
  // The controller takes the commands but does not answer, which is enough here: the two calls
  // below are judged by whether the router accepts and relays them, not by how they end.
  controller_->script("iscsi-create-portal-group", SanScript::silence());
  const auto own_pool = call("iscsi-portal-group-create", params("g", kPoolGuid, portals), vdc_grants(kOtherVdc));
  EXPECT_TRUE(own_pool) << "the pool serves the caller's tenant: " << own_pool.error().to_string();
  const auto edge = call("iscsi-portal-group-create",
                         params(wide, kPoolGuid, json::array({{{"ip", "10.41.2.1"}, {"port", 1000}},
                                                              {{"ip", "10.41.2.1"}, {"port", 65535}}})));
  EXPECT_TRUE(edge) << edge.error().to_string();
}

// A hand-over that cannot be published leaves no job behind.
TEST_F(PortalGroups, AFailedHandOverLeavesNoJob) {
  const auto& create = request("iscsi-portal-group-create",
                               {{"name", "deaf"}, {"pool_guid", kDeafPoolGuid},
                                {"portals", json::array({{{"ip", "10.49.0.1"}, {"port", 3260}}})}});
  const auto routed = route(create, global_grants());
  ASSERT_FALSE(routed);
  EXPECT_TRUE(routed.error().to_string().starts_with("AMQP error: Failed to publish to SAN pool queue v4_pool_usan49"))
      << routed.error().to_string();
  EXPECT_FALSE(job_exists(create.id.to_string()));

  // The group is inserted directly, since a creation on this pool cannot succeed. Its row must
  // survive the failed deletion, because the controller was not told to remove anything.
  exec("INSERT INTO san.portal_group (id, name, pool) VALUES (4190, 'deaf', 4900000000000000049)");
  const auto& remove = request("iscsi-portal-group-delete", {{"id", 4190}});
  ASSERT_FALSE(route(remove, global_grants()));
  EXPECT_FALSE(job_exists(remove.id.to_string()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM san.portal_group WHERE id = 4190"), 1);
}

TEST_F(PortalGroups, DeletionRefusalsAndTheDatabaseOnlyDelete) {
  exec(R"(
    INSERT INTO san.portal_group (id, name, pool) VALUES
      (4191, 'mapped', 4100000000000000041), (4192, 'loose', NULL), (4193, 'lost pool', 4100000000000000044),
      (4194, 'shares', NULL);
    INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('iqn.2024-01.us:t4191', 4191, 1);
    INSERT INTO san.portal (address, port) VALUES ('10.41.3.1', 3260), ('10.41.3.2', 3260);
    INSERT INTO san.portal_assignment (aportal, agroup, port) VALUES
      ('10.41.3.1', 4192, 3260), ('10.41.3.2', 4192, 3260), ('10.41.3.2', 4194, 3260);
  )");
  const struct {
    const char* name;
    json params;
    ndd::auth::CallerGrants grants;
    std::int32_t code;
    const char* message;
  } kCases[] = {
      {"id 0", {{"id", 0}}, global_grants(), -32602, "id: Validation error: range [\"min\": Number(1), \"value\": Number(0)]"},
      {"unknown", {{"id", 4199}}, global_grants(), -45010, "Unknown portal group: 4199"},
      {"mapped", {{"id", 4191}}, global_grants(), -45016, "Portal group is in use: 4191"},
      {"pool gone", {{"id", 4193}}, global_grants(), -45002, "Unknown pool: 4100000000000000044"},
      {"hidden from a tenant", {{"id", 4192}}, vdc_grants(kVdc), -45010, "Unknown portal group: 4192"},
      {"unknown to a tenant", {{"id", 4199}}, vdc_grants(kVdc), -45010, "Unknown portal group: 4199"},
  };
  // The refusals run first and must leave 4192 in place, for it is deleted successfully
  // afterwards. A tenant's caller gets the same wording for the existing 4192 as for the missing
  // 4199.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto routed = call("iscsi-portal-group-delete", c.params, c.grants);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code(routed), c.code) << routed.error().to_string();
    if (c.code != -32602) EXPECT_EQ(routed.error().to_string(), c.message);
  }
  // A group without a pool has no controller to ask, so the router deletes the rows itself and
  // answers at once with an empty object. Nothing is relayed and no command is sent.
  const auto& loose = request("iscsi-portal-group-delete", {{"id", 4192}});
  const auto deleted = route(loose, global_grants());
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_FALSE(deleted->relayed);
  EXPECT_EQ(deleted->result->at("data"), json::object());
  EXPECT_TRUE(commands_of(loose.id.to_string()).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM san.portal_group WHERE id = 4192"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM san.portal WHERE address = '10.41.3.1'"), 0) << "used by the group alone";
  EXPECT_EQ(count("SELECT COUNT(*) FROM san.portal WHERE address = '10.41.3.2'"), 1) << "shared with 4194";
}

// The controller's answer decides: a group it no longer knows is cleared from the database (the
// drift), any other refusal keeps the rows and reaches the client as the controller gave it.
TEST_F(PortalGroups, ADeleteFollowsTheControllersAnswer) {
  exec(R"(
    INSERT INTO san.portal_group (id, name, pool) VALUES (4195, 'drifted', 4100000000000000041),
      (4196, 'kept', 4100000000000000041);
  )");
  const struct {
    std::int32_t id;
    SanScript answer;
    std::int64_t rows_left;
  } kCases[] = {
      {4195, SanScript::error(-3, "portal group does not exists"), 0},
      {4196, SanScript::error(-4, "portal group busy"), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    controller_->script_once("iscsi-delete-portal-group", c.answer);
    const auto& remove = request("iscsi-portal-group-delete", {{"id", c.id}});
    const auto routed = route(remove, vdc_grants(kVdc));  // the pool serves the caller's tenant
    ASSERT_TRUE(routed) << routed.error().to_string();
    ASSERT_EQ(commands_of(remove.id.to_string()).size(), 1u);
    reply_handled(remove.id.to_string());
    ASSERT_EQ(client_replies(remove.id.to_string()).size(), 1u);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM san.portal_group WHERE id = {}", c.id)), c.rows_left);
    EXPECT_FALSE(job_exists(remove.id.to_string()));
  }
}

// A tenant's caller sees the groups of the pools serving his tenants; the pool's owner is the
// tenant with the lowest id among those with a target on it.
TEST_F(PortalGroups, ListAndDetailsShowWhatTheCallerMaySee) {
  // Group 4201 is mapped to two targets of different tenants, and the one of tenant 4102 is
  // inserted first. The details must still name tenant 4101 and its target, so the lowest id
  // decides and not the order of insertion. Group 4202 lies on another pool and 4203 has neither
  // name nor pool.
  exec(R"(
    INSERT INTO san.portal_group (id, name, pool) VALUES
      (4201, 'mine', 4100000000000000041), (4202, 'theirs', 4900000000000000049), (4203, NULL, NULL);
    INSERT INTO san.portal (address, port) VALUES ('10.42.0.1/24', 3260);
    INSERT INTO san.portal_assignment (aportal, agroup, port) VALUES ('10.42.0.1/24', 4201, 3260);
    INSERT INTO san.target (qn, type, pool) VALUES
      ('iqn.2024-01.us:b4201', 1, 4100000000000000041), ('iqn.2024-01.us:a4201', 1, 4100000000000000041);
    INSERT INTO san.target_assignment (target, vdc) VALUES ('iqn.2024-01.us:b4201', 4102), ('iqn.2024-01.us:a4201', 4101);
    INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('iqn.2024-01.us:b4201', 4201, 1), ('iqn.2024-01.us:a4201', 4201, 1);
  )");
  auto ids_of = [](const json& list) {
    std::set<std::int32_t> ids;
    for (const auto& g : list) ids.insert(g["id"].get<std::int32_t>());
    return ids;
  };
  const json all = data(call("iscsi-portal-group-list", json::object()));
  ASSERT_TRUE(all.is_array());
  const auto every = ids_of(all);
  // Checks that the three ids are present and not that they are the whole list, so other groups in
  // the table do no harm.
  EXPECT_TRUE(every.contains(4201) && every.contains(4202) && every.contains(4203));
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, [](const json& g) { return g["id"].get<std::int32_t>(); }));

  // A null objective works like a missing one and gives an array. This tenant has a target on the
  // first pool, so 4201 is listed, while 4202 on the other pool and 4203 without a pool stay
  // hidden.
  const json mine = data(call("iscsi-portal-group-list", {{"objective", nullptr}}, vdc_grants(kOtherVdc)));
  ASSERT_TRUE(mine.is_array());
  for (const auto& g : mine) EXPECT_EQ(g["pool_guid"], kPoolGuid) << g.dump();
  EXPECT_TRUE(ids_of(mine).contains(4201));
  EXPECT_FALSE(ids_of(mine).contains(4202));
  EXPECT_FALSE(ids_of(mine).contains(4203));

  const json got = data(call("iscsi-portal-group-get", json::array({4201}), vdc_grants(kVdc)));
  EXPECT_EQ(got["portals"], json::array({{{"ip", "10.42.0.1"}, {"port", 3260}}}));
  EXPECT_EQ(got["target_iqn"], "iqn.2024-01.us:a4201");
  EXPECT_EQ(got["vdc_id"], kVdc);
  EXPECT_EQ(got["vdc_name"], "us-one");
  const json bare = data(call("iscsi-portal-group-get", {{"id", 4203}}));
  // Missing values appear as null and missing portals as an empty array, so the set of members is
  // the same for a group with no pool, name or target.
  EXPECT_EQ(bare, json({{"id", 4203}, {"name", nullptr}, {"pool_guid", nullptr}, {"pool_name", nullptr},
                        {"portals", json::array()}, {"target_iqn", nullptr}, {"vdc_id", nullptr}, {"vdc_name", nullptr}}));

  const struct {
    json params;
    ndd::auth::CallerGrants grants;
    std::int32_t code;
  } kRefusals[] = {
      {{{"id", 4202}}, vdc_grants(kVdc), -45010},   // another tenant's pool
      {{{"id", 4209}}, vdc_grants(kVdc), -45010},   // no such group: the same answer
      {{{"id", 4203}}, vdc_grants(kVdc), -45010},   // no pool: only for unrestricted callers
      {{{"id", 0}}, global_grants(), -32602},
      {json::array(), global_grants(), -32602},
      {{{"id", "4201"}}, global_grants(), -32602},
  };
  for (const auto& c : kRefusals) {
    const auto routed = call("iscsi-portal-group-get", c.params, c.grants);
    EXPECT_EQ(code(routed), c.code) << c.params.dump();
  }
  // The first 22 characters are "Unknown portal group: " with the space at the end. Replacing the
  // number after them turns the answer for the missing 4209 into the one for the hidden 4202,
  // which proves that the two differ in nothing but the requested id.
  EXPECT_EQ(refusal(call("iscsi-portal-group-get", {{"id", 4202}}, vdc_grants(kVdc))),
            refusal(call("iscsi-portal-group-get", {{"id", 4209}}, vdc_grants(kVdc))).substr(0, 22) + "4202");
  EXPECT_EQ(code(call("iscsi-portal-group-list", json::array({1, 2}))), -32602);
  EXPECT_EQ(code(call("iscsi-portal-group-list", json("x"))), -32602);
  // The list is refused as well while the feature is off. The check is an EXPECT, which continues
  // after a mismatch, so the option is restored below even if the code differs.
  services().cluster_options.unified_storage = 0;
  EXPECT_EQ(code(call("iscsi-portal-group-list", json::object())), -45039);
  services().cluster_options.unified_storage = 1;
}

}  // namespace
}  // namespace us_test
