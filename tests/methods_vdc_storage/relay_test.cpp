// vdc-storage-enable, vdc-storage-iscsi-configure and vdc-create-volume: the command the agent
// gets, its reply through the reply area, the client's answer and the rows; the refusals of each;
// the storage reply's registration in one transaction; volume names unique per pool.
#include <thread>

#include <pqxx/pqxx>

#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "support/confirm_withholder.hpp"

namespace vdc_storage_test {
namespace {

namespace ndd_rmq = nivaro_rabbitmq;

// Follows the relaying methods from the client's request to the agent's command, the agent's
// reply, the client's answer and the rows left behind. A request that passes its checks writes a
// reservation and sends a command; the tests then play the agent by handing a reply with the same
// rpc id to the storage or the SAN reply area, which confirms or releases the reservation. The
// refusals run from a table of cases, each expecting a code, a message and no new rows. The
// suite's tests share one database and the global services(), so they use tenants of their own,
// delete what would disturb others and put changed settings back.
struct Refusal {
  const char* name;
  const char* method;
  json params;
  std::int32_t code;
  std::string message;
  std::vector<std::int32_t> scope = {};  // empty: unrestricted
};

// GoogleTest prints the parameter of a failing case with this operator, so the output shows the
// case's name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Refusals : public VdcStorageTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AreAnsweredAndLeaveNothing) {
  const auto& r = GetParam();
  // Both row counts are taken before the call and compared afterwards, so rows that other tests
  // leave behind do not matter.
  const std::string before = scalar("SELECT count(*) FROM san.root_dataset_assignment") + "/" +
                             scalar("SELECT count(*) FROM san.volume");
  std::string rpc_id;
  // An empty scope stands for global grants, so a case in this table cannot express a caller
  // without any tenant.
  const Answer a = call(r.method, r.params, r.scope.empty() ? global_grants() : vdc_grants(r.scope), &rpc_id);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.code, r.code);
  EXPECT_EQ(a.message, r.message);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(before, scalar("SELECT count(*) FROM san.root_dataset_assignment") + "/" +
                        scalar("SELECT count(*) FROM san.volume"));
}

// Used in the middle of enable_rules, which expects the broken rules joined by line feeds in the
// order vdc, name, pool_guid.
const std::string kNameRegex = "name: Validation error: regex [{\"value\": String(\"Bad\")}]";

