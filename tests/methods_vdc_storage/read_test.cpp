// vdc-storage-list and vdc-list-volumes: what each caller sees, in both layouts.
#include "fixture.hpp"

namespace vdc_storage_test {
namespace {

// Reads tenant storage through the router and compares whole JSON answers with the rows behind
// them. Each test adds its own volumes to tenant 7102, sends requests through the fixture's call()
// under different grants, and deletes those volumes at the end, because the fixture's rows are
// inserted once for the suite. One test covers the per-tenant summary, the other the volume
// listing; both check the two layouts a caller can ask for and what a narrower grant hides.
class VdcStorageReads : public VdcStorageTest {};

TEST_F(VdcStorageReads, StorageListNarrowsToTheGrantedTenants) {
  // Only l1 is completed, so capacity_used below is 1073741824; counting the pending l2 as well
  // would give 1073741829. Both sit on tsb while the tenant's root dataset is on tsa, so the sum
  // goes by tenant, not by root pool.
  exec("INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES "
       "(7102, 902, 'l1', 'tsb/.vol/l1', 1073741824, true), (7102, 902, 'l2', 'tsb/.vol/l2', 5, false)");
  const json row7102 = {{"capacity_used", 1073741824}, {"quota_space_gb", nullptr}, {"storage_enabled", true}, {"vdc", 7102}};
  const json row7105 = {{"capacity_used", 0}, {"quota_space_gb", nullptr}, {"storage_enabled", false}, {"vdc", 7105}};

  // Tenant 1 is granted but must not appear, and the rows come in ascending id although the grant
  // lists 7105 first.
  Answer scoped = call("vdc-storage-list", json::array(), vdc_grants({7105, 7102, 1}));
  ASSERT_TRUE(scoped.ok) << scoped.message;
  EXPECT_EQ(scoped.data, json::array({row7102, row7105}));

  // With objective false the answer is an object keyed by the tenant id as a string, holding the
  // same rows.
  Answer keyed = call("vdc-storage-list", json{{"objective", false}}, vdc_grants({7105, 7102}));
  ASSERT_TRUE(keyed.ok);
  EXPECT_EQ(keyed.data, (json{{"7102", row7102}, {"7105", row7105}}));

  // An empty grant list means no tenants, not an unrestricted caller. A null objective selects the
  // array layout, as leaving it out does.
  Answer none = call("vdc-storage-list", json{{"objective", nullptr}}, vdc_grants({}));
  EXPECT_EQ(none.data, json::array());
  Answer all = call("vdc-storage-list", std::nullopt, global_grants());
  ASSERT_TRUE(all.ok);
  bool saw_one = false;
  // Tenant 1 stays out even for the unrestricted caller, so its absence above is not a matter of
  // grants.
  for (const auto& r : all.data) saw_one = saw_one || r.at("vdc") == 1;
  EXPECT_FALSE(saw_one);
  EXPECT_GE(all.data.size(), 6u);
  exec("DELETE FROM san.volume WHERE name IN ('l1', 'l2')");
}

TEST_F(VdcStorageReads, VolumeListJoinsDatasetsAndVolumes) {
  // The dataset's guid is above the signed 64-bit maximum of 9223372036854775807. Volume 71403 is
  // not completed and must be missing from both layouts.
  exec(R"(
    INSERT INTO storage.dataset (guid, name, pool, volsize, parent, type) VALUES
      (12345678901234567890, 'tsa/zv', 11223344556677889900, 4096, 7102, 3);
    INSERT INTO san.target_volume_assignment (target, guid) VALUES ('iqn.2024-01.test.example:t7102', 12345678901234567890);
    INSERT INTO san.initiator_group (id, name, vdc) VALUES (7141, 'hosts', 7102);
    INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, volblocksize, completed) VALUES
      (71401, 7102, 11223344556677889900, 'm', 'tsa/.vol/m', 3221225472, 8192, true),
      (71402, 7102, 902, 'u', 'tsb/.vol/u', 1073741823, NULL, true),
      (71403, 7102, 902, 'p', 'tsb/.vol/p', 1, NULL, false);
    INSERT INTO san.lun_mapping (volume, target, lun_id, ig) VALUES (71401, 'iqn.2024-01.test.example:t7102', 4, 7141);
  )");
  // Guids beyond the signed 64-bit range come back as strings, while the parent 7102 fits and
  // stays a number.
  const json dataset_flat = {{"guid", "12345678901234567890"},
                             {"name", "tsa/zv"},
                             {"pool", "11223344556677889900"},
                             {"volsize", 4096},
                             {"pool_name", "tsa"},
                             {"pool_guid", "11223344556677889900"},
                             {"target_qn", "iqn.2024-01.test.example:t7102"},
                             {"target_type", 1},
                             {"parent", 7102},
                             {"volume_type", 3}};
  // size_gb is 3221225472 / 1073741824 = 3, and initial_group_id carries the group's name, not its
  // id 7141.
  const json mapped = {{"id", 71401},
                       {"vdc", 7102},
                       {"name", "m"},
                       {"volname", "tsa/.vol/m"},
                       {"volsize", 3221225472LL},
                       {"volblocksize", 8192},
                       {"pool", "11223344556677889900"},
                       {"pool_name", "tsa"},
                       {"size_gb", 3},
                       {"block_size", 8192},
                       {"mapped", true},
                       {"protocol", "iscsi"},
                       {"initial_group_id", "hosts"},
                       {"lun_id", 4},
                       {"target_qn", "iqn.2024-01.test.example:t7102"}};
  // One byte short of 1 GB gives size_gb 0, as the division rounds down. Without a LUN mapping the
  // protocol, group, LUN and target are null.
  const json unmapped = {{"id", 71402},          {"vdc", 7102},        {"name", "u"},        {"volname", "tsb/.vol/u"},
                         {"volsize", 1073741823}, {"volblocksize", nullptr}, {"pool", 902}, {"pool_name", "tsb"},
                         {"size_gb", 0},          {"block_size", nullptr},   {"mapped", false}, {"protocol", nullptr},
                         {"initial_group_id", nullptr}, {"lun_id", nullptr}, {"target_qn", nullptr}};

