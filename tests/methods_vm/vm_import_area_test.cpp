// The import area end to end: vm-import-area-list over seeded items, and vm-import-area-process
// from an item to a registered VM against a migrated database and the request stores, its rename
// taken by a storage agent played on the real broker (storage-queue-139; node 138 serves pool z38
// and has no agent), the agent's answer handed to the storage agents' reply area. What each path
// leaves: the VM's rows, its lock, the item, the pending records, the journal row.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/grants.hpp"
#include "background/async_timeout.hpp"
#include "callbacks/storage/area.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "methods/vm/vm_import_area_list.hpp"
#include "methods/vm/vm_import_area_process.hpp"
#include "nivaro_observability/testing.hpp"
#include "params/record.hpp"
#include "support/agent_sim.hpp"
#include "support/held_table.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace vm_import_area_test {
namespace {

namespace vmm = ndd::methods::vm;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// The node of pool z39, with both a VM agent and a storage agent. The number is also written out
// in the seed, the queue name and the agent's user id, so it cannot be changed here alone.
constexpr std::int32_t kNode = 139;
constexpr const char* kMethodTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_import_area_process";

// Source VM ids, ports and the seeded VMs count down: the id sequences, advanced past the
// highest id an import writes, never hand out one of them.
std::int32_t last_id = 140000;
// Guids count up from 13900001, which keeps them clear of the pool guids 13700, 13800 and 13900 in
// the seed.
std::int64_t last_guid = 13900000;
// The seed inserts an OS profile under this same id as a literal, so the two must stay equal.
constexpr const char* kProfile = "7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0139";

// VMs and ports draw from this one counter, so no two of them share a number. The decrement comes
// first: the first id is 139999.
std::int32_t next_id() { return --last_id; }
// Guids are handled as text because they go into JSON as strings and into SQL as literals.
std::string next_guid() { return std::to_string(++last_guid); }

// Builds grants with a single scope, role 2 on one vDC. The seed gives user 391 that role for vDC
// 11.
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc, .role_id = 2});
  return g;
}

// Grants and uid are set independently, so a test can pair user 391, seeded for vDC 11, with
// grants for vDC 12. Left at its defaults, it is an unrestricted caller with uid 1.
struct Caller {
  ndd::auth::CallerGrants grants = nivaro_test::FrameSetup::unrestricted_grants();
  std::int32_t uid = 1;
};

// One received item: the source VM's description and the received volumes.
struct Item {
  // This name is the key of the stored row and also the "item" value that a process request sends.
  std::string dataset;
  json vm;
  json disks;  // null: the column is NULL
  // The pool's guid, put into the SQL without quotes. 13900 is z39, 13800 is z38 on node 138, and
  // 13700 is z37, which has no node.
  std::string pool = "13900";
  std::optional<std::string> pool_name = std::string("z39");
  std::optional<std::string> guid;  // the root dataset's; a fresh one unless set
  // A separate flag is needed because store() fills an empty guid with a fresh one, so an empty
  // optional cannot stand for NULL.
  bool no_guid = false;  // the root guid NULL
  bool finished = true;
  std::optional<std::string> snapshot;
  std::optional<std::string> snapshot_guid;
};

// Puts received items into vm.import_area, runs the list and process methods on them and reads
// back what they left. A processed item normally goes through item(), store() and process(), after
// which the rename command is on the broker and the request is pending until agent_answers()
// delivers the agent's reply. The database is shared by all tests of the suite, so each item takes
// fresh ids and guids instead of relying on empty tables. The readers return text, which lets a
// test compare a whole row in one expectation.
class VmImportArea : public nivaro_test::VmStand {
 protected:
  // Agents are started for node 139 only, while the seed also has pool z38 on node 138 and pool
  // z37 on no node; the failure cases rest on that difference. User 391 holds role 2 for vDC 11,
  // which owns network 390. vDC 12 exists but is assigned no network.
  static void SetUpTestSuite() {
    vm_stand_up({.name = "vmimport",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {kNode},
                 .storage_nodes = {kNode},
                 .cluster = answer_always(R"({"response":[["zpool_z39",true,"up",139]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
                       (139, 'n139', '10.139.0.1', 68719476736, 32), (138, 'n138', '10.138.0.1', 68719476736, 32);
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, consuming) VALUES
                       (13900, 'z39', 139, '10.0.0.139', 1, 1, true), (13800, 'z38', 138, '10.0.0.138', 1, 1, true),
                       (13700, 'z37', NULL, '10.0.0.137', 1, 1, true);
                   INSERT INTO vm.console_lif_port (lif, port)
                       SELECT l, g FROM unnest(ARRAY['10.0.0.139','10.0.0.138']::inet[]) l, generate_series(5900, 6199) g;
                   INSERT INTO vm.nvmf_console_port_pool (port) SELECT g FROM generate_series(32000, 32399) g
                       ON CONFLICT DO NOTHING;
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0139', 'fbsd-import', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_space_gb) VALUES (11, 'v11', 1000), (12, 'v12', 1000);
                   INSERT INTO management.a_role (id, name) VALUES (2, 'vdc admin') ON CONFLICT DO NOTHING;
                   INSERT INTO management.an_user (id, name, active, gi_account) VALUES (391, 'scoped', true, true);
                   INSERT INTO management.user_role (user_id, role_id) VALUES (391, 2);
                   INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (391, 2, 1, 11);
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu)
                       VALUES (390, 2, 'net390', '10.39.0.0/16', '10.39.0.1', 1500);
                   SELECT network.fill_blockaddr(390, '10.39.0.10', '10.39.0.250');
                   INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (390, 11);
                 )"});
  }