// Many cases break two rules at once to pin the order of checks. In
// enable_wrong_member_before_missing, nlohmann::json keeps keys sorted, so name precedes vdc and
// its 8 is reported, ahead of the missing pool_guid. volume_too_large asks for 8589934592 GB,
// which is 2^33 * 2^30 = 2^63 bytes, one more than a signed 64-bit integer holds; the same size
// for tenant 7199 reports the unknown tenant, so that lookup comes first. For vdc-create-volume a
// broken rule gives -45019, but a missing field still gives -32602. Case names become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Methods, Refusals,
    ::testing::Values(
        // vdc-storage-enable
        Refusal{"enable_missing_vdc", "vdc-storage-enable", json::object(), -32602, "missing field `vdc`"},
        Refusal{"enable_wrong_member_before_missing", "vdc-storage-enable", json{{"vdc", "x"}, {"name", 8}}, -32602,
                "invalid type: integer `8`, expected a string"},
        Refusal{"enable_short_array", "vdc-storage-enable", json::array({7105, "s"}), -32602,
                "invalid length 2, expected struct Params with 3 elements"},
        Refusal{"enable_rules", "vdc-storage-enable", json{{"vdc", -1}, {"name", "Bad"}, {"pool_guid", ""}}, -32602,
                "vdc: Validation error: range [{\"min\": Number(0), \"value\": Number(-1)}]\n" + kNameRegex +
                    "\npool_guid: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}]"},
        Refusal{"enable_unknown_vdc_before_pool", "vdc-storage-enable",
                json{{"vdc", 7199}, {"name", "s"}, {"pool_guid", "x1"}}, -45004, "Unknown VDC: 7199"},
        Refusal{"enable_pool_not_decimal", "vdc-storage-enable", json{{"vdc", 7105}, {"name", "s"}, {"pool_guid", "x1"}},
                -45002, "Unknown pool: x1"},
        Refusal{"enable_pool_without_node", "vdc-storage-enable",
                json{{"vdc", 7105}, {"name", "s"}, {"pool_guid", "903"}}, -45002, "Unknown pool: 903"},
        Refusal{"enable_pool_without_name", "vdc-storage-enable",
                json{{"vdc", 7105}, {"name", "s"}, {"pool_guid", "904"}}, -45002, "Unknown pool: 904"},
        Refusal{"enable_reserved_already", "vdc-storage-enable",
                json{{"vdc", 7104}, {"name", "s"}, {"pool_guid", "902"}}, -45007, "Storage already enabled for VDC: 7104"},
        Refusal{"enable_name_taken", "vdc-storage-enable",
                json{{"vdc", 7105}, {"name", "t7103"}, {"pool_guid", "902"}}, -45037,
                "Storage name already taken: tsb/t7103"},
        Refusal{"enable_other_vdc", "vdc-storage-enable", json{{"vdc", 7105}, {"name", "s"}, {"pool_guid", "902"}}, -403,
                "Access denied", {7101}},
        // vdc-storage-iscsi-configure
        Refusal{"iscsi_auth_group_zero", "vdc-storage-iscsi-configure", json{{"vdc", 7103}, {"auth_group_id", 0}},
                -32602, "auth_group_id: Validation error: range [{\"min\": Number(1), \"value\": Number(0)}]"},
        Refusal{"iscsi_empty_array", "vdc-storage-iscsi-configure", json::array(), -32602,
                "invalid length 0, expected struct Params with 2 elements"},
        Refusal{"iscsi_not_enabled", "vdc-storage-iscsi-configure", json{{"vdc", 7105}}, -45013,
                "Storage is not enabled for VDC: 7105"},
        Refusal{"iscsi_reserved_only", "vdc-storage-iscsi-configure", json{{"vdc", 7104}}, -45013,
                "Storage is not enabled for VDC: 7104"},
        Refusal{"iscsi_configured", "vdc-storage-iscsi-configure", json{{"vdc", 7101}}, -45014,
                "iSCSI is already configured for VDC: 7101"},
        Refusal{"iscsi_unknown_auth_group", "vdc-storage-iscsi-configure", json{{"vdc", 7103}, {"auth_group_id", 999}},
                -45033, "Unknown auth group: 999"},
        Refusal{"iscsi_pending_auth_group", "vdc-storage-iscsi-configure",
                json{{"vdc", 7103}, {"auth_group_id", 7186}}, -45033, "Unknown auth group: 7186"},
        Refusal{"iscsi_scope", "vdc-storage-iscsi-configure", json{{"vdc", 7103}}, -403, "Access denied", {7101}},
        // vdc-create-volume
        Refusal{"volume_rules", "vdc-create-volume", json{{"vdc", -1}, {"name", "v"}, {"size_gb", 0}}, -45019,
                "Invalid volume parameters: vdc: Validation error: range [{\"min\": Number(0), \"value\": "
                "Number(-1)}]\nsize_gb: Validation error: range [{\"min\": Number(1), \"value\": Number(0)}]"},
        Refusal{"volume_block_size", "vdc-create-volume",
                json{{"vdc", 7102}, {"name", "v"}, {"size_gb", 1}, {"block_size", 1536}}, -45019,
                "Invalid volume parameters: block_size: Validation error: volblocksize [{\"value\": Number(1536)}]"},
        Refusal{"volume_trailing_line_feed", "vdc-create-volume", json{{"vdc", 7102}, {"name", "vol\n"}, {"size_gb", 1}},
                -45019, "Invalid volume parameters: name: Validation error: regex [{\"value\": String(\"vol\\n\")}]"},
        Refusal{"volume_missing_size", "vdc-create-volume", json{{"vdc", 7102}, {"name", "v"}}, -32602,
                "missing field `size_gb`"},
        Refusal{"volume_scope_before_vdc", "vdc-create-volume", json{{"vdc", 7199}, {"name", "v"}, {"size_gb", 1}}, -403,
                "Access denied", {7101}},
        Refusal{"volume_unknown_vdc", "vdc-create-volume",
                json{{"vdc", 7199}, {"name", "v"}, {"size_gb", 8589934592}}, -45004, "Unknown VDC: 7199"},
        Refusal{"volume_reserved_storage", "vdc-create-volume", json{{"vdc", 7104}, {"name", "v"}, {"size_gb", 1}},
                -45013, "Storage is not enabled for VDC: 7104"},
        Refusal{"volume_too_large", "vdc-create-volume",
                json{{"vdc", 7102}, {"name", "v"}, {"size_gb", 8589934592}}, -45019,
                "Invalid volume parameters: size_gb is too large"},
        Refusal{"volume_over_quota", "vdc-create-volume", json{{"vdc", 7101}, {"name", "big"}, {"size_gb", 11}}, -45017,
                "Quota exceeded: requested 11 GB, available 10 GB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VdcStorageTest, FeatureOffRefusesBeforeAnythingElse) {
  // The option is global to the process, so it has to be switched on again below. The loop uses
  // only EXPECT checks, which do not leave the test early and skip that step.
  services().cluster_options.unified_storage = 0;
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"vdc-storage-enable", {{"vdc", 7199}, {"name", "s"}, {"pool_guid", "1"}}},
           {"vdc-storage-iscsi-configure", {{"vdc", 7199}}},
           {"vdc-create-volume", {{"vdc", 7199}, {"name", "v"}, {"size_gb", 1}}},
           {"vdc-storage-list", json::object()}}) {
    // The grant covers only tenant 1 and tenant 7199 does not exist, so an access or lookup check
    // running first would show up as another code.
    const Answer a = call(method, params, vdc_grants({1}));
    EXPECT_EQ(a.code, -45039) << method;
    EXPECT_EQ(a.message, "Unified Storage feature is disabled") << method;
  }
  services().cluster_options.unified_storage = 1;
}