  const Answer flat = call("vdc-list-volumes", json{{"vdc_id", 7102}}, vdc_grants({7102}));
  ASSERT_TRUE(flat.ok) << flat.message;
  EXPECT_EQ(flat.data, (json{{"12345678901234567890", dataset_flat}, {"71401", mapped}, {"71402", unmapped}}));

  // In the grouped layout the target already carries the qn and type, so the dataset's entry loses
  // these three members but keeps pool_guid.
  json dataset_objective = dataset_flat;
  for (const char* k : {"pool", "target_qn", "target_type"}) dataset_objective.erase(k);
  const std::string qn = "iqn.2024-01.test.example:t7102";
  const Answer grouped = call("vdc-list-volumes", json::array({7102, false}), vdc_grants({7102}));
  ASSERT_TRUE(grouped.ok) << grouped.message;
  // Only the dataset moves under its target; the volumes stay at the top level under their own
  // ids, mapped or not.
  EXPECT_EQ(grouped.data,
            (json{{qn, {{"target", {{qn, {{"qn", qn}, {"type", 1}, {"volume", {{"12345678901234567890", dataset_objective}}}}}}}}},
                  {"71401", mapped},
                  {"71402", unmapped}}));

  // A tenant without a target sees nothing, its volumes included; another tenant is refused.
  exec("INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES (7103, 902, 'x', 'tsb/.vol/x', 1, true)");
  // The volume x is completed, so the empty answer comes from the missing target and not from a
  // pending volume.
  EXPECT_EQ(call("vdc-list-volumes", json{{"vdc_id", 7103}}).data, json::object());
  EXPECT_EQ(call("vdc-list-volumes", json{{"vdc_id", 7103}}, vdc_grants({7102})).code, -403);
  EXPECT_EQ(call("vdc-list-volumes", json{{"vdc_id", -1}}).code, -32602);
  exec("DELETE FROM san.lun_mapping WHERE volume = 71401; DELETE FROM san.volume WHERE id IN (71401, 71402, 71403) OR "
       "name = 'x'; DELETE FROM san.target_volume_assignment WHERE guid = 12345678901234567890");
}

}  // namespace
}  // namespace vdc_storage_test
