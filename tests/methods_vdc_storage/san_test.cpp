// The tenant storage methods that talk to the SAN controller while the client waits: mapping
// (with a new or an existing initiator group), unmapping, deletion, the storage, iSCSI and volume
// reads; the controller played on pool "tsc" by the SAN controller stand, its replies through the
// SAN reply area.
#include <thread>

#include "fixture.hpp"
#include "support/san_controller.hpp"

namespace vdc_storage_test {
namespace {

using nivaro_test::SanScript;

// The SQL in SetUp and in MapRefusalsSendNothing spells this target name out as a literal, so a
// change here has to be made there too, or the cleanup and the occupied LUN would refer to another
// target.
const std::string kQn = "iqn.2024-01.test.example:t7151";

// Each test starts with tenant 7151 holding two completed volumes and one unfinished one on pool
// 906, and no groups or mappings. The tests run a method through call(), then compare three
// things: its answer, the commands the controller received, and the rows left in the database.
class VdcStorageSan : public VdcStorageTest {
 protected:
  void SetUp() override {
    // The base class goes first because the controller and the database helpers used below come
    // from it.
    VdcStorageTest::SetUp();
    controller->reset();
    // The networks and assignments are found through the tenant's groups, so they must be deleted
    // before the groups themselves. Only groups of tenant 7151 are cleared, so a test that adds a
    // group for 7152 has to remove it itself. Volume v1 is 1610612736 bytes, 1.5 GiB, to show how
    // a size that is not a whole number of gigabytes is reported; p3 is not completed, and the
    // methods treat it as unknown.
    exec(R"(
      DELETE FROM san.lun_mapping WHERE target = 'iqn.2024-01.test.example:t7151';
      DELETE FROM san.target_group_maps WHERE qn = 'iqn.2024-01.test.example:t7151';
      DELETE FROM san.initiator_group_network WHERE ig IN (SELECT id FROM san.initiator_group WHERE vdc = 7151);
      DELETE FROM san.initiator_assignment WHERE agroup IN (SELECT id FROM san.initiator_group WHERE vdc = 7151);
      DELETE FROM san.initiator_group WHERE vdc = 7151;
      DELETE FROM san.volume WHERE vdc = 7151;
      INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, completed) VALUES
        (71511, 7151, 906, 'v1', 'tsc/.vol/v1', 1610612736, true),
        (71512, 7151, 906, 'v2', 'tsc/.vol/v2', 1073741824, true),
        (71513, 7151, 906, 'p3', 'tsc/.vol/p3', 1073741824, false);
    )");
  }