// Enabling: the reservation, the command to the pool's node, and the storage agent's reply
// registering the dataset and confirming the reservation.
TEST_F(VdcStorageTest, EnableRelaysToThePoolsNodeAndTheReplyRegistersTheDataset) {
  exec("INSERT INTO management.vdc (id, name) VALUES (7111, 'en')");
  std::string rpc_id;
  const Answer a =
      call("vdc-storage-enable", json{{"vdc", 7111}, {"name", "en7111"}, {"pool_guid", "902"}}, vdc_grants({7111}), &rpc_id);
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_TRUE(a.relayed);
  // The null guid marks a reservation the agent has not confirmed yet. The coalesce is needed
  // because joining text with NULL in SQL gives NULL for the whole string.
  EXPECT_EQ(scalar("SELECT fs_name || '/' || coalesce(guid::text, '-') FROM san.root_dataset_assignment WHERE vdc = 7111"),
            "tsb/en7111/-");
  const auto got = commands(*storage_agent, rpc_id);
  ASSERT_EQ(got.size(), 1u);
  // The routing key comes from the pool's current_node, which is 71 for pool 902.
  EXPECT_EQ(got[0].routing_key, "storage-queue-71");
  EXPECT_EQ(got[0].json.at("method"), "filesystems-create");
  EXPECT_EQ(got[0].json.at("params"), (json{{"fs_name", "tsb/en7111"}, {"properties", json::object()}}));

  // This guid is larger than even an unsigned 64-bit integer can hold, so it must travel as text
  // from the reply to the client and the row.
  ASSERT_TRUE(storage_reply(rpc_id, json{{"id", rpc_id},
                                         {"jsonrpc", "2.0"},
                                         {"method", "filesystems-create"},
                                         {"result", {{"code", 1}, {"data", {{"fs_guid", "98765432109876543210"}}}}}}));
  const auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  // The client does not get the agent's data as it came: fs_guid becomes guid, and the name and
  // tenant are added from the request's side.
  EXPECT_EQ(replies[0].at("result"),
            (json{{"code", 1}, {"data", {{"guid", "98765432109876543210"}, {"name", "tsb/en7111"}, {"vdc", 7111}}}}));
  EXPECT_EQ(scalar("SELECT guid::text FROM san.root_dataset_assignment WHERE vdc = 7111"), "98765432109876543210");
  EXPECT_EQ(scalar("SELECT name || ' ' || pool::text || ' ' || type || ' ' || sds FROM storage.dataset WHERE guid = "
                   "98765432109876543210"),
            "tsb/en7111 902 1 true");
  EXPECT_FALSE(job_exists(rpc_id));
}