  // A source VM with one disk and one port; the ids and guids fresh.
  static Item item(std::int32_t source_id = 0) {
    // A source_id of 0 asks for a fresh id. The port's id is drawn afterwards, so with a fresh VM
    // id it is one lower.
    const std::int32_t id = source_id ? source_id : next_id();
    const std::int32_t port = next_id();
    Item it;
    // Ids are padded to nine digits in dataset names: 139999 becomes z39/.ndmp/.vm_V4/000139999.
    // The import is expected to end under z39/.vm_V4/ with the same padding.
    it.dataset = fmt::format("z39/.ndmp/.vm_V4/{:09}", id);
    it.vm = json{{"id", id},
                 {"name", fmt::format("imp{}", id)},
                 {"description", "restored"},
                 {"os_type", 2},
                 {"os_profile", kProfile},
                 {"ram", "2147483648"},
                 {"cpus", 2},
                 {"vdc", 11},
                 {"vcpu_class", true},
                 {"disk_sequencer", "3"},
                 {"vnc", {{"port", 5901}}},
                 {"rtty_port", 5902},
                 {"disks", json::array({{{"size", 1073741824},
                                         {"sector_size", {{"logical", 4096}, {"physical", 8192}}},
                                         {"iops_limit", 100},
                                         {"label", "sys"},
                                         {"slot", 10}}})},
                 {"network_ports", json::array({{{"port_id", port},
                                                 {"network_id", 390},
                                                 {"mac", fmt::format("02:39:00:00:{:02x}:{:02x}", port / 256 % 256, port % 256)},
                                                 {"address", fmt::format("10.39.{}.{}", port / 250 % 250, port % 250 + 1)},
                                                 {"ratelimit_mbits", 50},
                                                 {"ip_guard", 1},
                                                 {"slot", 5}}})}};
    // The received volumes are a list apart from the description's "disks". A test that adds a
    // disk must add a volume as well, or the import is refused with -25224.
    it.disks = json::array({{{"zvol", fmt::format("z39/.ndmp/.vm_V4/{:09}/disk_1", id)}, {"guid", next_guid()}}});
    return it;
  }
  // Gives an SQL literal, or the bare word NULL for an empty optional. The text goes in as it
  // stands, so a test value must not contain a single quote.
  static std::string quoted(const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : std::string("NULL");
  }
  static Item& store(Item& it) {
    // The fresh guid is written back into the caller's item, so the test can later expect
    // *it.guid. Storing the same item a second time keeps the guid it already has.
    if (!it.guid) it.guid = next_guid();
    // A null JSON value becomes an SQL NULL, whereas other JSON, even an array where an object
    // belongs, is stored as its text. With no_guid set, the column is NULL although the item
    // itself holds a guid.
    exec(fmt::format("INSERT INTO vm.import_area (dataset, full_size, local_ip, peer_ip, duration, transferred, "
                     "pool_name, pool_guid, vm_item, finished, guid, disks, r_snapshot_name, r_snapshot_guid) "
                     "VALUES ('{}', 4096, '10.139.0.1', '10.200.0.9', 12, 4096, {}, {}, {}, {}, {}, {}, {}, {})",
                     it.dataset, quoted(it.pool_name), it.pool, it.vm.is_null() ? "NULL" : "'" + it.vm.dump() + "'",
                     it.finished ? "true" : "false", it.no_guid ? std::string("NULL") : quoted(it.guid),
                     it.disks.is_null() ? "NULL" : "'" + it.disks.dump() + "'", quoted(it.snapshot),
                     quoted(it.snapshot_guid)));
    return it;
  }
  // A VM of the cluster with a root dataset and a disk.
  static std::int32_t make_vm(const std::string& root, const std::string& disk) {
    // The new VM gets an id from the same counter as the items, and the caller supplies both guids
    // so that it can reuse them in an item that must be refused.
    const std::int32_t id = next_id();
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type) VALUES ({1}, 'z39/.vm_V4/{0:09}', 13900, 1);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, hw_version, memory_count, cpu_count, pool, root_dataset)
          VALUES ({0}, 11, 'vm{0}', 1, 2, 4, 1073741824, 1, 13900, {1});
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({2}, 'z39/.vm_V4/{0:09}/disk_1', 13900, 3, 1024);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {2}, 10);
    )",
                     id, root, disk));
    return id;
  }
  // Joins name, type and pool into one text, such as "z39/.vm_V4/000139999 1 13900". Type 1 is
  // used for a root dataset and type 3 for a disk volume.
  static std::string dataset(const std::string& guid) {
    return scalar(fmt::format("SELECT name || ' ' || type || ' ' || pool FROM storage.dataset WHERE guid = {}", guid));
  }
  static bool in_area(const std::string& dataset) {
    return scalar(fmt::format("SELECT count(*) FROM vm.import_area WHERE dataset = '{}'", dataset)) == "1";
  }
  // The nullable columns are wrapped in coalesce because in SQL a NULL joined with || makes the
  // whole text NULL. Booleans joined this way read "true" or "false", while a boolean column
  // selected alone comes back as "t" or "f". create_completed must stay last, since a test cuts it
  // off after the final bar.
  static std::string vm_row(std::int32_t vm) {
    return scalar(fmt::format(
        "SELECT name || '|' || coalesce(description, '<null>') || '|' || status || '|' || coalesce(locked, false) "
        "|| '|' || vdc || '|' || memory_count || '|' || cpu_count || '|' || coalesce(disk_sequencer::text, '-') || "
        "'|' || coalesce(root_dataset::text, '-') || '|' || host(vnc_host) || '|' || coalesce(create_completed, false) "
        "FROM vm.machine WHERE id = {}",
        vm));
  }
  // Lists the steps as status@progress, oldest first. Sorting by progress as well gives steps with
  // an equal time stamp a fixed order, and a VM without history gives an empty text.
  static std::string history(std::int32_t vm) {
    return scalar(fmt::format("SELECT coalesce(string_agg(status_id || '@' || progress, ' ' ORDER BY ts, progress), '') "
                              "FROM vm.status_history WHERE vm_id = {}",
                              vm));
  }
  // Reads the current state from vm.status_map, which can be ahead of the history: after an
  // accepted import it is at 50 while the last history entry is at 45.
  static std::string status(std::int32_t vm) {
    return scalar(fmt::format("SELECT status_id || '@' || progress FROM vm.status_map WHERE vm_id = {}", vm));
  }
  // Takes whatever follows FROM, so joins and conditions fit in. The number comes back as text and
  // is compared with "0" or "1".
  static std::string count(const std::string& sql) { return scalar("SELECT count(*) FROM " + sql); }
  // Whether anything of an import with `vm` or these guids was left behind.
  static bool nothing_of(std::int32_t vm, const Item& it) {
    // A missing guid is replaced by 0 so that the IN list below stays valid SQL.
    const std::string guids = fmt::format("{}, {}", it.guid.value_or("0"),
                                          it.disks.is_array() && !it.disks.empty()
                                              ? it.disks[0].value("guid", std::string("0"))
                                              : std::string("0"));
    // The dataset check asks for the guid and the VM's padded id in the name together. Some
    // refused items carry a guid that rightly belongs to another VM, and that row must not count
    // as a leftover.
    return count(fmt::format("vm.machine WHERE id = {}", vm)) == "0" &&
           count(fmt::format("vm.status_history WHERE vm_id = {}", vm)) == "0" &&
           count(fmt::format("vm.disk_assignment WHERE machine_id = {}", vm)) == "0" &&
           count(fmt::format("vm.vale_port_assignment WHERE machine_id = {}", vm)) == "0" &&
           count(fmt::format("storage.dataset WHERE guid IN ({}) AND name LIKE '%{:09}%'", guids, vm)) == "0";
  }

  static Called process(const json& params, const Caller& who = {}) {
    // Calls the method through the params decoder, so params of a wrong shape come back as an
    // error in the result as well. It returns once the method has answered and does not wait for
    // the storage agent.
    return call_method("vm-import-area-process", params, {.grants = who.grants, .caller = {.uid = who.uid}},
                       decoded<vmm::VmImportAreaProcessParams>(&vmm::vm_import_area_process));
  }
  static Called list(const json& params, const Caller& who = {}) {
    return call_method(
        "vm-import-area-list", params, {.grants = who.grants, .caller = {.uid = who.uid}},
        [](ndd::frame::RouteContext& ctx,
           const ndd::jsonrpc::JsonRpcRequest& request) -> boost::asio::awaitable<ndd::frame::MethodResult> {
          // The params are parsed only to refuse a wrong shape; the list itself is called without
          // them.
          auto p = ndd::params::parse_params<vmm::VmImportAreaListParams>(request);
          if (!p) co_return ndd::unexpected(p.error());
          co_return co_await vmm::vm_import_area_list(ctx);
        });
  }
  static json listed(const Caller& who = {}) {
    // Sends null as params, which the method accepts as no params.
    auto called = list(nullptr, who);
    EXPECT_TRUE(called.result) << called.result.error().to_string();
    // A failed call yields a null document after the recorded failure, because a result holding an
    // error has no data to take.
    return called.result ? std::move(*called.result).data() : json();
  }
  static json command_of(const std::string& rpc_id) {
    const auto sent = commands(*storage_agent_of(kNode), rpc_id);
    // No command and more than one both give null, so comparing with the expected command fails in
    // either case.
    if (sent.size() != 1) return nullptr;
    EXPECT_EQ(sent[0].routing_key, "storage-queue-139");
    EXPECT_EQ(sent[0].properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
    return sent[0].json;
  }
  // Adds the members that each reply shares, so a test passes only "result" or "error". The id
  // ties the reply to the pending request. The function returns void because ASSERT_TRUE leaves it
  // with a plain return.
  static void agent_answers(const std::string& rpc_id, json reply) {
    reply["id"] = rpc_id;
    reply["jsonrpc"] = "2.0";
    reply["method"] = "filesystems-rename";
    ASSERT_TRUE(deliver(rpc_id, reply));
  }
  // Gives the client's answer without "jsonrpc" and "id", or null unless there was exactly one
  // answer.
  static json answer_of(const std::string& rpc_id) {
    const auto answers = client_replies(rpc_id);
    if (answers.size() != 1) return nullptr;
    json a = answers[0];
    a.erase("jsonrpc");
    a.erase("id");
    return a;
  }
  // The VM an accepted request made: the record's.
  static std::int32_t vm_of(const std::string& rpc_id) {
    // Works only while the request is pending: the record is gone once the agent's reply has been
    // handled, and the function then returns 0.
    auto record = vi(rpc_id);
    return record && record->vm_id ? *record->vm_id : 0;
  }
};