  // Returns the names of the commands received from index `before` on, in order. The index comes
  // from sent_so_far(), taken just before the step under test. If the controller does not settle,
  // the test is marked failed and the list is empty, so a check for "nothing sent" cannot pass
  // unnoticed.
  std::vector<std::string> methods_sent(std::size_t before) {
    auto settled = controller->settle();
    EXPECT_TRUE(settled) << settled.error();
    std::vector<std::string> out;
    if (settled)
      for (std::size_t i = before; i < settled->size(); ++i) out.push_back((*settled)[i].method());
    return out;
  }
  // A controller that does not settle gives 0 here without failing the test; the following
  // methods_sent() then lists commands from the very beginning.
  std::size_t sent_so_far() {
    auto settled = controller->settle();
    return settled ? settled->size() : 0;
  }
};

json new_group(const std::string& name) {
  return {{"name", name},
          {"initiators", json::array({"iqn.2020-01.com.example:a", "iqn.2020-01.com.example:a"})},
          {"networks", json::array({"10.1.2.5/24", "10.1.2.0/24"})}};
}

// Map with a new group, map a second volume through the same groups, read the volume and the
// tenant's storage, unmap one volume and delete the other.
TEST_F(VdcStorageSan, MapReadUnmapDelete) {
  std::size_t mark = sent_so_far();
  Answer mapped = call("vdc-volume-map",
                       json{{"vdc_id", 7151}, {"volume_id", 71511}, {"protocol", "iscsi"}, {"lun_id", 0},
                            {"portal_group_id", 7171}, {"new_initiator_group", new_group("hosts")}},
                       vdc_grants({7151}));
  ASSERT_TRUE(mapped.ok) << mapped.message;
  EXPECT_EQ(mapped.data, json::object());
  // The order matters: the group has to exist before the target can be tied to it, and the LUN
  // before it can be masked to the group.
  EXPECT_EQ(methods_sent(mark), (std::vector<std::string>{"iscsi-create-initiator-group", "iscsi-add-target-pg-ig-maps",
                                                          "iscsi-add-target-lun", "iscsi-add-target-lun-mask"}));
  // The id is pasted into later SQL and passed to std::stoi, so the test stops here if no row was
  // found.
  const std::string ig = scalar("SELECT id FROM san.initiator_group WHERE vdc = 7151 AND name = 'hosts'");
  ASSERT_FALSE(ig.empty());
  // The controller knows the group by its database id, sent as the tag. This is why the row must
  // be written before the command goes out.
  const auto create = controller->commands("iscsi-create-initiator-group").back();
  EXPECT_EQ(create.json.at("params"), (json{{"initiators", json::array({"iqn.2020-01.com.example:a"})},
                                            {"netmasks", json::array({"10.1.2.0/24"})},
                                            {"tag", std::stoi(ig)}}));
  EXPECT_EQ(scalar("SELECT string_agg(aninitiator, ',') FROM san.initiator_assignment WHERE agroup = " + ig),
            "iqn.2020-01.com.example:a");
  EXPECT_EQ(scalar("SELECT string_agg(cidr::text, ',') FROM san.initiator_group_network WHERE ig = " + ig),
            "10.1.2.0/24");
  EXPECT_EQ(scalar("SELECT target || ' ' || lun_id || ' ' || ig FROM san.lun_mapping WHERE volume = 71511"),
            kQn + " 0 " + ig);

  mark = sent_so_far();
  // The same method also takes its parameters by position: tenant, volume, protocol, LUN, portal
  // group, existing initiator group. The group is already on the controller and tied to the target
  // by the first mapping, so only the LUN and its mask are sent.
  Answer second = call("vdc-volume-map",
                       json::array({7151, 71512, "iscsi", 1, 7171, std::stoi(ig)}), vdc_grants({7151}));
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(methods_sent(mark), (std::vector<std::string>{"iscsi-add-target-lun", "iscsi-add-target-lun-mask"}));

  // A reply set with script() keeps being used, so it also serves both volumes in the storage read
  // further down. The figures arrive as text: the spaces around the used bytes must be tolerated,
  // "1.52x" becomes 1.52, and "1.00X" with a capital X comes back as null.
  controller->script("volume-prop-get",
                     SanScript::success({{"code", 1},
                                         {"data", {{"properties", {{"used", " 536870912 "},
                                                                   {"compressratio", "1.52x"},
                                                                   {"dedupratio", "1.00X"}}}}}}));
  // The target lists the group's one initiator, which is what makes the volume read report it as
  // synced.
  controller->script("iscsi-get-targets",
                     SanScript::success({{"code", 1},
                                         {"data", {{"targets", json::array({{{"target_iqn", kQn},
                                                                             {"initiators", json::array({{{"initiator_iqn", "iqn.2020-01.com.example:a"}}})}}})}}}}));
  Answer volume = call("vdc-volume-get", json{{"vdc_id", 7151}, {"volume_id", 71511}}, vdc_grants({7151}));
  ASSERT_TRUE(volume.ok) << volume.message;
  // 536870912 of 1073741824 bytes is 0.5. The 1.5 GiB volume is reported as size 1, and the
  // available figure follows that rounded size: 1 - 0.5 = 0.5, not 1.0.
  EXPECT_EQ(volume.data.at("capacity_used_gb"), 0.5);
  EXPECT_EQ(volume.data.at("capacity_available_gb"), 0.5);
  EXPECT_EQ(volume.data.at("compression_ratio"), 1.52);
  EXPECT_TRUE(volume.data.at("dedup_ratio").is_null());
  EXPECT_EQ(volume.data.at("size_gb"), 1);
  EXPECT_EQ(volume.data.at("path"), "tsc/.vol/v1");
  EXPECT_EQ(volume.data.at("initiator_group"),
            (json{{"id", std::stoi(ig)},
                  {"initiators", json::array({{{"iqn", "iqn.2020-01.com.example:a"}, {"synced", true}}})},
                  {"name", "hosts"},
                  {"networks", json::array({"10.1.2.0/24"})}}));

  // The LUNs of the target are its mappings.
  Answer storage = call("vdc-storage-get", json{{"vdc", 7151}}, vdc_grants({7151}));
  ASSERT_TRUE(storage.ok) << storage.message;
  EXPECT_EQ(storage.data.at("iscsi").at("luns"), 2);
  EXPECT_EQ(storage.data.at("name"), "t7151");
  EXPECT_EQ(storage.data.at("pool_guid"), 906);
  // The unfinished volume p3 is left out, and v1 again counts as 1 GB allocated although its row
  // holds 1.5 GiB.
  EXPECT_EQ(storage.data.at("volumes_capacity"),
            (json::array({{{"allocated_gb", 1}, {"name", "v1"}, {"used_gb", 0.5}},
                          {{"allocated_gb", 1}, {"name", "v2"}, {"used_gb", 0.5}}})));

  mark = sent_so_far();
  Answer unmapped = call("vdc-volume-unmap", json{{"vdc_id", 7151}, {"volume_id", 71512}}, vdc_grants({7151}));
  ASSERT_TRUE(unmapped.ok) << unmapped.message;
  // Unmapping undoes the mapping in reverse: the mask is removed while its LUN still exists, then
  // the LUN.
  EXPECT_EQ(methods_sent(mark), (std::vector<std::string>{"iscsi-remove-target-lun-mask", "iscsi-remove-target-lun"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71512"), "0");

  mark = sent_so_far();
  Answer deleted = call("vdc-volume-delete", json{{"vdc_id", 7151}, {"volume_id", 71511}}, vdc_grants({7151}));
  ASSERT_TRUE(deleted.ok) << deleted.message;
  // The volume is still mapped when it is deleted, so the delete first takes the mapping down
  // itself and destroys the volume last.
  EXPECT_EQ(methods_sent(mark), (std::vector<std::string>{"iscsi-remove-target-lun-mask", "iscsi-remove-target-lun",
                                                          "volume-destroy"}));
  EXPECT_EQ(controller->commands("volume-destroy").back().json.at("params"), (json{{"name", "tsc/.vol/v1"}}));
  // scalar() returns text, so the two counts are joined rather than added: "0" and "0" give "00".
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume WHERE id = 71511") + scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71511"), "00");
  // The group outlives the mappings.
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE id = " + ig), "1");
}

// The group a mapping creates is reserved pending until the controller has it: held meanwhile,
// no other mapping can take it, and its members are written with the confirmation.
TEST_F(VdcStorageSan, ANewGroupIsPendingUntilTheControllerCreatedIt) {
  // The controller's reply is withheld, so the mapping call blocks at this step. It therefore runs
  // on its own thread while the test looks at the database from this one.
  controller->script("iscsi-create-initiator-group", SanScript::hold(SanScript::success()));
  Answer first;
  std::thread mapping([&] {
    first = call("vdc-volume-map",
                 json{{"vdc_id", 7151}, {"volume_id", 71511}, {"protocol", "iscsi"}, {"lun_id", 3},
                      {"portal_group_id", 7171}, {"new_initiator_group", new_group("early")}},
                 vdc_grants({7151}));
  });
  // Once a command is held, the reservation is already written and the confirmation cannot have
  // happened yet, so the reads below see a stable state.
  ASSERT_TRUE(controller->wait_held(1));
  const std::string ig = scalar("SELECT id FROM san.initiator_group WHERE vdc = 7151 AND name = 'early'");
  ASSERT_FALSE(ig.empty());
  // A set rpc_id marks the row as pending; it is cleared when the controller has confirmed the
  // group.
  EXPECT_EQ(scalar("SELECT (rpc_id IS NOT NULL)::text FROM san.initiator_group WHERE id = " + ig), "true");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_assignment WHERE agroup = " + ig), "0");
  // The caller is granted the tenant that owns the group, so only the pending state can cause this
  // refusal. The answer is the same as for a group that does not exist.
  const Answer other = call("vdc-volume-map",
                            json{{"vdc_id", 7151}, {"volume_id", 71512}, {"protocol", "iscsi"}, {"lun_id", 4},
                                 {"portal_group_id", 7171}, {"initiator_group_id", std::stoi(ig)}},
                            vdc_grants({7151}));
  EXPECT_EQ(other.code, -45022);
  EXPECT_EQ(other.message, "Unknown initiator group: " + ig);
  // The reply must be released before the join, because the mapping thread cannot finish while it
  // is held. `first` is written by that thread and may be read only after the join.
  controller->release_all();
  mapping.join();
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(scalar("SELECT (rpc_id IS NULL)::text FROM san.initiator_group WHERE id = " + ig), "true");
  EXPECT_EQ(scalar("SELECT string_agg(aninitiator, ',') FROM san.initiator_assignment WHERE agroup = " + ig),
            "iqn.2020-01.com.example:a");
  EXPECT_EQ(scalar("SELECT string_agg(cidr::text, ',') FROM san.initiator_group_network WHERE ig = " + ig),
            "10.1.2.0/24");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71512"), "0");
}

// A mapping's row is reserved before the controller is asked anything and is complete only once
// the LUN is masked: held at the mask, every reader takes it for a mapping in progress, and what
// would act on the mapping waits for it to complete.
TEST_F(VdcStorageSan, AMappingInProgressIsNoMappingYet) {
  // This overview covers the whole cluster, where other tenants may have LUNs too, so the test
  // compares it with a figure taken before the mapping instead of with a fixed number.
  const auto luns_of_the_cluster = [&] {
    return call("cluster-storage-overview", json::object()).data.at("luns").get<std::int64_t>();
  };
  const std::int64_t luns_before = luns_of_the_cluster();
  controller->script("iscsi-add-target-lun-mask", SanScript::hold(SanScript::success()));
  Answer mapping;
  std::thread mapper([&] {
    mapping = call("vdc-volume-map",
                   json{{"vdc_id", 7151}, {"volume_id", 71511}, {"protocol", "iscsi"}, {"lun_id", 5},
                        {"portal_group_id", 7171}, {"new_initiator_group", new_group("inprogress")}},
                   vdc_grants({7151}));
  });
  // Holding at the mask means the group and the LUN are already on the controller. The mapping is
  // as far along as it can be without being complete.
  ASSERT_TRUE(controller->wait_held(1));
  EXPECT_EQ(scalar("SELECT (rpc_id IS NOT NULL)::text FROM san.lun_mapping WHERE volume = 71511"), "true");
  const std::size_t mark = sent_so_far();

  EXPECT_EQ(call("vdc-storage-get", json{{"vdc", 7151}}).data.at("iscsi").at("luns"), 0);
  EXPECT_EQ(luns_of_the_cluster(), luns_before);
  EXPECT_EQ(call("vdc-list-volumes", json{{"vdc_id", 7151}}).data.at("71511").at("mapped"), false);
  EXPECT_EQ(call("cluster-list-volumes", json{{"filters", {{"vdc_id", 7151}}}, {"objective", 0}})
                .data.at("items").at("71511").at("mapped"),
            false);
  EXPECT_EQ(call("vdc-volume-get", json{{"vdc_id", 7151}, {"volume_id", 71511}}).data.at("mapped"), false);
  const struct {
    const char* method;
  } refused[] = {{"vdc-volume-unmap"}, {"vdc-volume-delete"}};
  // Both methods would remove the LUN from under the running mapping, so they are refused by the
  // pending row and must not send anything to the controller.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method);
    const Answer a = call(r.method, json{{"vdc_id", 7151}, {"volume_id", 71511}});
    EXPECT_EQ(a.code, -45001);
    EXPECT_EQ(a.message, std::string(r.method) + ": mapping of volume 71511 is in progress");
  }
  // The reads above may ask the controller for volume properties and targets. Any other command
  // would mean that the refused unmap or delete had reached it.
  for (const auto& method : methods_sent(mark))
    EXPECT_TRUE(method == "volume-prop-get" || method == "iscsi-get-targets") << method << " sent";
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume WHERE id = 71511"), "1");

  controller->release_all();
  mapper.join();
  ASSERT_TRUE(mapping.ok) << mapping.message;
  EXPECT_EQ(scalar("SELECT (rpc_id IS NULL)::text FROM san.lun_mapping WHERE volume = 71511"), "true");
  EXPECT_EQ(call("vdc-storage-get", json{{"vdc", 7151}}).data.at("iscsi").at("luns"), 1);
}

// A mapping whose reserved row went while the controller masked its LUN (taken by the reservation
// sweep, say) is not recorded: the map confirms only its own pending row, and when that changes
// nothing it takes the LUN back from the controller and answers the failure.
TEST_F(VdcStorageSan, AMappingWhoseRowWentTakesItsLunBack) {
  // The group is inserted without an rpc_id and so counts as confirmed. That lets the request use
  // an existing group and leaves the mapping row as the only reservation in play.
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (7187, 'gone', 7151)");
  controller->script("iscsi-add-target-lun-mask", SanScript::hold(SanScript::success()));
  Answer mapping;
  std::thread mapper([&] {
    mapping = call("vdc-volume-map",
                   json{{"vdc_id", 7151}, {"volume_id", 71511}, {"protocol", "iscsi"}, {"lun_id", 6},
                        {"portal_group_id", 7171}, {"initiator_group_id", 7187}},
                   vdc_grants({7151}));
  });
  ASSERT_TRUE(controller->wait_held(1));
  // The row must go while the mask is held: after the reservation was written, but before the call
  // tries to confirm it. The mark is taken afterwards, so it counts only the commands that take
  // the LUN back.
  exec("DELETE FROM san.lun_mapping WHERE volume = 71511");
  const std::size_t mark = sent_so_far();
  controller->release_all();
  mapper.join();
  EXPECT_EQ(mapping.code, -45001);
  EXPECT_EQ(mapping.message, "vdc-volume-map: lun_mapping write failed: its reservation is gone");
  // The released mask succeeded, so both it and the LUN have to be undone, in the same order as an
  // ordinary unmap.
  EXPECT_EQ(methods_sent(mark), (std::vector<std::string>{"iscsi-remove-target-lun-mask", "iscsi-remove-target-lun"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71511"), "0");
}

// A failed controller step takes back what the request did: the reserved mapping row, a group
// the controller did not create, the LUN of a failed mask.
TEST_F(VdcStorageSan, FailedMapStepsLeaveNoMapping) {
  // `step` is the controller command that fails, and `new_group` chooses between creating a group
  // and using the existing 7182. `sent` is the full list of commands expected, including those
  // that undo earlier steps.
  struct Case {
    const char* step;
    bool new_group;
    std::string message;
    std::vector<std::string> sent;
  };
  // The order of the cases matters. The second ties group 7182 to the target, and that tie is not
  // taken back when the LUN step fails, so the third case no longer expects
  // iscsi-add-target-pg-ig-maps. Only the third has a LUN to remove: in the other two the
  // controller never accepted one.
  const Case cases[] = {
      {"iscsi-create-initiator-group", true, "Storage teardown failed: vdc-volume-map: create-initiator-group step failed on controller",
       {"iscsi-create-initiator-group"}},
      {"iscsi-add-target-lun", false, "Storage teardown failed: vdc-volume-map: add-target-lun step failed on controller",
       {"iscsi-add-target-pg-ig-maps", "iscsi-add-target-lun"}},
      {"iscsi-add-target-lun-mask", false,
       "Storage teardown failed: vdc-volume-map: add-target-lun-mask step failed on controller",
       {"iscsi-add-target-lun", "iscsi-add-target-lun-mask", "iscsi-remove-target-lun"}},
  };
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (7182, 'known', 7151)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The reset comes before the mark, so that the mark is an index into the command list as it
    // stands for this case.
    controller->reset();
    controller->script_once(c.step, SanScript::error(-1, "refused"));
    const std::size_t mark = sent_so_far();
    json params{{"vdc_id", 7151}, {"volume_id", 71511}, {"protocol", "iscsi"}, {"lun_id", 9}, {"portal_group_id", 7171}};
    if (c.new_group) params["new_initiator_group"] = new_group("fresh");
    else params["initiator_group_id"] = 7182;
    const Answer a = call("vdc-volume-map", params, vdc_grants({7151}));
    EXPECT_EQ(a.code, -45021);
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(methods_sent(mark), c.sent);
    EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71511"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE vdc = 7151 AND name = 'fresh'"), "0");
  }
}

// Group 7183 belongs to tenant 7152, and the mapping of volume 71599 occupies LUN 7 on this
// tenant's target.
TEST_F(VdcStorageSan, MapRefusalsSendNothing) {
  // 7185 is the tenant's own group, still pending: the controller may not have it yet.
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (7183, 'theirs', 7152);"
       "INSERT INTO san.initiator_group (id, name, vdc, rpc_id) VALUES (7185, 'pending', 7151, gen_random_uuid());"
       "INSERT INTO san.lun_mapping (volume, target, lun_id, ig) VALUES (71599, 'iqn.2024-01.test.example:t7151', 7, 7183)");
  // The base request is itself invalid, since it names another tenant's group. A case that expects
  // a different error, such as the occupied LUN 7, therefore also shows that its check comes
  // before the group lookup.
  const json base{{"vdc_id", 7151}, {"volume_id", 71511}, {"protocol", "iscsi"}, {"lun_id", 0},
                  {"portal_group_id", 7171}, {"initiator_group_id", 7183}};
  // Builds a request from the base with some keys replaced. A null value removes the key
  // altogether: {"protocol": "nvme", "lun_id": null} gives an nvme request with no lun_id, not one
  // with a null lun_id.
  const auto with = [&](json changes) {
    json p = base;
    p.update(changes);
    for (auto it = changes.begin(); it != changes.end(); ++it)
      if (it->is_null()) p.erase(it.key());
    return p;
  };
  const struct {
    json params;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {with({{"protocol", "nvme"}, {"lun_id", nullptr}}), -45030, "Volume map protocol is out of scope: nvme"},
      {with({{"lun_id", 256}}), -45031, "Invalid volume map parameters: lun_id must be between 0 and 255"},
      {with({{"lun_id", -1}}), -45031, "Invalid volume map parameters: lun_id must be between 0 and 255"},
      {with({{"new_initiator_group", new_group("x")}}), -45031,
       "Invalid volume map parameters: exactly one of initiator_group_id / new_initiator_group is required"},
      {with({{"volume_id", 71513}}), -45026, "Unknown volume: 71513"},
      {with({{"portal_group_id", 7172}}), -45010, "Unknown portal group: 7172"},
      {with({{"lun_id", 7}}), -45029, "LUN ID 7 is already in use on target " + kQn},
      {with({{"initiator_group_id", 7183}}), -45022, "Unknown initiator group: 7183"},
      {with({{"initiator_group_id", 7185}}), -45022, "Unknown initiator group: 7185"},
      {with({{"initiator_group_id", nullptr}, {"new_initiator_group", {{"name", "Bad"}, {"initiators", json::array({"iqn.2020-01.com.x:a"})}, {"networks", json::array({"10.0.0.0"})}}}}),
       -45031,
       "Invalid volume map parameters: new_initiator_group.name: Validation error: regex [{\"value\": String(\"Bad\")}]\n"
       "new_initiator_group.networks: Validation error: cidr [{\"value\": String(\"10.0.0.0\")}]"},
      {with({{"vdc_id", 7152}}), -403, "Access denied"},
  };
  // One mark covers all the cases, since none of them may reach the controller.
  const std::size_t mark = sent_so_far();
  for (const auto& c : cases) {
    const Answer a = call("vdc-volume-map", c.params, vdc_grants({7151}));
    EXPECT_EQ(a.code, c.code) << c.params.dump();
    EXPECT_EQ(a.message, c.message) << c.params.dump();
  }
  EXPECT_TRUE(methods_sent(mark).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71511"), "0");
  // SetUp clears groups of tenant 7151 only, so 7183 would otherwise stay behind for later tests.
  exec("DELETE FROM san.lun_mapping WHERE volume = 71599; DELETE FROM san.initiator_group WHERE id IN (7183, 7185)");
}

// A volume still being created is not deleted; a refusal keeps the row and passes the
// controller's error on; a controller that no longer has the volume lets the delete finish.
TEST_F(VdcStorageSan, DeleteJudgesTheControllersAnswer) {
  const std::size_t mark = sent_so_far();
  const Answer pending = call("vdc-volume-delete", json{{"vdc_id", 7151}, {"volume_id", 71513}});
  EXPECT_EQ(pending.message, "Unknown volume: 71513");
  EXPECT_TRUE(methods_sent(mark).empty());

  // The controller's code, message and data are passed on unchanged, unlike a failed map step,
  // which is answered with the method's own code -45021.
  controller->script_once("volume-destroy", SanScript::error(17, "Device Busy", {{"holder", "x"}}));
  const Answer refused = call("vdc-volume-delete", json{{"vdc_id", 7151}, {"volume_id", 71512}});
  EXPECT_EQ(refused.code, 17);
  EXPECT_EQ(refused.message, "Device Busy");
  EXPECT_EQ(refused.error_data, (json{{"holder", "x"}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume WHERE id = 71512"), "1");

  // The same command fails again, but this time the text says that the volume is missing. That is
  // the state the delete wants, so it succeeds and removes the row.
  controller->script_once("volume-destroy", SanScript::error(3, "dataset tsc/.vol/v2: NO VOLUME here"));
  EXPECT_TRUE(call("vdc-volume-delete", json{{"vdc_id", 7151}, {"volume_id", 71512}}).ok);
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume WHERE id = 71512"), "0");

  // Another tenant's volume is unknown to this one; an unmapped volume cannot be unmapped.
  EXPECT_EQ(call("vdc-volume-delete", json{{"vdc_id", 7152}, {"volume_id", 71511}}).code, -45026);
  EXPECT_EQ(call("vdc-volume-unmap", json{{"vdc_id", 7151}, {"volume_id", 71511}}).message, "Volume is not mapped: 71511");
}

// The volume read shows the mapped group only to a caller granted its tenant, and null figures
// when the controller refuses; an unmap the controller refuses keeps the mapping row.
TEST_F(VdcStorageSan, VolumeReadAndUnmapRefusals) {
  // The map method refuses a group of another tenant, so this mapping is written directly. It has
  // no rpc_id, so it reads as complete and the volume shows as mapped.
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (7184, 'foreign', 7152);"
       "INSERT INTO san.initiator_assignment (aninitiator, agroup) VALUES ('iqn.2020-01.com.example:f', 7184);"
       "INSERT INTO san.lun_mapping (volume, target, lun_id, ig) VALUES (71511, '" + kQn + "', 3, 7184)");
  controller->script("volume-prop-get", SanScript::error(5, "busy"));
  controller->script("iscsi-get-targets", SanScript::success({{"code", 1}, {"data", {{"targets", json::array()}}}}));
  const Answer own = call("vdc-volume-get", json{{"vdc_id", 7151}, {"volume_id", 71511}}, vdc_grants({7151}));
  ASSERT_TRUE(own.ok) << own.message;
  // A refused property read does not fail the whole call. The figures that depend on the
  // controller become null, while the mapping details still come from the database.
  EXPECT_TRUE(own.data.at("initiator_group").is_null());
  EXPECT_TRUE(own.data.at("capacity_used_gb").is_null());
  EXPECT_TRUE(own.data.at("capacity_available_gb").is_null());
  EXPECT_EQ(own.data.at("mapped"), true);
  EXPECT_EQ(own.data.at("lun_id"), 3);
  // The target list is empty, so whether the initiator is in sync is not known: the answer is null
  // rather than false.
  const Answer both = call("vdc-volume-get", json{{"vdc_id", 7151}, {"volume_id", 71511}}, vdc_grants({7151, 7152}));
  EXPECT_EQ(both.data.at("initiator_group").at("initiators"),
            (json::array({{{"iqn", "iqn.2020-01.com.example:f"}, {"synced", nullptr}}})));
  EXPECT_EQ(call("vdc-volume-get", json{{"vdc_id", 7151}, {"volume_id", 71513}}).message, "Unknown volume: 71513");

  controller->script_once("iscsi-remove-target-lun-mask", SanScript::error(9, "mask locked"));
  const Answer refused = call("vdc-volume-unmap", json{{"vdc_id", 7151}, {"volume_id", 71511}});
  EXPECT_EQ(refused.code, 9);
  EXPECT_EQ(refused.message, "mask locked");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71511"), "1");
  // A mask the controller no longer has counts as removed, so the unmap goes on and deletes the
  // row; the refusal before it had to keep the row so that the unmap could be tried again.
  controller->script_once("iscsi-remove-target-lun-mask", SanScript::gone("lun"));
  EXPECT_TRUE(call("vdc-volume-unmap", json{{"vdc_id", 7151}, {"volume_id", 71511}}).ok);
  EXPECT_EQ(scalar("SELECT count(*) FROM san.lun_mapping WHERE volume = 71511"), "0");
  // Group 7184 belongs to tenant 7152, which SetUp does not clean.
  exec("DELETE FROM san.initiator_assignment WHERE agroup = 7184; DELETE FROM san.initiator_group WHERE id = 7184");
}

// The iSCSI view counts sessions from the controller and shows an auth group only to a caller
// granted the tenant that owns it.
TEST_F(VdcStorageSan, IscsiViewSessionsAndGroupsOfOtherTenants) {
  // This row ties the tenant's target to portal group 7171, from which the view takes its portals.
  // SetUp removes it again by target name.
  exec("INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('" + kQn + "', 7171, 1)");
  // The last connection has no addresses; the read must cope with such an entry and still give a
  // count.
  controller->script("iscsi-get-connections-target-node",
                     SanScript::success({{"code", 1},
                                         {"data", {{"connections", json::array({{{"addresses", json::array({1, 2})}},
                                                                                {{"addresses", json::array({3})}},
                                                                                {{"other", 1}}})}}}}));
  const Answer own = call("vdc-storage-iscsi-get", json{{"vdc_id", 7151}}, vdc_grants({7151}));
  ASSERT_TRUE(own.ok) << own.message;
  EXPECT_EQ(own.data.at("active_sessions_count"), 3);
  EXPECT_EQ(own.data.at("target_iqn"), kQn);
  EXPECT_TRUE(own.data.at("auth_group").is_null());  // the group belongs to 7152
  EXPECT_EQ(own.data.at("portal_group"),
            (json{{"id", 7171}, {"name", "pg"}, {"portals", json::array({{{"ip", "10.9.9.1"}, {"port", 3260}}})}}));

  // The second grant covers the owner of the auth group, so the same request now shows it.
  const Answer both = call("vdc-storage-iscsi-get", json{{"vdc_id", 7151}}, vdc_grants({7151, 7152}));
  EXPECT_EQ(both.data.at("auth_group"), (json{{"id", 7161}, {"name", "chap"}, {"users_count", 1}}));

  // A reply with code 0 and no data gives null, meaning the count is not known. An unconfigured
  // tenant gets a real 0 instead, because without a target there can be no sessions and nothing
  // needs to be asked.
  controller->script("iscsi-get-connections-target-node", SanScript::success({{"code", 0}}));
  EXPECT_TRUE(call("vdc-storage-iscsi-get", json{{"vdc_id", 7151}}).data.at("active_sessions_count").is_null());
  // Not configured: no query at all.
  const std::size_t mark = sent_so_far();
  const Answer bare = call("vdc-storage-iscsi-get", json{{"vdc_id", 7152}});
  EXPECT_EQ(bare.data, (json{{"active_sessions_count", 0}, {"auth_group", nullptr}, {"configured", false},
                             {"portal_group", nullptr}, {"target_iqn", nullptr}}));
  EXPECT_TRUE(methods_sent(mark).empty());
}

}  // namespace
}  // namespace vdc_storage_test