// The storage agent's reply can complete the request while the broker's confirm of the command
// never arrives: the request counts as relayed, the client has the reply's answer alone, and the
// reservation the reply confirmed stays.
TEST_F(VdcStorageTest, AReplyThatCompletesTheRequestBeforeAMissingConfirmWins) {
  auto login = nivaro_test::broker_login(kStorage);
  ASSERT_TRUE(login) << login.error();
  // The withholder stands between this process and the broker: commands pass through it, but their
  // publisher confirms are kept back.
  auto withholder = nivaro_test::ConfirmWithholder::start(login->port);
  ASSERT_TRUE(withholder) << withholder.error();
  const std::string pool_key = nivaro_test::unique_name("vst_withheld");
  // A separate connection pool goes through the withholder, so the storage agent, which logged in
  // to the broker directly, is not affected.
  auto added = nivaro_test::run(ndd_rmq::RabbitPools::add_pool(pool_key, (*withholder)->through(*login), 2));
  ASSERT_TRUE(added) << added.error();
  const std::string storage_pool = services().amqp.storage;
  services().amqp.storage = pool_key;

  exec("INSERT INTO management.vdc (id, name) VALUES (7141, 'wh')");
  const auto& req = request("vdc-storage-enable", json{{"vdc", 7141}, {"name", "wh7141"}, {"pool_guid", "902"}});
  const std::string rpc_id = req.id.to_string();
  journal_row(rpc_id, req.method);
  // Holds an error until the thread assigns the real outcome, so a request that was never routed
  // cannot pass for a relayed one.
  Routed routed = std::unexpected(ndd::error::DispatcherError::InternalError("not routed"));
  // Routing blocks until the confirm arrives or the bound of 3 seconds runs out, so it needs its
  // own thread while this one plays the agent.
  std::thread request_thread([&] {
    routed = nivaro_test::route_as(req, global_grants(),
                                   {.services = services(), .stores = stores(), .reply_to = client().queue(),
                                    .bound = std::chrono::seconds(3)});
  });
  // The agent has the command while its publish still waits for the confirm.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for at most 5 seconds, so a command that never arrives fails the test instead of hanging
  // it.
  while (commands(*storage_agent, rpc_id).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool delivered = !commands(*storage_agent, rpc_id).empty();
  // A missing command is only remembered here. An ASSERT would return while the thread is still
  // joinable, and destroying such a thread ends the whole process.
  if (delivered)
    EXPECT_TRUE(storage_reply(rpc_id, json{{"id", rpc_id},
                                           {"jsonrpc", "2.0"},
                                           {"method", "filesystems-create"},
                                           {"result", {{"code", 1}, {"data", {{"fs_guid", "4141"}}}}}}));
  // The join comes before any read of routed, which the thread writes, and before the storage
  // pool's name is put back, which the request may still be using.
  request_thread.join();
  services().amqp.storage = storage_pool;
  ASSERT_TRUE(delivered);

  EXPECT_TRUE(routed && routed->relayed) << (routed ? "answered" : routed.error().to_string());
  // Shows that a confirm really was held back; otherwise the test could pass on an ordinary
  // publish.
  EXPECT_GE((*withholder)->withheld(), 1u);
  const auto replies = client_replies(rpc_id);
  // Exactly one reply: the missing confirm must not add an error after the agent's answer.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("code"), 1);
  EXPECT_EQ(scalar("SELECT coalesce(guid::text, '-') FROM san.root_dataset_assignment WHERE vdc = 7141"), "4141");
  EXPECT_FALSE(job_exists(rpc_id));
}

// The storage agent's other answers: the reservation goes, the client learns why; a reservation
// released before the reply leaves no dataset row behind.
TEST_F(VdcStorageTest, StorageReplyFailuresReleaseTheReservation) {
  struct Case {
    const char* name;
    json result_or_error;  // {"error": ...} or {"result": ...}
    bool release_first;    // the reconciler took the reservation before the reply
    std::int32_t code;
    std::string message;  // "" for the agent's own error relayed
  };
  // A code of 0 skips the check of the client's error, and an empty message skips the comparison
  // of its text. The 1.0 case has a usable fs_guid, so only the floating-point code keeps it from
  // counting as success.
  const Case cases[] = {
      {"agent error", {{"error", {{"code", 5}, {"message", "pool full"}}}}, false, 5, "pool full"},
      {"code 1.0", {{"result", {{"code", 1.0}, {"data", {{"fs_guid", "77"}}}}}}, false, 0, ""},
      {"no guid", {{"result", {{"code", 1}, {"data", json::object()}}}}, false, -45001,
       "vdc-storage-enable: controller reply contains no usable fs_guid"},
      {"reservation gone", {{"result", {{"code", 1}, {"data", {{"fs_guid", "7777"}}}}}}, true, -45001, ""},
  };
  std::int32_t vdc = 7120;
  for (const auto& c : cases) {
    // Each case gets a tenant of its own, 7121 to 7124, so a reservation left by one cannot make
    // the next fail as already enabled.
    ++vdc;
    SCOPED_TRACE(c.name);
    exec(fmt::format("INSERT INTO management.vdc (id, name) VALUES ({}, 'f')", vdc));
    std::string rpc_id;
    const Answer a =
        call("vdc-storage-enable", json{{"vdc", vdc}, {"name", fmt::format("f{}", vdc)}, {"pool_guid", "902"}}, global_grants(), &rpc_id);
    ASSERT_TRUE(a.ok) << a.message;
    if (c.release_first) exec(fmt::format("DELETE FROM san.root_dataset_assignment WHERE vdc = {}", vdc));
    json reply{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "filesystems-create"}};
    // Adds the case's error or result member to the common envelope.
    reply.update(c.result_or_error);
    ASSERT_TRUE(storage_reply(rpc_id, reply));
    const auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    // The agent's reply names its own method, filesystems-create, which must not reach the client.
    EXPECT_FALSE(replies[0].contains("method"));
    if (c.code != 0) {
      ASSERT_TRUE(replies[0].contains("error")) << replies[0].dump();
      EXPECT_EQ(replies[0].at("error").at("code"), c.code);
      if (!c.message.empty()) EXPECT_EQ(replies[0].at("error").at("message"), c.message);
    }
    if (c.release_first) {
      EXPECT_NE(replies[0].at("error").at("message").get<std::string>().find("RESERVE_GONE"), std::string::npos);
      // Guid 7777 was valid in the reply, so a row here would mean the dataset was registered
      // although its reservation could not be confirmed.
      EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset WHERE guid = 7777"), "0");
    }
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM san.root_dataset_assignment WHERE vdc = {}", vdc)), "0");
    EXPECT_FALSE(job_exists(rpc_id));
  }
}