// ---- vm-import-area-list ----------------------------------------------------------------------------

TEST_F(VmImportArea, TheListShowsEachItemWithWhatOfItsVmExistsNow) {
  // This VM's id is used twice below, as a number in list/a and as a text in list/c, to show that
  // only the number counts as an existing VM.
  const std::int32_t existing = make_vm(next_guid(), next_guid());
  // Doubled braces are how fmt writes a literal brace, while {0} is the existing VM's id. The
  // times of list/a lie above 2147483647, the largest signed 32-bit value, so a narrowing read
  // would show.
  exec(fmt::format(R"(
    INSERT INTO vm.import_area (dataset, local_ip, peer_ip, start_ts, finish_ts, duration, full_size, transferred,
                                pool_name, pool_guid, vm_item, finished, gi_object) VALUES
      ('list/a', '10.139.0.1', '10.200.0.1', to_timestamp(2208988800), to_timestamp(2208988900), NULL, NULL, NULL,
       'z39', 13900, '{{"id": {0}, "vdc": 11, "pool": 13900, "os_profile": 5, "name": "a", "extra": 1}}', true, true),
      ('list/b', '10.139.0.1', '10.200.0.2', NULL, NULL, 7, 10, 5, 'z39', 13900, '{{"id": 5}}', false, NULL),
      ('list/c', '10.139.0.1', '10.200.0.3', to_timestamp(1700000200), NULL, 1, 2, 2, NULL, 13700,
       '{{"id": "{0}", "vdc": "11", "pool": "13700", "os_profile": "p", "GI_object": true}}', true, false),
      ('list/d', '10.139.0.1', '10.200.0.4', to_timestamp(1700000300), NULL, 1, 2, 2, 'z12', 1, NULL, true, NULL),
      ('list/e', '10.139.0.1', '10.200.0.5', to_timestamp(1700000400), NULL, 1, 2, 2, 'z12', 1, '[1, 2]', true, NULL);
  )",
                   existing));
  // A description nested deeper than outside text may be is shown as none.
  exec(fmt::format("INSERT INTO vm.import_area (dataset, local_ip, peer_ip, pool_name, pool_guid, vm_item, finished) "
                   "VALUES ('list/f', '10.139.0.1', '10.200.0.6', 'z39', 13900, '{{\"id\": 5, \"x\": {}{}}}', true)",
                   std::string(1000, '['), std::string(1000, ']')));
  const json got = listed();
  // Members that the description lacks are shown as null, and "extra" is dropped. os_profile also
  // reads null because it is the number 5 here; the text "p" in list/c is kept.
  json a_vm = {{"cpus", nullptr},   {"created", nullptr},   {"modified", nullptr},   {"description", nullptr},
               {"hw_version", nullptr}, {"id", existing}, {"incarnation", nullptr}, {"name", "a"},
               {"vdc", 11},         {"ram", nullptr},       {"vcpu_class", nullptr}, {"os_name", nullptr},
               {"os_type", nullptr}, {"os_profile", nullptr}, {"GI_object", nullptr}};
  // A NULL duration reads 0, while NULL sizes stay null. The addresses carry their /32 prefix.
  // GI_object inside "vm" is null although the row's own gi_object column is true.
  EXPECT_EQ(got["list/a"], (json{{"dataset", "list/a"}, {"duration", 0}, {"full_size", nullptr},
                                 {"transferred", nullptr}, {"local_ip", "10.139.0.1/32"}, {"peer_ip", "10.200.0.1/32"},
                                 {"start_ts", 2208988800}, {"update_ts", 2208988900}, {"finished", 1},
                                 {"pool_name", "z39"}, {"pool_guid", "13900"}, {"vm", a_vm},
                                 {"original_pool_exists", 1}, {"original_vm_exists", 1}, {"original_vdc_exists", 1}}));
  // Unfinished: the nine transfer members only.
  EXPECT_EQ(got["list/b"], (json{{"dataset", "list/b"}, {"duration", 7}, {"full_size", 10}, {"transferred", 5},
                                 {"local_ip", "10.139.0.1/32"}, {"peer_ip", "10.200.0.2/32"}, {"start_ts", nullptr},
                                 {"update_ts", nullptr}, {"finished", 0}}));
  // Texts are no ids; a pool without a serving node does not count.
  const json& c = got["list/c"];
  EXPECT_EQ(c["vm"]["os_profile"], "p");
  EXPECT_EQ(c["vm"]["GI_object"], true);
  EXPECT_EQ(c["pool_name"], nullptr);
  EXPECT_EQ(c["original_pool_exists"], 0);
  EXPECT_EQ(c["original_vm_exists"], 0);
  EXPECT_EQ(c["original_vdc_exists"], 0);
  // No description, or one that is no object: no "vm" without it, null members with it.
  EXPECT_FALSE(got["list/d"].contains("vm"));
  EXPECT_FALSE(got["list/d"].contains("original_vm_exists"));
  // The description of list/e is an array: "vm" is present with null members, unlike in list/d,
  // where the description is NULL.
  EXPECT_EQ(got["list/e"]["vm"]["id"], nullptr);
  EXPECT_EQ(got["list/e"]["original_pool_exists"], 0);
  // A thousand nested brackets make this description unreadable, yet the item stays in the list
  // with its transfer members.
  EXPECT_FALSE(got["list/f"].contains("vm"));
  EXPECT_EQ(got["list/f"]["finished"], 1);

  // A vDC administrator sees the items of its vDC only; a caller without the role sees nothing.
  const json scoped = listed({vdc_grants(11), 391});
  // list/a has vDC 11 as a number and list/c as the text "11", and both are visible to this
  // caller, although original_vdc_exists is 0 for the text.
  EXPECT_TRUE(scoped.contains("list/a"));
  // Times past 2038 (list/a's are of 2040) are read whole by either statement.
  EXPECT_EQ(scoped["list/a"]["start_ts"], 2208988800);
  EXPECT_EQ(scoped["list/a"]["update_ts"], 2208988900);
  EXPECT_TRUE(scoped.contains("list/c"));
  // None of these gives a vDC to match: list/b has no "vdc" member, list/d no description, list/e
  // an array and list/f one that is not read.
  for (const char* hidden : {"list/b", "list/d", "list/e", "list/f"}) EXPECT_FALSE(scoped.contains(hidden)) << hidden;
  // A caller who may see nothing gets an empty object, not null and not an error.
  EXPECT_EQ(listed({vdc_grants(12), 392}), json::object());

  // An array with an element is refused, whereas null, an empty array and an object with an
  // unknown member are accepted.
  auto refused = list(json::array({1}));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(code_of(refused.result.error()), -32602);
  for (const json& accepted : {json(nullptr), json::array(), json{{"any", 1}}})
    EXPECT_TRUE(list(accepted).result) << accepted.dump();
  // The suite shares one table, so these rows would otherwise show up in later lists.
  exec("DELETE FROM vm.import_area WHERE dataset LIKE 'list/%'");
}

