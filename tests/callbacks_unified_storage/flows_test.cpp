// Each SAN reply flow as the client and the cluster database see it: the one reply the client
// gets, the journal row, and the san tables afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"

namespace san_test {
namespace {

// Plays a table of SAN controller replies through the reply entry and checks what each one leaves
// behind. A row gives the tables' starting state, the waiting job with its context, and the
// controller's reply; one parameterised test seeds, opens the request, delivers, and then reads
// the client queue, the journal and the san tables. The helpers build the JSON and SQL that rows
// have in common. The rpc_id exists only once the request is open, so rows leave it out and the
// test puts it in. No two rows seed the same id, which keeps each row's checks on its own data.
struct Check {
  std::string sql;
  // Compared as the text the database returns: a boolean reads "t" or "f", and a NULL reads as an
  // empty string, as in SetAuthControllerCodeTwo, where the target never got an auth group.
  std::string value;
};

// Rows fill these fields by position, so a field added in the middle shifts every row. The one
// with a default stays last, which lets rows leave it out.
struct FlowCase {
  // Becomes part of the test's name, so it must be unique in the table and free of spaces and
  // punctuation.
  const char* name;
  // The job's method, which picks the flow. The controller's reply may name another one: a
  // vdc-create-volume job is answered by a reply naming volume-create.
  const char* method;
  // Kept as raw text rather than json so that a row can hold a context a strict reader refuses:
  // trailing text after the object, or a member named twice. No value means the job has no context
  // at all, which volume creation reports as lost and the relayed commands do not need.
  std::optional<std::string> internal;  // the job's pending context
  // May hold several statements separated by semicolons; an empty string runs nothing.
  std::string seed;                     // rows before the reply
  // May contradict itself on purpose: VolumeCodeOneWithErrorIsReleased carries result code 1
  // together with an error, and the volume must still be released.
  json reply;                           // the controller's
  // A relayed reply is expected without the controller's "method" but with the controller's own
  // "id", if it had one: RelaySuccess keeps "ctl-9".
  json expected;                        // the client's reply; a built one (with "jsonrpc") gets the rpc_id as "id"
  // A numeric result code wins over the error code: result 1 with error 9 is journalled as 1. A
  // result code that is text does not count, so RelayTextCode, with result "1" and error 3, is
  // journalled as 3. When the flow itself fails, it is the code of the error the client gets, such
  // as -45001.
  std::int32_t process_result;
  // Run after the reply is handled; empty for rows that have no san table to look at.
  std::vector<Check> checks;
  // For errors that end in text the row does not spell out, such as the reason a registration
  // failed.
  const char* message_prefix = nullptr;  // set: only the error code and this start of its message
};

// The error a flow words itself, as opposed to one passed on from the controller. It has no "id"
// yet; its "jsonrpc" member is what tells the test to add one.
json error_reply(std::int32_t code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
}
// The argument's braces decide its JSON type: {{"id", 7001}} becomes an object and {"a", "b"} an
// array. An empty object has to be written json::object(), because plain {} would become null.
json ok_reply(json data) { return {{"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}}; }

// The method "x" names no command, so rows using this reply also show that the flow is chosen by
// the job and not by the reply. It carries no data, so whatever data the client gets comes from
// the flow, such as the id taken from the context. It must stay above the table, which copies it
// while static objects are initialised in order.
const json kOk = {{"method", "x"}, {"result", {{"code", 1}}}};

// A reserved volume as it stands before the controller answers. "completed" is left to its
// default, which reads "f" until a reply confirms the volume; VolumeContextLost relies on that.
std::string volume_seed(int id) {
  return "INSERT INTO san.volume (id, vdc, pool, name, volname, volsize) VALUES (" + std::to_string(id) + ", 1, 42, 'v" +
         std::to_string(id) + "', 'pool/v" + std::to_string(id) + "', 1024)";
}
// The context that goes with volume_seed of the same id. Its name and volname differ from the
// seeded row's ("pool/v" against "pool/v7001"), and the row is confirmed all the same, so the
// volume_id is what ties the two together.
std::string volume_ctx(int id) {
  return R"({"vdc":1,"volume_id":)" + std::to_string(id) + R"(,"pool_name":"p1","name":"v","volname":"pool/v"})";
}
// Counting gives a definite "0" for a row that is gone, where selecting a column would give no row
// to compare.
std::string count(const std::string& from_where) { return "SELECT count(*) FROM " + from_where; }

// Creations end in one of three ways: the controller agrees and the rows are confirmed or written,
// it refuses and the pending rows are released, or the database step fails and the client gets the
// flow's own error. Deletes add a fourth: an error saying the object does not exist counts as
// success, and the leftover row is removed. That text is matched by case, so "Portal group does
// not exists" with a capital P is passed on as an error and row 8306 stays. A context that cannot
// be read changes no table, even when the controller succeeded.
const FlowCase kCases[] = {
    // ---- volume creation ----
    {"VolumeConfirmed", "vdc-create-volume", volume_ctx(7001), volume_seed(7001),
     {{"method", "volume-create"}, {"result", {{"code", 1}, {"data", {{"guid", "9"}}}}}}, ok_reply({{"id", 7001}}), 1,
     {{"SELECT completed FROM san.volume WHERE id = 7001", "t"}}},
    {"VolumeReleasedOnControllerFailure", "vdc-create-volume", volume_ctx(7002), volume_seed(7002),
     {{"method", "volume-create"}, {"error", {{"code", 5}, {"message", "no space"}}}},
     {{"error", {{"code", 5}, {"message", "no space"}}}}, 5, {{count("san.volume WHERE id = 7002"), "0"}}},
    {"VolumeCodeOneWithErrorIsReleased", "vdc-create-volume", volume_ctx(7003), volume_seed(7003),
     {{"result", {{"code", 1}}}, {"error", {{"code", 9}, {"message", "half"}}}, {"id", "ctl"}},
     {{"result", {{"code", 1}}}, {"error", {{"code", 9}, {"message", "half"}}}, {"id", "ctl"}}, 1,
     {{count("san.volume WHERE id = 7003"), "0"}}},
    {"VolumeReservationGone", "vdc-create-volume", volume_ctx(7004), "", kOk,
     error_reply(-45001,
                 "vdc-create-volume: volume confirm failed: Custom Error: RESERVE_GONE: volume reservation 7004 no "
                 "longer exists, controller reply arrived after the reconciler released it"),
     -45001, {{count("san.volume WHERE id = 7004"), "0"}}},
    {"VolumeContextLost", "vdc-create-volume", std::nullopt, volume_seed(7005), kOk,
     error_reply(-45001, "vdc-create-volume: pending context lost"), -45001,
     {{"SELECT completed FROM san.volume WHERE id = 7005", "f"}}},
    // ---- target configuration ----
    {"TargetRegistered", "vdc-storage-iscsi-configure",
     R"({"vdc":1,"qn":"iqn.t1","pool_name":"p1","pool_guid":"123456789012345678","auth_group":null})", "",
     {{"result", {{"code", 1}, {"data", {"a", "b"}}}}}, ok_reply({"a", "b"}), 1,
     {{"SELECT pool::text || '/' || type || '/' || coalesce(auth_group::text, 'null') FROM san.target WHERE qn = "
       "'iqn.t1'",
       "123456789012345678/1/null"},
      {"SELECT vdc FROM san.target_assignment WHERE target = 'iqn.t1'", "1"}}},
    {"TargetFromArrayContext", "vdc-storage-iscsi-configure", R"([1, "iqn.t2", "p1", "42"])", "", kOk,
     ok_reply(json::object()), 1, {{count("san.target_assignment WHERE target = 'iqn.t2'"), "1"}}},
    {"TargetPoolGuidWithLetters", "vdc-storage-iscsi-configure",
     R"({"vdc":1,"qn":"iqn.t3","pool_name":"p1","pool_guid":"12ab"})", "", kOk,
     error_reply(-45001, "vdc-storage-iscsi-configure: pending context lost"), -45001,
     {{count("san.target WHERE qn = 'iqn.t3'"), "0"}}},
    {"TargetAlreadyRegistered", "vdc-storage-iscsi-configure",
     R"({"vdc":1,"qn":"iqn.t4","pool_name":"p1","pool_guid":"42"})",
     "INSERT INTO san.target (qn, type) VALUES ('iqn.t4', 1)", kOk,
     error_reply(-45001, "vdc-storage-iscsi-configure: target registration failed: "), -45001,
     {{count("san.target_assignment WHERE target = 'iqn.t4'"), "0"}},
     "vdc-storage-iscsi-configure: target registration failed: "},
    {"TargetNotCreated", "vdc-storage-iscsi-configure", R"({"vdc":1,"qn":"iqn.t5","pool_name":"p1","pool_guid":"42"})",
     "", {{"method", "iscsi-create-target"}, {"error", {{"code", -7}, {"message", "exists"}}}},
     {{"error", {{"code", -7}, {"message", "exists"}}}}, -7, {{count("san.target WHERE qn = 'iqn.t5'"), "0"}}},
    // ---- target authentication ----
    {"SetAuthRecorded", "iscsi-target-set-auth", R"({"target_qn":"iqn.s1","auth_group_id":8101,"pool_name":"p1"})",
     "INSERT INTO san.auth_group (id, name, vdc) VALUES (8101, 'ag8101', 1); INSERT INTO san.target (qn, type) VALUES "
     "('iqn.s1', 1)",
     kOk, ok_reply(json::object()), 1, {{"SELECT auth_group FROM san.target WHERE qn = 'iqn.s1'", "8101"}}},
    {"SetAuthOnUnknownTargetIsAnError", "iscsi-target-set-auth",
     R"({"target_qn":"iqn.none","auth_group_id":8101,"pool_name":"p1"})", "", kOk,
     error_reply(-45001, "iscsi-target-set-auth: assignment record failed: None of the records are updated"), -45001,
     {}},
    {"SetAuthControllerCodeTwo", "iscsi-target-set-auth",
     R"({"target_qn":"iqn.s3","auth_group_id":8101,"pool_name":"p1"})",
     "INSERT INTO san.target (qn, type) VALUES ('iqn.s3', 1)", {{"result", {{"code", 2}}}, {"id", "c"}},
     {{"result", {{"code", 2}}}, {"id", "c"}}, 2, {{"SELECT auth_group FROM san.target WHERE qn = 'iqn.s3'", ""}}},
    // ---- initiator groups ----
    {"InitiatorGroupCreated", "iscsi-initiator-group-create",
     R"({"vdc":1,"ig_id":8201,"pool_name":"p1","name":"ig8201","iqns":["iqn.a","iqn.b"],)"
     R"("netmasks":["10.1.0.0/16","fd00::/8"]})",
     "", kOk, ok_reply({{"id", 8201}}), 1,
     {{count("san.initiator_assignment WHERE agroup = 8201"), "2"},
      {"SELECT string_agg(cidr::text, ',' ORDER BY cidr) FROM san.initiator_group_network WHERE ig = 8201",
       "10.1.0.0/16,fd00::/8"}}},
    // A netmask that is no network is refused, not dropped: nothing is registered, the pending
    // row goes.
    {"InitiatorGroupBadNetmaskRefused", "iscsi-initiator-group-create",
     R"({"vdc":1,"ig_id":8208,"pool_name":"p1","name":"ig8208","iqns":["iqn.a"],)"
     R"("netmasks":["10.1.0.0/16","not-a-net"]})",
     "INSERT INTO san.initiator_group (id, name, vdc, rpc_id) VALUES (8208, 'ig8208', 1, gen_random_uuid())", kOk,
     error_reply(-45001, "iscsi-initiator-group-create: group registration failed: Custom Error: bad netmask: not-a-net"),
     -45001,
     {{count("san.initiator_group WHERE id = 8208"), "0"}, {count("san.initiator_group_network WHERE ig = 8208"), "0"}}},
    // The method reserved the group (pending); the reply confirms it with its members.
    {"InitiatorGroupPendingConfirmed", "iscsi-initiator-group-create",
     R"({"vdc":1,"ig_id":8209,"pool_name":"p1","name":"ig8209","iqns":["iqn.p"],"netmasks":["10.9.0.0/16"]})",
     "INSERT INTO san.initiator_group (id, name, vdc, rpc_id) VALUES (8209, 'ig8209', 1, gen_random_uuid())", kOk,
     ok_reply({{"id", 8209}}), 1,
     {{count("san.initiator_group WHERE id = 8209 AND rpc_id IS NULL"), "1"},
      {count("san.initiator_assignment WHERE agroup = 8209"), "1"},
      {count("san.initiator_group_network WHERE ig = 8209"), "1"}}},
    {"InitiatorGroupPendingReleasedOnControllerFailure", "iscsi-initiator-group-create",
     R"({"vdc":1,"ig_id":8210,"pool_name":"p1","name":"ig8210","iqns":["iqn.p"],"netmasks":[]})",
     "INSERT INTO san.initiator_group (id, name, vdc, rpc_id) VALUES (8210, 'ig8210', 1, gen_random_uuid())",
     {{"error", {{"code", -4}, {"message", "refused"}}}}, {{"error", {{"code", -4}, {"message", "refused"}}}}, -4,
     {{count("san.initiator_group WHERE id = 8210"), "0"}}},
    {"InitiatorGroupNameTaken", "iscsi-initiator-group-create",
     R"({"vdc":1,"ig_id":8203,"pool_name":"p1","name":"taken","iqns":["iqn.c"],"netmasks":[]})",
     "INSERT INTO san.initiator_group (id, name, vdc) VALUES (8202, 'taken', 1)", kOk,
     error_reply(-45023, "Initiator group already exists: taken"), -45023,
     {{count("san.initiator_group WHERE id = 8203"), "0"}, {count("san.initiator_assignment WHERE agroup = 8203"), "0"}}},
    {"InitiatorGroupDeleted", "iscsi-initiator-group-delete", R"({"ig_id":8204,"pool_name":"p1"})",
     "INSERT INTO san.initiator_group (id, name, vdc) VALUES (8204, 'd', 1); INSERT INTO san.initiator_assignment "
     "(aninitiator, agroup) VALUES ('iqn.d', 8204); INSERT INTO san.initiator_group_network (ig, cidr) VALUES (8204, "
     "'10.4.0.0/16')",
     kOk, ok_reply(json::object()), 1,
     {{count("san.initiator_group WHERE id = 8204"), "0"},
      {count("san.initiator_assignment WHERE agroup = 8204"), "0"},
      {count("san.initiator_group_network WHERE ig = 8204"), "0"}}},
    {"InitiatorGroupDriftCleared", "iscsi-initiator-group-delete", R"({"ig_id":8205,"pool_name":"p1"})",
     "INSERT INTO san.initiator_group (id, name, vdc) VALUES (8205, 'e', 1)",
     {{"error", {{"code", -1}, {"message", "x"}}},
      {"result", {{"data", {{"message", "initiator group does not exists: 8205"}}}}}},
     ok_reply(json::object()), 1, {{count("san.initiator_group WHERE id = 8205"), "0"}}},
    {"InitiatorGroupDeleteRefused", "iscsi-initiator-group-delete", R"({"ig_id":8206,"pool_name":"p1"})",
     "INSERT INTO san.initiator_group (id, name, vdc) VALUES (8206, 'f', 1)",
     {{"method", "iscsi-delete-initiator-group"}, {"error", {{"code", -3}, {"message", "busy"}}}},
     {{"error", {{"code", -3}, {"message", "busy"}}}}, -3, {{count("san.initiator_group WHERE id = 8206"), "1"}}},
    {"InitiatorGroupContextWithTrailingText", "iscsi-initiator-group-delete", R"({"ig_id":8207,"pool_name":"p1"}x)",
     "INSERT INTO san.initiator_group (id, name, vdc) VALUES (8207, 'g', 1)", kOk,
     error_reply(-45001, "iscsi-initiator-group-delete: pending context lost"), -45001,
     {{count("san.initiator_group WHERE id = 8207"), "1"}}},
    // ---- portal groups ----
    {"PortalGroupCreatedBesideSharedPortal", "iscsi-portal-group-create",
     R"({"group_id":8301,"pool_name":"p1","name":"pg1","pool_guid":"42",)"
     R"("portals":[{"ip":"10.0.0.1","port":3260},["10.0.0.2",3260]]})",
     "INSERT INTO san.portal_group (id, name, pool) VALUES (8300, 'pg0', 42); INSERT INTO san.portal (address, port) "
     "VALUES ('10.0.0.1', 3260); INSERT INTO san.portal_assignment (aportal, agroup, port) VALUES ('10.0.0.1', 8300, "
     "3260)",
     {{"result", {{"code", 1}, {"data", {{"name", "ctrl"}, {"id", 7}}}}}}, ok_reply({{"name", "ctrl"}, {"id", 8301}}),
     1,
     {{count("san.portal WHERE address IN ('10.0.0.1', '10.0.0.2')"), "2"},
      {count("san.portal_assignment WHERE agroup = 8301"), "2"},
      {"SELECT pool FROM san.portal_group WHERE id = 8301", "42"}}},
    {"PortalGroupBadAddress", "iscsi-portal-group-create",
     R"({"group_id":8302,"pool_name":"p1","name":"pg2","pool_guid":"42","portals":[{"ip":"nope","port":1}]})", "", kOk,
     error_reply(-45001, ""), -45001, {{count("san.portal_group WHERE id = 8302"), "0"}},
     "iscsi-portal-group-create: group registration failed: "},
    {"PortalGroupDeleteKeepsSharedPortal", "iscsi-portal-group-delete", R"({"group_id":8303,"pool_name":"p1"})",
     "INSERT INTO san.portal_group (id, name, pool) VALUES (8303, 'a', 42), (8304, 'b', 42); INSERT INTO san.portal "
     "(address, port) VALUES ('10.0.1.1', 3260), ('10.0.1.2', 3260); INSERT INTO san.portal_assignment (aportal, "
     "agroup, port) VALUES ('10.0.1.1', 8303, 3260), ('10.0.1.1', 8304, 3260), ('10.0.1.2', 8303, 3260)",
     kOk, ok_reply({{"id", 8303}}), 1,
     {{count("san.portal WHERE address = '10.0.1.1'"), "1"},
      {count("san.portal WHERE address = '10.0.1.2'"), "0"},
      {count("san.portal_group WHERE id = 8303"), "0"},
      {count("san.portal_assignment WHERE agroup = 8304"), "1"}}},
    {"PortalGroupDriftCleared", "iscsi-portal-group-delete", R"({"group_id":8305,"pool_name":"p1"})",
     "INSERT INTO san.portal_group (id, name, pool) VALUES (8305, 'c', 42)",
     {{"error", {{"code", -1}, {"message", "ctl: portal group does not exists (tag 8305)"}}}},
     ok_reply({{"id", 8305}}), 1, {{count("san.portal_group WHERE id = 8305"), "0"}}},
    {"PortalGroupMissingTextInOtherCase", "iscsi-portal-group-delete", R"({"group_id":8306,"pool_name":"p1"})",
     "INSERT INTO san.portal_group (id, name, pool) VALUES (8306, 'd', 42)",
     {{"error", {{"code", -1}, {"message", "Portal group does not exists"}}}},
     {{"error", {{"code", -1}, {"message", "Portal group does not exists"}}}}, -1,
     {{count("san.portal_group WHERE id = 8306"), "1"}}},
    // ---- authentication groups ----
    {"AuthGroupCreated", "iscsi-auth-group-create",
     R"({"vdc":1,"id":8401,"pool_name":"p1","name":"ag1","secrets":[{"user":"u1","secret":"s1"},)"
     R"({"user":"u2","secret":"s2","muser":"m","msecret":"ms"}]})",
     "", kOk, ok_reply({{"id", 8401}}), 1,
     {{count("san.auth_secret WHERE auth_group = 8401"), "2"},
      {"SELECT chap_muser FROM san.auth_secret WHERE auth_group = 8401 AND chap_user = 'u2'", "m"}}},
    // The method stored the group and its credential pending; the reply only confirms them (the
    // job carries no secret).
    {"AuthGroupPendingConfirmed", "iscsi-auth-group-create",
     R"({"vdc":1,"id":8409,"pool_name":"p1","name":"ag9","secrets":[]})",
     "INSERT INTO san.auth_group (id, name, vdc, rpc_id) VALUES (8409, 'ag9', 1, gen_random_uuid()); INSERT INTO "
     "san.auth_secret (auth_group, chap_user, chap_secret) VALUES (8409, 'u', 's')",
     kOk, ok_reply({{"id", 8409}}), 1,
     {{count("san.auth_group WHERE id = 8409 AND rpc_id IS NULL"), "1"},
      {count("san.auth_secret WHERE auth_group = 8409"), "1"}}},
    {"AuthGroupPendingReleasedOnControllerFailure", "iscsi-auth-group-create",
     R"({"vdc":1,"id":8410,"pool_name":"p1","name":"ag10","secrets":[]})",
     "INSERT INTO san.auth_group (id, name, vdc, rpc_id) VALUES (8410, 'ag10', 1, gen_random_uuid()); INSERT INTO "
     "san.auth_secret (auth_group, chap_user, chap_secret) VALUES (8410, 'u', 's')",
     {{"error", {{"code", -6}, {"message", "no"}}}}, {{"error", {{"code", -6}, {"message", "no"}}}}, -6,
     {{count("san.auth_group WHERE id = 8410"), "0"}, {count("san.auth_secret WHERE auth_group = 8410"), "0"}}},
    {"AuthGroupFromArrayContext", "iscsi-auth-group-create", R"([1, 8406, "p1", "ag6", [["u", "s"]]])", "", kOk,
     ok_reply({{"id", 8406}}), 1, {{count("san.auth_secret WHERE auth_group = 8406"), "1"}}},
    {"AuthGroupNameTaken", "iscsi-auth-group-create",
     R"({"vdc":1,"id":8403,"pool_name":"p1","name":"dup","secrets":[]})",
     "INSERT INTO san.auth_group (id, name, vdc) VALUES (8402, 'dup', 1)", kOk,
     error_reply(-45034, "Auth group already exists: dup"), -45034, {{count("san.auth_group WHERE id = 8403"), "0"}}},
    {"AuthGroupContextNamingAMemberTwice", "iscsi-auth-group-create",
     R"({"vdc":1,"vdc":2,"id":8408,"pool_name":"p1","name":"x","secrets":[]})", "", kOk,
     error_reply(-45001, "iscsi-auth-group-create: pending context lost"), -45001,
     {{count("san.auth_group WHERE id = 8408"), "0"}}},
    {"AuthGroupDeleted", "iscsi-auth-group-delete", R"({"auth_group_id":8404,"pool_name":"p1"})",
     "INSERT INTO san.auth_group (id, name, vdc) VALUES (8404, 'a4', 1); INSERT INTO san.auth_secret (auth_group, "
     "chap_user, chap_secret) VALUES (8404, 'u', 's')",
     kOk, ok_reply(json::object()), 1,
     {{count("san.auth_group WHERE id = 8404"), "0"}, {count("san.auth_secret WHERE auth_group = 8404"), "0"}}},
    {"AuthGroupDriftCleared", "iscsi-auth-group-delete", R"({"auth_group_id":8405,"pool_name":"p1"})",
     "INSERT INTO san.auth_group (id, name, vdc) VALUES (8405, 'a5', 1)",
     {{"error", {{"code", -2}, {"message", "auth group does not exists"}}}}, ok_reply(json::object()), 1,
     {{count("san.auth_group WHERE id = 8405"), "0"}}},
    {"AuthGroupDeleteRefusedByDatabase", "iscsi-auth-group-delete", R"({"auth_group_id":8407,"pool_name":"p1"})",
     "INSERT INTO san.auth_group (id, name, vdc) VALUES (8407, 'a7', 1); INSERT INTO san.auth_secret (auth_group, "
     "chap_user, chap_secret) VALUES (8407, 'u', 's'); INSERT INTO san.target (qn, type, auth_group) VALUES "
     "('iqn.a7', 1, 8407)",
     kOk, error_reply(-45001, ""), -45001,
     {{count("san.auth_group WHERE id = 8407"), "1"}, {count("san.auth_secret WHERE auth_group = 8407"), "1"}},
     "iscsi-auth-group-delete: DB delete failed: "},
    // ---- the controller's own commands, relayed ----
    {"RelaySuccess", "iscsi-create-target", std::nullopt, "",
     {{"method", "iscsi-create-target"}, {"id", "ctl-9"}, {"result", {{"code", 1}}}},
     {{"id", "ctl-9"}, {"result", {{"code", 1}}}}, 1, {}},
    {"RelayFailure", "volume-create", std::nullopt, "", {{"id", "c"}, {"error", {{"code", -5}, {"message", "bad"}}}},
     {{"id", "c"}, {"error", {{"code", -5}, {"message", "bad"}}}}, -5, {}},
    {"RelayTextCode", "iscsi-create-portal-group", std::nullopt, "",
     {{"id", "c"}, {"result", {{"code", "1"}}}, {"error", {{"code", 3}}}},
     {{"id", "c"}, {"result", {{"code", "1"}}}, {"error", {{"code", 3}}}}, 3, {}},
};

// The stand is set up once for the suite, so all rows run against the same one.
class SanFlows : public SanReplyTest, public ::testing::WithParamInterface<FlowCase> {};

// Holds every row to the same end state whether its flow succeeded or failed: one client reply, a
// journal row that agrees with it, and no job left.
TEST_P(SanFlows, AnswersOnceJournalsAndWritesTheTables) {
  const auto& c = GetParam();
  // Seeding comes before delivery because the flow confirms, releases or collides with these rows
  // while it handles the reply.
  if (!c.seed.empty()) exec(c.seed);
  // The sync argument is left at its default, under which the client waits for a reply; with sync
  // off none would be sent and the count below would fail.
  const auto rpc_id = open_request(c.method, c.internal);

  // Succeeds even where the client is told of an error: a refused registration is an outcome that
  // was delivered, not a failure to handle the reply.
  auto handled = deliver(rpc_id, c.reply);
  ASSERT_TRUE(handled) << handled.error().to_string();

  auto got = client_replies(rpc_id);
  // Stops the test here, since everything below reads got[0], which an empty list does not have.
  ASSERT_EQ(got.size(), 1u) << "exactly one client reply";
  // A copy, because the table row is const and the id is filled in next.
  json expected = c.expected;
  // Relayed replies have no "jsonrpc" and so keep the id the controller gave, or none.
  if (expected.contains("jsonrpc")) expected["id"] = rpc_id;
  if (c.message_prefix) {
    // The expected message is not looked at on this branch, which is why PortalGroupBadAddress can
    // build its error with an empty one.
    EXPECT_EQ(got[0].at("error").at("code"), expected.at("error").at("code"));
    EXPECT_TRUE(got[0].at("error").at("message").get<std::string>().starts_with(c.message_prefix)) << got[0].dump();
    // Checked separately because this branch skips the comparison of the whole document.
    EXPECT_EQ(got[0].at("id"), rpc_id);
  } else {
    // Compares the whole document, so an extra member fails the row as surely as a missing one;
    // the order of object members does not matter.
    EXPECT_EQ(got[0], expected);
  }

  // Set only when the client's reply was published, not merely when the outcome was recorded.
  EXPECT_EQ(journal(rpc_id, "replied"), "t");
  EXPECT_EQ(journal(rpc_id, "process_result"), std::to_string(c.process_result));
  // The stored response must be the very reply the client got, because a retry is answered from
  // it. Parsing it first keeps spacing and member order out of the comparison.
  EXPECT_EQ(json::parse(journal(rpc_id, "response")), got[0]);
  // The job goes after failures too, so a second delivery finds no job to run the flow for.
  EXPECT_FALSE(job_exists(rpc_id));
  // A failed check does not stop the loop, so one run reports every table that is wrong, each with
  // its query.
  for (const auto& check : c.checks) EXPECT_EQ(scalar(check.sql), check.value) << check.sql;
}

// Names each test after its row, as in
// Cases/SanFlows.AnswersOnceJournalsAndWritesTheTables/VolumeConfirmed, so a single row can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, SanFlows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace san_test