TEST_F(VdcStorageTest, IscsiConfigureSendsTheTargetAndTheReplyRegistersIt) {
  // This group has no rpc_id, unlike the fixture's group 7186, which is refused as unknown while
  // its creation is pending.
  exec(R"(INSERT INTO san.auth_group (id, name, vdc) VALUES (7131, 'ag', 7103))");
  std::string rpc_id;
  const Answer a = call("vdc-storage-iscsi-configure", json::array({7103, 7131}), vdc_grants({7103}), &rpc_id);
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_TRUE(a.relayed);
  const auto got = commands(*san, rpc_id);
  ASSERT_EQ(got.size(), 1u);
  // Pool tsb is where the tenant's root dataset lives; the request itself names no pool.
  EXPECT_EQ(got[0].routing_key, "v4_pool_tsb");
  EXPECT_EQ(got[0].header("pool"), "tsb");
  EXPECT_EQ(got[0].json.at("method"), "iscsi-create-target");
  EXPECT_EQ(got[0].json.at("params"), (json{{"auth", {{"chap_group", 7131}, {"mutual_chap", true}}},
                                            {"target_iqn", "iqn.2024-01.test.example:t7103"}}));
  // Without an area argument the reply goes to the stand's own SAN handler. It carries only the id
  // and a result, so the tenant, pool and auth group checked below come from what was kept for the
  // request.
  ASSERT_TRUE(deliver(rpc_id, json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", {{"ok", 1}}}}}}));
  ASSERT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_EQ(scalar("SELECT vdc || ' ' || t.pool::text || ' ' || t.auth_group FROM san.target_assignment ta JOIN "
                   "san.target t ON t.qn = ta.target WHERE ta.target = 'iqn.2024-01.test.example:t7103'"),
            "7103 902 7131");
  // A second configuration finds the target.
  const Answer again = call("vdc-storage-iscsi-configure", json{{"vdc", 7103}});
  EXPECT_EQ(again.code, -45014);
  // Tenant 7103 must be without a target again for the refusal cases that use it, and the
  // assignment goes before the target it refers to.
  exec("DELETE FROM san.target_assignment WHERE vdc = 7103; DELETE FROM san.target WHERE qn LIKE '%:t7103'");
}

TEST_F(VdcStorageTest, CreateVolumeReservesRelaysAndTheReplyConfirms) {
  std::string rpc_id;
  // The array gives tenant, name and size; the block size is left out, and the row below shows the
  // 32768 that is used then.
  const Answer a = call("vdc-create-volume", json::array({7102, "data", 3}), vdc_grants({7102}), &rpc_id);
  ASSERT_TRUE(a.ok) << a.message;
  EXPECT_TRUE(a.relayed);
  // The volume lands on the pool of the tenant's root dataset, under .vol, with 3 * 1073741824 =
  // 3221225472 bytes. The boolean reads "false" here because joining it to text spells it out;
  // selected alone, as further down, it reads "t".
  EXPECT_EQ(scalar("SELECT volname || ' ' || volsize || ' ' || volblocksize || ' ' || completed || ' ' || pool::text "
                   "FROM san.volume WHERE vdc = 7102 AND name = 'data'"),
            "tsa/.vol/data 3221225472 32768 false 11223344556677889900");
  const auto got = commands(*san, rpc_id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].routing_key, "v4_pool_tsa");
  EXPECT_EQ(got[0].json.at("params"),
            (json{{"name", "tsa/.vol/data"}, {"properties", {{"volblocksize", 32768}, {"volsize", 3221225472LL}}}}));
  // A bare code 1 without data is enough to complete the volume.
  ASSERT_TRUE(deliver(rpc_id, json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}}));
  const auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("code"), 1);
  EXPECT_EQ(scalar("SELECT completed FROM san.volume WHERE vdc = 7102 AND name = 'data'"), "t");
  exec("DELETE FROM san.volume WHERE vdc = 7102 AND name = 'data'");
}