// ---- vm-import-area-process -------------------------------------------------------------------------

TEST_F(VmImportArea, AnItemBecomesAVmWithItsOwnIdsAndIsCompletedByTheRename) {
  Item it = item();
  // The ten-digit field 1700000000 in the snapshot's name is the creation time expected in the
  // snapshot row further down.
  it.snapshot = fmt::format("z39/.vm_V4/{:09}@ndmp.1.level.d.1700000000.3", it.vm["id"].get<int>());
  it.snapshot_guid = next_guid();
  store(it);
  const std::int32_t vm = it.vm["id"];
  const json port = it.vm["network_ports"][0];
  const std::string disk_guid = it.disks[0]["guid"];
  // The capture has to exist before the call, since the log lines counted below are written while
  // the request runs.
  ScopedCapture capture(Level::Debug);
  auto called = process({{"item", it.dataset}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // A relayed result means that the client has no answer yet; it follows when the agent's reply is
  // handled.
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  const std::string dst = fmt::format("z39/.vm_V4/{:09}", vm);
  // The rename goes from the import area's dataset to the VM's final name, and it carries the root
  // guid beside the names.
  EXPECT_EQ(command_of(rpc_id),
            (json{{"id", rpc_id},
                  {"jsonrpc", "2.0"},
                  {"method", "filesystems-rename"},
                  {"params", {{"dst_fs", dst}, {"nodeId", kNode}, {"src_fs", it.dataset}, {"src_guid", *it.guid}}}}));
  const auto record = vi(rpc_id);
  ASSERT_TRUE(record);
  // The stored record holds what the reply's handling needs later: both dataset names and the VM's
  // id.
  EXPECT_EQ(record->params, (json{{"dst_fs", dst}, {"src_fs", it.dataset}, {"vm_id", vm}}));
  EXPECT_EQ(record->pool_guid, "13900");
  EXPECT_EQ(record->pool_name, "z39");
  ASSERT_TRUE(job(rpc_id));
  EXPECT_EQ(job(rpc_id)->node_list, std::vector<std::string>{"139"});
  EXPECT_EQ(capture
                .with_message(fmt::format("vm-import-area-process: rpc_id={} vm_id={} pool=z39 node=139 → relayed",
                                          rpc_id, vm))
                .size(),
            1u);
  EXPECT_EQ(capture.with_message("disks section has 1 items").size(), 1u);
  EXPECT_EQ(capture.with_message("Snapshot has been registered").size(), 1u);

  // Locked until the rename; the console on the pool's address, the ports of the description
  // replaced by allocated ones.
  EXPECT_EQ(vm_row(vm), fmt::format("imp{}|restored|1|true|11|2147483648|2|3|{}|10.0.0.139|false", vm, *it.guid));
  // 5901 is the description's console port. It lies in the seeded range 5900 to 6199, so an
  // inequality is what shows that it was not simply copied.
  EXPECT_NE(scalar(fmt::format("SELECT vnc_port FROM vm.machine WHERE id = {}", vm)), "5901");
  EXPECT_EQ(dataset(*it.guid), dst + " 1 13900");
  // The received volume z39/.ndmp/.vm_V4/<id>/disk_1 is registered under the name it will have
  // after the rename, keeping its last part and its guid.
  EXPECT_EQ(dataset(disk_guid), dst + "/disk_1 3 13900");
  // The "label" of the description ends up in ud_name, and the limit that was not given stays
  // NULL, shown as "-".
  EXPECT_EQ(scalar(fmt::format("SELECT volsize || ' ' || sector_logical || ' ' || sector_physical || ' ' || iops_limit "
                               "|| ' ' || coalesce(mbps_limit::text, '-') || ' ' || ud_name FROM storage.dataset "
                               "WHERE guid = {}",
                               disk_guid)),
            "1073741824 4096 8192 100 - sys");
  EXPECT_EQ(scalar(fmt::format("SELECT slot FROM vm.disk_assignment WHERE machine_id = {}", vm)), "10");
  // The port keeps the MAC, address, rate limit and slot of its description, which holds when the
  // ids are kept.
  EXPECT_EQ(scalar(fmt::format("SELECT p.network_id || ' ' || p.port_mac || ' ' || p.ratelimit_mbits || ' ' || "
                               "a.slot || ' ' || host(i.address) FROM network.vale_port p "
                               "JOIN vm.vale_port_assignment a ON a.port_id = p.id "
                               "JOIN network.ippool_port_allocations i ON i.port = p.id WHERE a.machine_id = {}",
                               vm)),
            fmt::format("390 {} 50 5 {}", port["mac"].get<std::string>(), port["address"].get<std::string>()));
  EXPECT_EQ(history(vm), "100@10 100@20 100@30 100@45");
  EXPECT_EQ(status(vm), "100@50");
  // The time is cut out of the snapshot's name: ndmp.1.level.d.1700000000.3 gives 1700000000.
  EXPECT_EQ(scalar(fmt::format("SELECT extract(epoch FROM crtime)::bigint FROM vm.snapshot_assignment WHERE "
                               "machine_id = {} AND guid = {}",
                               vm, *it.snapshot_guid)),
            "1700000000");
  // Ids were written explicitly: the sequences hand out none of them.
  EXPECT_GT(std::stoll(scalar("SELECT nextval('vm.machine_id_seq')")), vm);
  // nextval returns text here, so it is converted before comparing; as texts, "99" would sort
  // above "139998". The call also uses up one value of the sequence.
  EXPECT_GT(std::stoll(scalar("SELECT nextval('network.vale_port_id_seq')")), port["port_id"].get<std::int64_t>());

  // Handling this reply completes the import: the client is answered, the pending records and the
  // item go, and the VM is unlocked.
  agent_answers(rpc_id, {{"result", {{"code", 1}}}});
  EXPECT_EQ(answer_of(rpc_id),
            (json{{"result", {{"code", 1}, {"data", {{"id", vm}, {"message", "VM has been restored"}}}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));
  EXPECT_FALSE(in_area(it.dataset));
  // Takes the part after the last bar, which is create_completed.
  EXPECT_EQ(vm_row(vm).substr(vm_row(vm).rfind('|') + 1), "true");
  EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), "f");
  EXPECT_EQ(status(vm), "1@100");
  // Then the VM is registered stopped with its node's VM agent.
  auto stops = vm_agent_of(kNode)->settle();
  ASSERT_TRUE(stops) << stops.error();
  std::size_t stopped = 0;
  for (const auto& m : *stops)
    if (m.json.value("method", "") == "vms-stop" && m.json.dump().find(std::to_string(vm)) != std::string::npos) ++stopped;
  EXPECT_EQ(stopped, 1u);

  // The same item once more: the VM id exists now.
  store(it);
  // The completed import removed the item, so it had to be stored again. Only the VM now stands in
  // its way, which gives -25208.
  auto again = process({{"item", it.dataset}});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(code_of(again.result.error()), -25208);
}

TEST_F(VmImportArea, WithNewIdsTheVmTakesTheNextIdAndNewPorts) {
  Item it = item();
  // The second disk's slot is a text, and its volume lies directly under .vm_V4 without .ndmp, so
  // both spellings are covered.
  it.vm["disks"].push_back({{"size", 2048}, {"slot", "11"}});
  it.disks.push_back({{"zvol", fmt::format("z39/.vm_V4/{:09}/disk_2", it.vm["id"].get<int>())}, {"guid", next_guid()}});
  // Without MAC and address the import succeeds here because new ones are taken; with kept ids a
  // missing MAC is refused with -78.
  it.vm["network_ports"][0].erase("address");
  it.vm["network_ports"][0].erase("mac");
  it.vm.erase("description");
  it.pool_name = std::nullopt;  // the pool's own name
  store(it);
  // A scoped caller may process the item because its vDC, 11, matches the grants.
  auto called = process({{"item", it.dataset}, {"regen_IDs", true}}, {vdc_grants(11), 391});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // The new id is not known beforehand, so it is read from the pending record, and that must
  // happen before the agent answers.
  const std::int32_t vm = vm_of(called.rpc_id);
  EXPECT_GT(vm, it.vm["id"].get<int>());
  const std::string dst = fmt::format("z39/.vm_V4/{:09}", vm);
  EXPECT_EQ(command_of(called.rpc_id)["params"]["dst_fs"], dst);
  // The name still contains the source id, since only the ids change. Unlike an import with kept
  // ids, the VM has status 10 and is not locked, and its sequencer is 2 although the description
  // says 3.
  EXPECT_EQ(vm_row(vm), fmt::format("imp{}|<null>|10|false|11|2147483648|2|2|{}|10.0.0.139|false", it.vm["id"].get<int>(),
                                    *it.guid));
  EXPECT_EQ(scalar(fmt::format("SELECT gi_object FROM vm.machine WHERE id = {}", vm)), "t");
  EXPECT_EQ(dataset(*it.guid), dst + " 1 13900");
  EXPECT_EQ(dataset(it.disks[1]["guid"]), dst + "/disk_2 3 13900");
  // Joins the assignment to the port and leaves out the described port id, so a count of 1 proves
  // that a different port was made in the same network.
  EXPECT_EQ(count(fmt::format("vm.vale_port_assignment a JOIN network.vale_port p ON p.id = a.port_id "
                              "WHERE a.machine_id = {} AND p.network_id = 390 AND p.id <> {}",
                              vm, it.vm["network_ports"][0]["port_id"].get<int>())),
            "1");
  // This path starts at 15 instead of 10, shows 20 twice for its two disks, and has no step at 30.
  EXPECT_EQ(history(vm), "100@15 100@20 100@20 100@45");
  // A result with another code than 1 completes the import too, and the journal keeps the code as
  // it came.
  agent_answers(called.rpc_id, {{"result", {{"code", 7}}}});
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "7");
  EXPECT_FALSE(in_area(it.dataset));
}

// Only true takes new ids; the params also come as an array.
TEST_F(VmImportArea, OnlyATrueRegenKeepsNoIds) {
  // "absent" marks a missing member because null is itself one of the values to test. The array
  // form puts the item first and the regen value second.
  const struct Case {
    const char* name;
    json regen;  // "absent": no second member
    bool array;
  } cases[] = {{"absent", "absent", false}, {"false", false, false}, {"null", nullptr, false},
               {"an array of one", "absent", true}, {"an array with null", nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = item();
    store(it);
    json params = c.array ? json::array({it.dataset}) : json{{"item", it.dataset}};
    if (c.regen != "absent") {
      if (c.array)
        params.push_back(c.regen);
      else
        params["regen_IDs"] = c.regen;
    }
    auto called = process(params);
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // The id equals the source's, so no new one was taken. It is read before the agent's answer
    // removes the record.
    EXPECT_EQ(vm_of(called.rpc_id), it.vm["id"].get<int>());
    agent_answers(called.rpc_id, {{"result", {{"code", 1}}}});
  }
}

// Only the agent of the pool's node may answer the rename.
TEST_F(VmImportArea, AReplyFromAnotherNodesAgentChangesNothing) {
  Item it = item();
  store(it);
  const std::int32_t vm = it.vm["id"];
  auto called = process({{"item", it.dataset}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  const json reply = {{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"method", "filesystems-rename"},
                      {"result", {{"code", 1}}}};
  // The reply is correct except for its sender, n138. Delivery itself succeeds, so that it was
  // ignored can be seen only from the state checked below.
  ASSERT_TRUE(deliver(called.rpc_id, reply, {.area = &ndd::callbacks::storage::kArea, .user_id = "n138"}));
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  // The pending records must survive the wrong sender, or the right agent's reply would find
  // nothing to complete.
  EXPECT_TRUE(job(called.rpc_id) && vi(called.rpc_id));
  EXPECT_TRUE(in_area(it.dataset));
  EXPECT_EQ(status(vm), "100@50");

  // The same reply from n139 now finishes the import, which shows that the sender alone made the
  // difference.
  ASSERT_TRUE(deliver(called.rpc_id, reply, {.area = &ndd::callbacks::storage::kArea, .user_id = "n139"}));
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "1");
  EXPECT_FALSE(in_area(it.dataset));
  EXPECT_EQ(status(vm), "1@100");
}

// Every refusal leaves the item and the cluster as they were, and sends nothing.
TEST_F(VmImportArea, RefusalsWriteNothingAndSendNothing) {
  // These guids belong to a VM that exists already. Items that claim them must be refused without
  // changing that VM, so its row is saved for comparison at the end.
  const std::string others_root = next_guid();
  const std::string others_disk = next_guid();
  const std::int32_t other = make_vm(others_root, others_disk);
  const std::string taken_vm_row = vm_row(other);
  // This port occupies one MAC and one address of network 390 for the two cases that reuse them.
  const std::int32_t used_port = next_id();
  exec(fmt::format("INSERT INTO network.vale_port (id, network_id, port_mac) VALUES ({0}, 390, '02:39:ff:00:00:01');"
                   "INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ({0}, '10.39.200.1', 390)",
                   used_port));

  using Edit = void (*)(Item&);
  // The edits are plain function pointers and cannot capture the guids made above, so they write
  // the marks {root} and {disk}, which the loop replaces. The params and regen members change the
  // request instead of the item.
  const struct Case {
    const char* name;
    Edit edit;
    std::int32_t code;
    const char* message;  // "" when only the code is checked
    Caller who = {};
    json params = nullptr;  // null: {"item": the item's dataset}
    bool regen = false;
  } cases[] = {
      {"no such item", [](Item& it) { it.dataset += "-not-stored"; }, -25205, "VM item is not defined"},
      {"no description", [](Item& it) { it.vm = nullptr; }, -25205, "VM item is not defined"},
      {"a description that is no object", [](Item& it) { it.vm = json::array({1}); }, -25205, ""},
      {"disks that are no objects", [](Item& it) { it.vm["disks"] = json::array({1}); }, -25205, ""},
      {"a description nested deeper than outside text may be",
       [](Item& it) { it.vm["x"] = json::parse(std::string(1000, '[') + std::string(1000, ']')); }, -78,
       "DB error: recursion limit exceeded: nesting deeper than 128 levels"},
      {"ports that are no list", [](Item& it) { it.vm["network_ports"] = "x"; }, -25205, ""},
      {"no vDC", [](Item& it) { it.vm.erase("vdc"); }, -25205, ""},
      {"a vDC that does not exist", [](Item& it) { it.vm["vdc"] = 77; }, -25205, ""},
      {"outside the caller's vDCs", [](Item&) {}, -25205, "", {vdc_grants(12), 392}},
      {"a vDC the caller is not granted", [](Item&) {}, -25205, "", {vdc_grants(12), 391}},
      {"not finished", [](Item& it) { it.finished = false; }, -25206, "Import area item is not finished"},
      {"an id 4a", [](Item& it) { it.vm["id"] = "4a"; }, -25207, "Import area item has no VM id"},
      {"an id -5", [](Item& it) { it.vm["id"] = -5; }, -25207, ""},
      {"an id beyond 32 bits", [](Item& it) { it.vm["id"] = 4294967296; }, -25207, ""},
      {"a pool without node", [](Item& it) { it.pool = "13700"; }, -25209, "Can't retreive pool map"},
      {"no root guid", [](Item& it) { it.no_guid = true; }, -78, "DB error: root dataset guid is null"},
      {"root guid 0", [](Item& it) { it.guid = "0"; }, -78, "DB error: root dataset guid 0 is no dataset guid"},
      {"another VM's root dataset", [](Item& it) { it.guid = "{root}"; }, -78, "DB error: dataset guid {root} is in use already"},
      {"another VM's root dataset, new ids", [](Item& it) { it.guid = "{root}", it.vm.erase("network_ports"); }, -78, "", {}, nullptr, true},
      {"another VM's disk", [](Item& it) { it.disks[0]["guid"] = "{disk}"; }, -78,
       "DB error: dataset guid {disk} is in use already"},
      {"a disk without guid", [](Item& it) { it.disks[0].erase("guid"); }, -78, ""},
      {"more disks than volumes", [](Item& it) { it.disks = nullptr; }, -25224, "can't parse dataset name "},
      {"a volume of another layout", [](Item& it) { it.disks[0]["zvol"] = "pool/disk_1"; }, -25224,
       "can't parse dataset name pool/disk_1"},
      {"a used MAC", [](Item& it) { it.vm["network_ports"][0]["mac"] = "02:39:ff:00:00:01"; }, -25222,
       "port mac 02:39:ff:00:00:01 exists already"},
      {"a used address", [](Item& it) { it.vm["network_ports"][0]["address"] = "10.39.200.1"; }, -25223,
       "port address 10.39.200.1 of a network 390 exists already"},
      {"no MAC", [](Item& it) { it.vm["network_ports"][0].erase("mac"); }, -78, ""},
      {"an empty item", [](Item&) {}, -32602, "", {}, json{{"item", ""}}},
      {"three values", [](Item&) {}, -32602, "", {}, json::array({"a", true, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = item();
    const std::int32_t source = it.vm["id"];
    // The guid is set before the edit, so an edit can replace it, for example with 0, and store()
    // will not draw another.
    it.guid = next_guid();
    c.edit(it);
    // The marks are replaced after the edit and before the item is stored, so the database sees
    // real guids.
    if (it.guid == "{root}") it.guid = others_root;
    if (it.disks.is_array() && !it.disks.empty() && it.disks[0].value("guid", "") == "{disk}")
      it.disks[0]["guid"] = others_disk;
    // For this one case the item is left out of the table, so that the request names a dataset
    // nobody stored.
    if (!it.dataset.ends_with("-not-stored")) store(it);
    json params = c.params.is_null() ? json{{"item", it.dataset}} : c.params;
    if (c.regen) params["regen_IDs"] = true;
    auto called = process(params, c.who);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code) << called.result.error().to_string();
    std::string message = c.message;
    // Expected messages carry the same marks, so the real guid is put in before comparing. A case
    // without a message checks only the code.
    for (auto [key, value] : {std::pair{"{root}", others_root}, std::pair{"{disk}", others_disk}})
      if (auto at = message.find(key); at != std::string::npos) message.replace(at, std::string(key).size(), value);
    if (!message.empty()) EXPECT_EQ(message_of(called.result.error()), message);
    EXPECT_TRUE(commands(*storage_agent_of(kNode), called.rpc_id).empty());
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    // The check uses the source id, under which the VM would have been made had the ids been kept.
    EXPECT_TRUE(nothing_of(source, it));
    // With new ids the VM would have a number the test does not know, but its name would still
    // hold the source id, so the name is searched as well.
    EXPECT_EQ(count(fmt::format("vm.machine WHERE name = 'imp{}'", source)), "0");
    if (!it.dataset.ends_with("-not-stored") && c.code != -32602) EXPECT_TRUE(in_area(it.dataset));
  }
  // The other VM's rows are as they were.
  EXPECT_EQ(vm_row(other), taken_vm_row);
  EXPECT_EQ(dataset(others_root), fmt::format("z39/.vm_V4/{:09} 1 13900", other));
  EXPECT_EQ(dataset(others_disk), fmt::format("z39/.vm_V4/{:09}/disk_1 3 13900", other));
  EXPECT_EQ(scalar(fmt::format("SELECT machine_id FROM vm.disk_assignment WHERE disk_guid = {}", others_disk)),
            std::to_string(other));
}

// The backup snapshot is registered when it can be; the VM is made whatever happens to it.
TEST_F(VmImportArea, TheBackupSnapshotIsRegisteredOnlyWhenItIsOne) {
  // Nine digits in the time field are not taken as a creation time, so the snapshot is registered
  // with the current time. A missing guid or guid 0 prevents the registration but not the import.
  const struct Case {
    const char* name;
    std::optional<std::string> snapshot;
    std::optional<std::string> guid;  // "new": a fresh one
    const char* line;                 // the line it logs, "" for none
    bool registered;
    bool current_time = false;
  } cases[] = {
      {"a creation time", "z@ndmp.1.level.d.1700000000.3", "new", "Snapshot has been registered", true},
      {"nine digits", "z@ndmp.1.level.d.170000000.3", "new", "Using current snap time instead of create-time", true,
       true},
      {"no guid", "z@ndmp.1.level.d.1700000000.3", std::nullopt, "Undefined result of NDMP backup snapshot registration",
       false},
      {"guid 0", "z@ndmp.1.level.d.1700000000.3", "0",
       "Got error upon NDMP backup snapshot registration: snapshot guid 0 is no dataset guid", false},
      {"no snapshot", std::nullopt, "new", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = item();
    it.snapshot = c.snapshot;
    // An empty optional compares unequal to "new", so it passes through and the column becomes
    // NULL.
    it.snapshot_guid = c.guid == "new" ? std::optional<std::string>(next_guid()) : c.guid;
    store(it);
    const std::int32_t vm = it.vm["id"];
    ScopedCapture capture(Level::Info);
    auto called = process({{"item", it.dataset}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // *c.line is the first character, so an empty text skips the check.
    if (*c.line) EXPECT_EQ(capture.with_message(c.line).size(), 1u);
    EXPECT_EQ(count(fmt::format("vm.snapshot_assignment WHERE machine_id = {}", vm)), c.registered ? "1" : "0");
    if (c.registered && !c.current_time)
      EXPECT_EQ(scalar(fmt::format("SELECT extract(epoch FROM crtime)::bigint FROM vm.snapshot_assignment "
                                   "WHERE machine_id = {}",
                                   vm)),
                "1700000000");
    // Read as seconds, 170000000 would be a day in 1975, so a time within the last hour shows that
    // the digits were not used.
    if (c.current_time)
      EXPECT_EQ(scalar(fmt::format("SELECT crtime > now() - interval '1 hour' FROM vm.snapshot_assignment "
                                   "WHERE machine_id = {}",
                                   vm)),
                "t");
    agent_answers(called.rpc_id, {{"result", {{"code", 1}}}});
  }
}

// A storage command that cannot go out (node 138 has no agent): the committed VM is taken out
// again and the item can be processed later.
TEST_F(VmImportArea, ACommandThatCannotBeSentTakesTheVmOutAgain) {
  // Moving the item to pool 13800 sends its rename to node 138. The pool has a serving node, so
  // the request passes the pool check and fails only when the command is sent.
  Item it = item();
  it.pool = "13800";
  it.pool_name = "z38";
  it.snapshot = "z@ndmp.1.level.d.1700000000.3";
  it.snapshot_guid = next_guid();
  store(it);
  const std::int32_t vm = it.vm["id"];
  auto called = process({{"item", it.dataset}});
  ASSERT_FALSE(called.result);
  EXPECT_EQ(called.result.error().kind_name(), "AmqpError") << called.result.error().to_string();
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(vi(called.rpc_id));
  // By then the VM is already committed, so its rows have to be deleted again, with its datasets,
  // port, status and snapshot; a rollback could no longer remove them.
  EXPECT_TRUE(nothing_of(vm, it));
  EXPECT_EQ(count(fmt::format("storage.dataset WHERE guid = {}", *it.snapshot_guid)), "0");
  EXPECT_EQ(count(fmt::format("vm.status_map WHERE vm_id = {}", vm)), "0");
  EXPECT_EQ(count(fmt::format("network.vale_port WHERE id = {}", it.vm["network_ports"][0]["port_id"].get<int>())),
            "0");
  EXPECT_TRUE(in_area(it.dataset));
}

// A request abandoned after its commit (its deadline passed, or it was cancelled) before the
// rename went out: the service's task group takes the VM back, and the item can be processed anew.
TEST_F(VmImportArea, ARequestAbandonedAfterItsCommitTakesTheVmBack) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  Item it = item();
  it.snapshot = "z@ndmp.1.level.d.1700000000.3";
  it.snapshot_guid = next_guid();
  store(it);
  const std::int32_t vm = it.vm["id"];
  // The backup snapshot's registration, after the commit, waits at its first read of this table.
  auto held = std::make_unique<nivaro_test::HeldTable>(db_url(), "vm.snapshot_assignment");
  bool committed = false;
  bool cancelled = false;
  const std::string rpc_id = run_request(
      "vm-import-area-process", json{{"item", it.dataset}}, {},
      [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest& request) -> asio::awaitable<void> {
        // The lambda is kept in a named variable because a coroutine lambda uses its captures
        // through the lambda object, which must live until the coroutine ends.
        auto after_commit = [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          // Looks up to 2000 times with 5 ms between, about ten seconds, so a request that never
          // commits ends the test instead of hanging it.
          for (int i = 0; i < 2000 && !committed; ++i) {
            // The row is read from outside the request's transaction, so it becomes visible only
            // once that transaction has committed.
            committed = count(fmt::format("vm.machine WHERE id = {}", vm)) == "1";
            timer.expires_after(std::chrono::milliseconds(5));
            if (!committed) co_await timer.async_wait(asio::use_awaitable);
          }
        };
        // With || the branch that finishes first cancels the other. Index 1 means that the watcher
        // ended first, so the request was cancelled while it waited for the held table.
        auto out = co_await (
            ndd::frame::run_settled(
                ctx, run_decoded<vmm::VmImportAreaProcessParams>(&vmm::vm_import_area_process, ctx, request)) ||
            after_commit());
        cancelled = out.index() == 1;
        // The table is released only after the cancellation. Earlier, the request could go on and
        // send its rename; held any longer, it would block work on the snapshot rows.
        held->release();
      });
  ASSERT_TRUE(committed);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(commands(*storage_agent_of(kNode), rpc_id).empty());
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));
  EXPECT_TRUE(nothing_of(vm, it));
  EXPECT_EQ(count(fmt::format("vm.status_map WHERE vm_id = {}", vm)), "0");
  EXPECT_EQ(count(fmt::format("storage.dataset WHERE guid = {}", *it.snapshot_guid)), "0");
  EXPECT_TRUE(in_area(it.dataset));
  // Processed again, the item becomes the VM.
  auto again = process({{"item", it.dataset}});
  // Succeeding with the same ids, MAC, address and guids proves that nothing of the first attempt
  // is left to collide with.
  ASSERT_TRUE(again.result) << again.result.error().to_string();
  agent_answers(again.rpc_id, {{"result", {{"code", 1}}}});
  EXPECT_EQ(status(vm), "1@100");
}

// The agent refuses the rename: the VM stays locked with its item, and the client gets the error.
TEST_F(VmImportArea, ARefusedRenameAnswersTheErrorAndKeepsTheItem) {
  // An error of null carries neither code nor message, and the client then gets -1 and "unknown
  // error".
  const struct Case {
    const char* name;
    json reply;
    json error;
    const char* process_result;
  } cases[] = {
      {"code and message", {{"error", {{"code", -50}, {"message", "rename failed"}}}},
       {{"code", -50}, {"message", "rename failed"}}, "-50"},
      {"neither", {{"error", nullptr}}, {{"code", -1}, {"message", "unknown error"}}, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = item();
    store(it);
    const std::int32_t vm = it.vm["id"];
    auto called = process({{"item", it.dataset}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // The capture starts after the request was accepted, so it counts only what handling the reply
    // logs.
    ScopedCapture capture(Level::Error);
    agent_answers(called.rpc_id, c.reply);
    EXPECT_EQ(answer_of(called.rpc_id), (json{{"error", c.error}}));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), c.process_result);
    EXPECT_EQ(capture
                  .with_message(fmt::format("STOR_REPLY_IMPORT_AREA: error code={} msg={}", c.error["code"].get<int>(),
                                            c.error["message"].get<std::string>()))
                  .size(),
              1u);
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(vi(called.rpc_id));
    // Selected alone, the boolean reads "t". The rows from the import stay in place here, unlike
    // when the command could not be sent.
    EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), "t");
    EXPECT_EQ(status(vm), "100@50");
    EXPECT_TRUE(in_area(it.dataset));
  }
}

// An agent that never answers: the request's time-out finishes it, and a late reply changes
// nothing and answers nobody a second time.
TEST_F(VmImportArea, TheTimeOutFinishesTheRequestAndALateReplyChangesNothing) {
  // The finalizer takes the pool through a function, and here both are the suite's own, so its
  // effects show in the same stores that the checks read.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
      .stores = stores(),
  };
  Item it = item();
  store(it);
  const std::int32_t vm = it.vm["id"];
  auto called = process({{"item", it.dataset}});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // The row describing the unanswered request is built by hand with the request's real id, so the
  // test need not wait for a time-out to pass.
  ndd::db::entities::api_request::UnrepliedRequest row{.id = *ndd::core::Uuid::parse(called.rpc_id),
                                                       .method = "vm-import-area-process",
                                                       .params = std::nullopt,
                                                       .sync_req = false,
                                                       .ts = {}};
  nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                            ndd::background::FinalizeReason::AgentTimeout));
  // The time-out is journalled as -9706, and the pending records are removed with it.
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(vi(called.rpc_id));

  // The reply is a success, but its pending records are gone, so it must neither complete the
  // import nor overwrite the journalled -9706.
  agent_answers(called.rpc_id, {{"result", {{"code", 1}}}});
  EXPECT_TRUE(no_client_reply(called.rpc_id));
  EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
  // The item remains and the VM stays at progress 50, as it does after a refused rename.
  EXPECT_TRUE(in_area(it.dataset));
  EXPECT_EQ(status(vm), "100@50");
}

}  // namespace
}  // namespace vm_import_area_test