// An agent's reply may carry CHAP credentials (a target's authentication, say): nothing the
// request and its reply log, at any level, shows a secret.
TEST_F(VdcStorageTest, NoLogLineShowsAChapSecretOfAReply) {
  // Tenant 7112 has storage, which the target and volume requests need; 7113 has none, so that it
  // can be enabled.
  exec(R"(INSERT INTO management.vdc (id, name) VALUES (7112, 'cs'), (7113, 'ce');
          INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7112, 'tsb/t7112', 902, 1);
          INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (7112, 7112, 'tsb/t7112'))");
  const std::string secret = "chap-Secret-7112";
  // The mutual secret is the first one with an m added, so one search for the shorter text finds
  // either of them.
  const json auth = {{"chap_user", "u7112"}, {"secret", secret}, {"chap_msecret", secret + "m"}};
  const struct {
    const char* method;
    json params;
    bool storage_agent;  // else the SAN controller
    json data;
  } cases[] = {
      {"vdc-storage-enable", {{"vdc", 7113}, {"name", "ce7113"}, {"pool_guid", "902"}}, true,
       {{"fs_guid", "7113"}, {"auth", auth}}},
      {"vdc-storage-iscsi-configure", {{"vdc", 7112}}, false, {{"auth", auth}}},
      {"vdc-create-volume", {{"vdc", 7112}, {"name", "cs"}, {"size_gb", 1}}, false, {{"auth", auth}}},
  };
  // The capture starts before the first request, so it also covers the lines logged while the
  // commands are sent.
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Trace);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::string rpc_id;
    const Answer a = call(c.method, c.params, global_grants(), &rpc_id);
    ASSERT_TRUE(a.ok) << a.message;
    const json reply{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", c.data}}}};
    ASSERT_TRUE(c.storage_agent ? storage_reply(rpc_id, reply) : deliver(rpc_id, reply));
    ASSERT_EQ(client_replies(rpc_id).size(), 1u);
  }
  bool masked = false;  // the bodies were logged, with the secrets masked
  for (const auto& e : capture.events()) {
    masked = masked || e.message.find("***") != std::string::npos;
    // Both the message and the string fields are searched, since a secret could be logged in
    // either.
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.target << ": " << e.message;
    for (const auto& f : e.fields)
      if (const auto* text = std::get_if<std::string>(&f.value))
        EXPECT_EQ(text->find(secret), std::string::npos) << e.target << ": " << f.name << "=" << *text;
  }
  // Without this the test would also pass if the reply bodies were never logged at all.
  EXPECT_TRUE(masked);
  exec(R"(DELETE FROM san.volume WHERE vdc = 7112;
          DELETE FROM san.target_assignment WHERE vdc = 7112; DELETE FROM san.target WHERE qn LIKE '%:t7112')");
}

// Volume names on the controller are shared by every tenant of a pool: a second tenant cannot
// take a name the first holds there (its destroy would reach the first's volume), on another
// pool it can; within a tenant a pending reservation already holds its name.
TEST_F(VdcStorageTest, VolumeNamesAreUniquePerPoolAcrossTenants) {
  std::string first;
  ASSERT_TRUE(call("vdc-create-volume", json{{"vdc", 7101}, {"name", "shared"}, {"size_gb", 1}}, global_grants(), &first).ok);
  // No reply has come for the first request, so its row is still a reservation. 1 GB more fits the
  // quota of 10, which leaves the name as the reason for the refusal.
  const Answer same_tenant = call("vdc-create-volume", json{{"vdc", 7101}, {"name", "shared"}, {"size_gb", 1}});
  EXPECT_EQ(same_tenant.code, -45018);
  EXPECT_EQ(same_tenant.message, "Volume already exists: shared");
  const Answer same_pool = call("vdc-create-volume", json{{"vdc", 7102}, {"name", "shared"}, {"size_gb", 1}});
  EXPECT_EQ(same_pool.code, -45018);
  std::string other_pool;
  // Tenant 7103 has no target, which does not stop it from creating a volume.
  EXPECT_TRUE(
      call("vdc-create-volume", json{{"vdc", 7103}, {"name", "shared"}, {"size_gb", 1}}, global_grants(), &other_pool).ok);
  // Two rows in all, so neither refused request left a reservation.
  EXPECT_EQ(scalar("SELECT string_agg(vdc || ':' || volname, ',' ORDER BY vdc) FROM san.volume WHERE name = 'shared'"),
            "7101:tsa/.vol/shared,7103:tsb/.vol/shared");
  exec("DELETE FROM san.volume WHERE name = 'shared'");
}

// The quota counts reservations and VM disks in whole GB; exactly the quota passes.
TEST_F(VdcStorageTest, QuotaCountsReservationsAndAllowsExactFit) {
  // The pending volume is 1.5 GB but takes only 1 off the quota of 5, so 4 are available. Unlike
  // capacity_used in vdc-storage-list, the quota counts volumes that are not completed.
  exec(R"(INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (7106, 7106, 'tsb/t7106');
          INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7106, 'tsb/t7106', 902, 1);
          INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed)
            VALUES (7106, 902, 'half', 'tsb/.vol/half', 1610612736, false))");
  const Answer over = call("vdc-create-volume", json{{"vdc", 7106}, {"name", "q2"}, {"size_gb", 5}});
  EXPECT_EQ(over.code, -45017);
  EXPECT_EQ(over.error_data, (json{{"available_gb", 4}, {"requested_gb", 5}}));
  // Gets no reply and stays a reservation, yet it uses up the rest: 5 - 1 - 4 = 0 for the next
  // request.
  EXPECT_TRUE(call("vdc-create-volume", json{{"vdc", 7106}, {"name", "q4"}, {"size_gb", 4}}).ok);
  const Answer full = call("vdc-create-volume", json{{"vdc", 7106}, {"name", "q5"}, {"size_gb", 1}});
  EXPECT_EQ(full.message, "Quota exceeded: requested 1 GB, available 0 GB");
}

// Two creations that fit the quota only one at a time, sent at once: the tenant's lock lets
// exactly one through.
TEST_F(VdcStorageTest, ConcurrentCreationsShareTheQuota) {
  exec(R"(INSERT INTO management.vdc (id, name, quota_space_gb) VALUES (7108, 'h', 3);
          INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7108, 'tsb/t7108', 902, 1);
          INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (7108, 7108, 'tsb/t7108'))");
  Answer first;
  Answer second;
  // Each size of 2 fits the quota of 3, but both together need 4. Without the lock, both requests
  // could read 3 GB as available and pass.
  std::thread a([&] { first = call("vdc-create-volume", json{{"vdc", 7108}, {"name", "ra"}, {"size_gb", 2}}); });
  std::thread b([&] { second = call("vdc-create-volume", json{{"vdc", 7108}, {"name", "rb"}, {"size_gb", 2}}); });
  a.join();
  b.join();
  // Different outcomes mean exactly one success; which thread wins is left open, so the loser is
  // picked on the next line.
  EXPECT_NE(first.ok, second.ok);
  EXPECT_EQ((first.ok ? second : first).code, -45017);
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume WHERE vdc = 7108"), "1");
}

// A relay that cannot be published leaves neither reservation nor job: the SAN controller of
// "tsnobody" and the storage agent of node 79 are nobody's.
TEST_F(VdcStorageTest, FailedPublishUndoesTheReservation) {
  // The rows are complete, so both requests pass their checks and fail only when publishing: no
  // queue is bound for pool tsnobody or node 79. Tenant 7109 has no storage yet, as enabling
  // requires.
  exec("INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming) VALUES "
       "(905, 'tsnobody', 10, 71, 1, 0, false), (907, 'tsnode79', 10, 79, 1, 0, false);"
       "INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7107, 'tsnobody/t7107', 905, 1);"
       "INSERT INTO management.vdc (id, name) VALUES (7107, 'g'), (7109, 'h');"
       "INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (7107, 7107, 'tsnobody/t7107')");
  const struct Case {
    const char* method;
    json params;
    std::string left;  // the reservation the request made, if left
  } cases[] = {
      {"vdc-create-volume", json{{"vdc", 7107}, {"name", "v"}, {"size_gb", 1}},
       "SELECT count(*) FROM san.volume WHERE vdc = 7107"},
      {"vdc-storage-enable", json{{"vdc", 7109}, {"name", "s7109"}, {"pool_guid", "907"}},
       "SELECT count(*) FROM san.root_dataset_assignment WHERE vdc = 7109"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::string rpc_id;
    const Answer a = call(c.method, c.params, global_grants(), &rpc_id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, -32603);
    // The reservation is written before the command is sent, so a failed publish has to take it
    // back; otherwise the tenant would stay blocked by it.
    EXPECT_EQ(scalar(c.left), "0");
    EXPECT_FALSE(job_exists(rpc_id));
  }
}

}  // namespace

// A tenant's deletion removes its records under the tenant's lock: a storage enable or a volume
// creation that waits on that lock meanwhile finds the tenant gone and reserves nothing.
TEST_F(VdcStorageTest, AWriteWaitingOnATenantsDeletionReservesNothing) {
  struct Case {
    std::int32_t vdc;
    std::string method;
    json params;
    std::string leftover;  // what the write would have left behind
  };
  const Case cases[] = {
      {7191, "vdc-storage-enable", json{{"vdc", 7191}, {"name", "t7191"}, {"pool_guid", "902"}},
       "SELECT count(*) FROM san.root_dataset_assignment WHERE vdc = 7191"},
      {7192, "vdc-create-volume", json{{"vdc", 7192}, {"name", "late"}, {"size_gb", 1}},
       "SELECT count(*) FROM san.volume WHERE vdc = 7192"},
  };
  exec(R"(INSERT INTO management.vdc (id, name) VALUES (7191, 'del-a'), (7192, 'del-b');
          INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7192, 'tsb/t7192', 902, 1);
          INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (7192, 7192, 'tsb/t7192'))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Plays the deletion on a connection of its own, so that its transaction can stay open while
    // the write runs.
    pqxx::connection holder(db_url());
    pqxx::work deletion(holder);
    // Taken before the write starts and held until the transaction ends. The key pair must match
    // the one the write uses for this tenant, or the write would not wait.
    deletion.exec(fmt::format("SELECT pg_advisory_xact_lock(1986880369, {})", c.vdc));
    Answer answer;
    std::thread write([&] { answer = call(c.method, c.params); });
    {
      pqxx::connection watcher(db_url());
      // Waits up to 3000 * 10 ms = 30 seconds until the write is seen queued for the lock. In
      // pg_locks the first key is classid and the second objid; the database is compared because
      // the view covers the whole server.
      for (int i = 0; i < 3000; ++i) {
        pqxx::nontransaction q(watcher);
        if (q.exec(fmt::format("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                               "AND classid = 1986880369 AND objid = {} AND database = "
                               "(SELECT oid FROM pg_database WHERE datname = current_database())",
                               c.vdc))[0][0]
                .as<int>() >= 1)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    deletion.exec(fmt::format("DELETE FROM san.root_dataset_assignment WHERE vdc = {0}; "
                              "DELETE FROM management.vdc WHERE id = {0}",
                              c.vdc));
    // The commit makes the deletion visible and releases the lock together, so the write cannot go
    // on while the tenant still seems to exist.
    deletion.commit();
    write.join();
    EXPECT_FALSE(answer.ok);
    // The tenant existed when the request was sent, so this message shows that its existence is
    // checked after the lock is obtained.
    EXPECT_EQ(answer.message, fmt::format("Unknown VDC: {}", c.vdc));
    EXPECT_EQ(scalar(c.leftover), "0");
  }
}

}  // namespace vdc_storage_test
