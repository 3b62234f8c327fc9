// The VM agent's read-out of a VM's configuration ("vm-check-configuration"): what the database
// says the VM should be, how a read-out is classified, flattened and compared, and the flow on the
// reply area stand: the client's one answer, the journal outcome, the records gone, the cached
// outcome and the unsupported node, the outcome log lines and the security events written to the
// stand's database.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "callbacks/vm/handlers/config_check.hpp"
#include "callbacks/vm/area.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "nivaro_observability/testing.hpp"
#include "router/security_log_fixture.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"

namespace config_check_test {
namespace {

using namespace ndd::callbacks::vm::handlers;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using nlohmann::json;
namespace vmdb = ndd::db::entities::vm;

// ---- The pieces ---------------------------------------------------------------------------------

TEST(ClassifyConfigReply, ErrorsByCodeAndMessageThenTheFirstObject) {
  // The same object is placed under item and under data, so the cases show which of the places is
  // looked at first.
  const json items = {{"a", 1}};
  // An error is judged by its code first. A missing code, a fraction and a number beyond 64 bits
  // all count as 0, and then the message decides: "stopped" or "not running" in lower case means
  // the VM is down, anything else that the agent lacks the feature. Any other code, positive or
  // negative, makes the reply malformed. Without an error, the first object among result.item,
  // result.data and result itself is taken.
  const struct {
    const char* name;
    json reply;
    const char* kind;  // items, not_running, unsupported, malformed
    std::string reason;
    json object;
  } cases[] = {
      {"code 0 and stopped", {{"error", {{"code", 0}, {"message", "VM is stopped"}}}}, "not_running", "", {}},
      {"no code, not running", {{"error", {{"message", "domain not running"}}}}, "not_running", "", {}},
      {"case matters", {{"error", {{"message", "VM Stopped"}}}}, "unsupported", "", {}},
      {"no code, another message", {{"error", {{"message", "unknown method"}}}}, "unsupported", "", {}},
      {"error that is no object", {{"error", "x"}}, "unsupported", "", {}},
      {"a fraction counts as 0", {{"error", {{"code", -1.5}, {"message", "stopped"}}}}, "not_running", "", {}},
      {"beyond 64 bits counts as 0", {{"error", {{"code", 18446744073709551615ULL}}}}, "unsupported", "", {}},
      {"a code", {{"error", {{"code", -32601}, {"message", "Method not found"}}}}, "malformed",
       "agent error code=-32601 message='Method not found'", {}},
      {"a positive code without message", {{"error", {{"code", 7}}}}, "malformed", "agent error code=7 message=''", {}},
      {"result.item", {{"result", {{"item", items}, {"data", {{"b", 2}}}}}}, "items", "", items},
      {"result.data when item is none", {{"result", {{"item", 5}, {"data", items}}}}, "items", "", items},
      {"result itself", {{"result", {{"code", 1}}}}, "items", "", {{"code", 1}}},
      {"result not an object", {{"result", 5}}, "malformed", "missing result.item", {}},
      {"nothing", json::object(), "malformed", "missing result.item", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigReadout r = classify_config_reply(c.reply);
    // The last branch stands for MalformedReply, the one alternative left once the other three are
    // ruled out.
    const std::string kind = std::holds_alternative<ConfigItems>(r)           ? "items"
                             : std::holds_alternative<VmNotRunning>(r)        ? "not_running"
                             : std::holds_alternative<FeatureNotSupported>(r) ? "unsupported"
                                                                              : "malformed";
    EXPECT_EQ(kind, c.kind);
    // The reason and the object are compared only when the readout holds that alternative; a wrong
    // alternative is already caught by the comparison of kind.
    if (const auto* m = std::get_if<MalformedReply>(&r)) EXPECT_EQ(m->reason, c.reason);
    if (const auto* i = std::get_if<ConfigItems>(&r)) EXPECT_EQ(i->object, c.object);
  }
}

TEST(FlattenConfigItems, NestedValuesUnderDottedKeys) {
  // Parsed from text so that it can hold both a nested a.b and a member literally named "a.b",
  // which flatten to the same key.
  const json object = json::parse(R"({
    "a": {"b": 2}, "a.b": 1, "arr": [true, null, {"x": "y"}], "empty_a": [], "empty_o": {}, "n": 1.5, "i": -3,
    "s": "text"
  })");
  // Every leaf becomes one entry of text: strings lose their quotes, array elements are keyed by
  // their index, and null is spelled out. Empty arrays and objects have no leaves, so they stand
  // for themselves as "[]" and "{}" and do not vanish from the comparison.
  EXPECT_EQ(flatten_config_items(object),
            (ConfigMap{{"a.b", "1"}, {"arr.0", "true"}, {"arr.1", "null"}, {"arr.2.x", "y"}, {"empty_a", "[]"},
                       {"empty_o", "{}"}, {"i", "-3"}, {"n", "1.5"}, {"s", "text"}}))
      << "a sorts before a.b, so the member named a.b is put last and wins";
}

TEST(CompareConfigMaps, IgnoredKeysNeverCountAndDiffLinesNameBothSides) {
  // One sample for each shape that is left out of the comparison: keys under gc., the uefi.vars
  // keys, the console address, and secrets recognised by their last part.
  for (const char* key : {"gc.x", "uefi.vars", "uefi.varsfile", "pci.0.29.0.tcp", "lpc.password", "a.secret", "b.key"})
    EXPECT_TRUE(is_ignored_config_key(key)) << key;
  // Near misses that must still count. The dots are part of the match: "gcx" is not under gc.,
  // "x.gc.y" does not begin with it, and a bare "password" or "key" has nothing in front of the
  // dot.
  for (const char* key : {"gcx", "x.gc.y", "pci.0.29.0.w", "key", "keys.a", "password"})
    EXPECT_FALSE(is_ignored_config_key(key)) << key;

  // Three keys count here: changed, only_expected and only_actual. The console address stands on
  // one side only and x.password differs, yet neither adds to the number.
  const ConfigMap expected = {{"same", "1"}, {"changed", "old"}, {"only_expected", "e"}, {"pci.0.29.0.tcp", "h:1"},
                              {"x.password", "p"}};
  const ConfigMap actual = {{"same", "1"}, {"changed", "say \"hi\"\\"}, {"only_actual", "a"}, {"gc.foo", "1"},
                            {"x.password", "q"}};
  // The actual map comes first. Swapping the two would leave the status and the count as they are
  // but turn the sides round in the diff lines.
  const auto compared = compare_config_maps(actual, expected);
  EXPECT_EQ(compared.status, "mismatch");
  EXPECT_EQ(compared.mismatch_count, 3u);
  // One line per differing key, in key order, with None for the side that lacks it. Quotes and
  // backslashes in a value are escaped, so a value cannot be mistaken for the end of its own
  // quoting.
  EXPECT_EQ(config_diff_lines(actual, expected),
            (std::vector<std::string>{R"(changed: actual=Some("say \"hi\"\\") expected=Some("old"))",
                                      R"(only_actual: actual=Some("a") expected=None)",
                                      R"(only_expected: actual=None expected=Some("e"))"}));
  // An ignored key that only the VM has does not spoil the match.
  const auto same = compare_config_maps({{"k", "v"}, {"gc.a", "1"}}, {{"k", "v"}});
  EXPECT_EQ(same.status, "match");
  EXPECT_EQ(same.mismatch_count, 0u);
}

TEST(BuildExpectedVmConfig, PortsDisksAndDevicesFromTheView) {
  // Filled by hand, without a database, so the test fixes how the view's columns turn into keys. A
  // slot number becomes the middle of a PCI key: balloon slot 7 gives pci.0.7.0.
  vmdb::VmGetV4InternalRow vm;
  vm.vm_id = 42;
  vm.cpu_count = 4;
  vm.memory_count = 4294967296;
  vm.nvme = true;
  vm.remotely_started = 1;
  vm.guest_json = "{}";
  vm.vnc_host = "10.0.0.9";
  vm.ncp_port = 5901;
  vm.balloon_slot = 7;
  std::vector<vmdb::VmV4InternalPortRow> ports(3);
  ports[0].port_id = 11;
  ports[0].slot = 5;
  ports[0].mtu = 1500;  // the default: no entry
  ports[1].port_id = 12;
  ports[1].slot = 6;
  ports[1].ip_guard = true;
  ports[1].mtu = 9000;
  ports[1].port_mac = "02:00:00:00:00:0c";
  ports[1].vale_switch_name = "vale_2_40";
  ports[2].port_id = 13;  // no slot: nothing
  // Both disks belong to a VM that was started remotely, but only the first has an nvmf_inet. It
  // is expected over NVMe/TCP, the second as a local volume under /dev/zvol.
  std::vector<vmdb::VmV4InternalDiskRow> disks(2);
  disks[0].name = "z01/.vm_V4/000000042/disk_000000001";
  disks[0].slot = 10;
  disks[0].nvmf_inet = "10.9.0.1";
  disks[1].name = "z01/local";
  disks[1].slot = 11;
  disks[1].sector_logical = 4096;

  const ConfigMap e = build_expected_vm_config(vm, ports, disks);
  // Port 11 in slot 5 shows the naming: hook vmlink11, peer hook link11 and socket vm42_11, the
  // last made of the VM id and the port id. The subsystem name of the first disk takes the last
  // two parts of its dataset name, joined by a dot.
  const ConfigMap want = {
      {"name", "42"}, {"cores", "4"}, {"memory.size", "4294967296"},
      {"lpc.com1.path", "/dev/nmdm42A"}, {"lpc.com2.path", "/dev/nmdm42ciA"}, {"lpc.fwcfg", "bhyve"},
      {"pci.0.7.0.device", "virtio-balloon"}, {"pci.0.29.0.tcp", "10.0.0.9:5901"},
      {"pci.0.5.0.device", "virtio-net"}, {"pci.0.5.0.backend", "netgraph"}, {"pci.0.5.0.hook", "vmlink11"},
      {"pci.0.5.0.peerhook", "link11"}, {"pci.0.5.0.socket", "vm42_11"},
      {"pci.0.6.0.device", "virtio-net"}, {"pci.0.6.0.mac", "02:00:00:00:00:0c"}, {"pci.0.6.0.mtu", "9000"},
      {"pci.0.6.0.backend", "netgraph"}, {"pci.0.6.0.hook", "vmlink12"}, {"pci.0.6.0.peerhook", "link12"},
      {"pci.0.6.0.socket", "vm42_12"}, {"pci.0.6.0.path", "vale_2_40:"},
      {"pci.0.10.0.device", "nvme"}, {"pci.0.10.0.nvmf", "true"}, {"pci.0.10.0.trtype", "tcp"},
      {"pci.0.10.0.adrfam", "IPv4"}, {"pci.0.10.0.traddr", "10.9.0.1"}, {"pci.0.10.0.trsvcid", "4420"},
      {"pci.0.10.0.subnqn", "nqn.2023-08.local.dispatcher:000000042.disk_000000001"},
      {"pci.0.10.0.dpdk_core_mask", "0x1"}, {"pci.0.10.0.backend", "nvmf"},
      {"pci.0.11.0.device", "nvme"}, {"pci.0.11.0.path", "/dev/zvol/z01/local"}, {"pci.0.11.0.sectsz", "4096"},
      {"pci.0.11.0.backend", "block"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(e.contains(key) ? e.at(key) : "<none>", value) << key;
  for (const char* absent : {"lpc.bootrom", "pci.0.5.0.mtu", "pci.0.5.0.ip", "pci.0.5.0.mac",
                             "pci.0.5.0.ip_filter_disable", "pci.0.6.0.ip_filter_disable", "pci.0.11.0.sectorsize"})
    EXPECT_FALSE(e.contains(absent)) << absent;
  // Catches entries nobody asked for, which the loops above cannot see: 34 listed here and 32
  // fixed ones make 66.
  EXPECT_EQ(e.size(), want.size() + 32) << "and the 32 fixed entries";

  // Without a remote start the same disk is a local volume; a VM without NVMe names both sizes.
  vm.remotely_started = 0;
  // Takes the disks off NVMe as well, so they turn into virtio-blk devices with a sectorsize entry
  // in place of sectsz.
  vm.nvme = false;
  const ConfigMap local = build_expected_vm_config(vm, {}, disks);
  EXPECT_EQ(local.at("pci.0.10.0.device"), "virtio-blk");
  EXPECT_EQ(local.at("pci.0.10.0.path"), "/dev/zvol/z01/.vm_V4/000000042/disk_000000001");
  // Logical size, then physical. The first disk sets no logical size and is expected with 512; the
  // second sets 4096 and so reads 4096/4096.
  EXPECT_EQ(local.at("pci.0.10.0.sectorsize"), "512/4096");
  EXPECT_EQ(local.at("pci.0.11.0.sectorsize"), "4096/4096");
  EXPECT_FALSE(local.contains("pci.0.10.0.nvmf"));
}

// ---- The flow on the stand ----------------------------------------------------------------------

constexpr std::int32_t kNode = 86;
// Stored in the database as the firmware of the OS profile and read out by the agent as
// lpc.bootrom, so both sides of the comparison come from this constant.
constexpr const char* kUefi = "/usr/local/share/uefi-firmware/BHYVE_UEFI_CHK.fd";
// Counted up before use, so the first VM is 901.
std::atomic<std::int32_t> last_vm{900};

// Sets up one node with a pool, an OS profile, a vDC and a network, shared by every test of the
// suite. A test makes its own VM, stores a pending check for it, delivers a reply and then reads
// the answer, the stores and the security events.
class CheckConfigReplies : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    // The callback runs once the stand is up and reports success with an empty string.
    stand_up({.name = "chkcfg", .handler = &ndd::callbacks::vm::handle_vi_reply}, [] {
      // The security events go to the stand's own database.
      services().security_postgres = services().postgres;
      // These rows are what make_vm refers to. Some of their values reappear in read_out and must
      // change together with it: the firmware path, the MTU of 9000, and the network of type 2
      // with id 40, seen there as vale_2_40.
      exec(fmt::format(R"(
        INSERT INTO vm.uefi (id, filepath) VALUES (86, '{}');
        INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES (86, 'n86', '10.86.0.1', 1, 1);
        INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
            VALUES (8600, 'z86', 86, '10.0.0.86', 1, 1, '10.9.0.86');
        INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                   def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state, is_cluster_shared)
            VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b87', 'freebsd-chk', 1, 2, 86, 2, 30, 5, 'active', true);
        INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
            VALUES (8, 'eight', 100, 1000, 100);
        INSERT INTO network.network_instance (id, network_type_id, backend, mtu, net_cidr, default_gw,
                                              ext_managed_ippool)
            VALUES (40, 2, 1, 9000, '10.40.0.0/24', '10.40.0.1', false);
      )",
                       kUefi));
      return std::string();
    });
  }

  // A running VM of vDC 8 on pool z86 with one port (slot 5) and one disk (slot 10).
  static std::int32_t make_vm() {
    const std::int32_t id = ++last_vm;
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES
          ({1}, 'z86/.vm/{0:09}', 8600, 1, 0), ({2}, 'z86/.vm_V4/{0:09}/disk_000000001', 8600, 3, 1073741824);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, balloon_slot)
          VALUES ({0}, 8, 'vm{0}', 3, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b87', 4, 2147483648, 2, 8600, {1}, 0,
                  false, 3);
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, 3, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {3});
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {2}, 10);
      INSERT INTO network.vale_port (id, network_id, port_mac, ip_guard) VALUES ({0}, 40, '02:00:00:00:{4:02x}:{5:02x}', false);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({0}, {0}, 5);
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ({0}, '10.40.0.{6}', 40);
    )",
                     id, 8600000 + id, 8700000 + id, 20000 + id, id / 256, id % 256, id % 250 + 2));
    return id;
  }

  // What the VM's agent reads out when the VM is as the database says, partly nested as agents
  // write it, with the "uuid" and an ignored key beside.
  static json read_out(std::int32_t vm) {
    // make_vm gives the port the id of its VM, so VM 901 has the hook vmlink901 and the socket
    // vm901_901.
    const std::string port = fmt::format("{}", vm);
    // Numbers and booleans are mixed in with strings on purpose: the expected side is text
    // throughout, so cores as the number 2 has to flatten to the same "2". The uuid has no
    // counterpart in the expected configuration and still must not count as a difference.
    json item = {
        {"bios", {{"vendor", "SmartDC Nivaro bhyve"}, {"version", "14.0"}, {"release_date", "10/17/2021"}}},
        {"board.manufacturer", "FreeBSD"}, {"board.product_name", "BHYVE"}, {"board.version", "1.0"},
        {"board.serial_number", "None"}, {"board.asset_tag", "None"}, {"board.location", "None"},
        {"chassis.manufacturer", "FreeBSD"}, {"chassis.version", "1.0"}, {"chassis.serial_number", "None"},
        {"chassis.asset_tag", "None"}, {"chassis.sku", "None"},
        {"system.family_name", "Virtual Machine"}, {"system.manufacturer", "Nivaro"},
        {"system.product_name", "SmartDC Nivaro bhyve"}, {"system.version", "14.0"},
        {"system.serial_number", "None"}, {"system.sku", "None"},
        {"acpi_tables", "true"}, {"acpi_tables_in_memory", "true"}, {"x86", {{"strictmsr", true}, {"vmexit_on_hlt", "true"}}},
        {"pci.0.0.0.device", "hostbridge"}, {"pci.0.28.0.device", "virtio-rnd"}, {"pci.0.30.0.device", "xhci"},
        {"pci.0.30.0.slot.1.device", "tablet"}, {"pci.0.31.0.device", "lpc"},
        {"name", std::to_string(vm)}, {"cores", 2}, {"memory.size", "2147483648"},
        {"lpc", {{"bootrom", kUefi}, {"fwcfg", "bhyve"},
                 {"com1", {{"path", fmt::format("/dev/nmdm{}A", vm)}}},
                 {"com2", {{"path", fmt::format("/dev/nmdm{}ciA", vm)}}}}},
        {"pci.0.3.0.device", "virtio-balloon"},
        {"pci.0.29.0.device", "fbuf"}, {"pci.0.29.0.w", "800"}, {"pci.0.29.0.h", "600"},
        {"pci.0.5.0.device", "virtio-net"}, {"pci.0.5.0.mac", fmt::format("02:00:00:00:{:02x}:{:02x}", vm / 256, vm % 256)},
        {"pci.0.5.0.ip", fmt::format("10.40.0.{}", vm % 250 + 2)}, {"pci.0.5.0.ip_filter_disable", "1"},
        {"pci.0.5.0.mtu", "9000"}, {"pci.0.5.0.backend", "netgraph"}, {"pci.0.5.0.hook", "vmlink" + port},
        {"pci.0.5.0.peerhook", "link" + port}, {"pci.0.5.0.socket", fmt::format("vm{}_{}", vm, port)},
        {"pci.0.5.0.path", "vale_2_40:"},
        {"pci.0.10.0.device", "virtio-blk"}, {"pci.0.10.0.path", fmt::format("/dev/zvol/z86/.vm_V4/{:09}/disk_000000001", vm)},
        {"pci.0.10.0.sectorsize", "512/4096"}, {"pci.0.10.0.backend", "block"},
        {"uuid", "3f1d8c52-0000-4000-8000-000000000001"}, {"gc", {{"interval", 60}}},
    };
    return item;
  }
  // The keys of read_out once flattened, "uuid" left out.
  static std::size_t read_out_keys(std::int32_t vm) { return flatten_config_items(read_out(vm)).size() - 1; }

  // A pending check of `vm` sent to node `node` (none: the record names none).
  static std::string pending(std::optional<std::int32_t> vm, std::optional<json> node = kNode) {
    // Journal row, job and VM agent record share one rpc_id, the key under which the reply finds
    // them.
    const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
    journal_row(rpc_id, "vm-check-configuration");
    store_job(ndd::stores::JobRecord{.rpc_id = rpc_id,
                                     .method = "vm-check-configuration",
                                     .reply_to = client().queue(),
                                     .sync = true,
                                     .required = 1,
                                     .uid = 702});
    // The uid 702 stored with the job above is the user the security events are expected to name;
    // this record supplies the VM and the node.
    ndd::stores::ViRecord record{.rpc_id = rpc_id, .method = "vm-check-configuration", .vm_id = vm, .jobs_required = 1};
    // The node is kept as JSON and not as a number, so a test can store it as text. Without a node
    // the params are an empty object with no node_id member.
    record.params = node ? json{{"node_id", *node}} : json::object();
    store_vi(record);
    return rpc_id;
  }

  // The security events about `vm` (object_id), oldest first.
  static json events(const std::string& object_id) {
    // json_agg over no rows gives NULL, which could not be parsed; coalesce turns it into an empty
    // array. Sorting by id makes the order of the events part of what is compared.
    const std::string got = scalar(
        "SELECT coalesce(json_agg(json_build_object('type', event_type, 'result', result, 'user', user_id, "
        "'name', object_name, 'request', request_id::text, 'details', details) ORDER BY id), '[]') "
        "FROM security.security_event_log WHERE object_type = 'vm' AND object_id = '" + object_id + "'");
    return json::parse(got);
  }
};

TEST_F(CheckConfigReplies, AReadOutIsComparedAnsweredAuditedAndCached) {
  // One reply and everything it should leave behind. The reply is a function because the read-out
  // contains the VM's id, which is known only once the loop has made the VM.
  struct Case {
    const char* name;
    std::function<json(std::int32_t)> reply;  // of the VM
    const char* status;
    std::uint32_t mismatches;
    std::vector<std::string> diffs;
    // A net number: the second case adds lpc.password and the console address and drops the MTU,
    // which makes 1. Ignored keys are counted here although they do not count as mismatches.
    std::size_t extra_keys;  // read out beyond read_out's
  };
  const Case cases[] = {
      {"as the database says", [](std::int32_t vm) { return json{{"result", {{"item", read_out(vm)}}}}; }, "match",
       0, {}, 0},
      {"two keys differ, ignored keys aside; under result.data",
       [](std::int32_t vm) {
         // Four changes, of which two are differences: the memory size has another value and the
         // MTU is missing. The password and the console address are ignored keys. The object is
         // put under data, so that place is covered by the whole flow as well.
         json item = read_out(vm);
         item["memory.size"] = "1073741824";
         item.erase("pci.0.5.0.mtu");
         item["lpc"]["password"] = "changed";
         item["pci.0.29.0.tcp"] = "0.0.0.0:1";
         return json{{"result", {{"data", item}}}};
       },
       "mismatch", 2,
       {R"(memory.size: actual=Some("1073741824") expected=Some("2147483648"))",
        R"(pci.0.5.0.mtu: actual=None expected=Some("9000"))"},
       1},  // lpc.password and the tcp address in, the MTU out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::string rpc_id = pending(vm);
    // The security log has to be open while the reply is handled and stopped before events()
    // queries the table further down; keep that order.
    router_test::ScopedSecurityLog log(services());
    // Info is low enough to catch both the outcome line and the diff line, which is a warning.
    ScopedCapture capture(Level::Info);
    ASSERT_TRUE(deliver(rpc_id, c.reply(vm)));
    log.stop();

    auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    json answer = replies[0];
    // The time of the read-out differs from run to run, so its type is checked and the whole meta
    // object is removed before the exact comparison.
    ASSERT_TRUE(answer.at("result").at("data").at("meta").at("fetched_at").is_number_integer());
    answer["result"]["data"].erase("meta");
    EXPECT_EQ(answer, (json{{"id", rpc_id},
                            {"jsonrpc", "2.0"},
                            {"result", {{"code", 1}, {"data", {{"mismatch_count", c.mismatches}, {"status", c.status}}}}}}));
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));

    // Stored under the VM id. The log lines and events below are compared with this entry, which
    // ties all of them to the same outcome.
    const auto cached = stores().check_results().check_result_cache_get(vm);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, c.status);
    EXPECT_EQ(cached->mismatch_count, c.mismatches);
    // read_out_keys leaves the uuid out but keeps gc.interval, so the cached count covers ignored
    // keys that were read out.
    EXPECT_EQ(cached->key_count, read_out_keys(vm) + c.extra_keys);
    // The hash depends on the VM's own values, so only its length is fixed here; below, the log
    // line and the events must carry this same hash.
    EXPECT_EQ(cached->actual_hash.size(), 64u);

    auto outcome = capture.with_message("vm-check-configuration outcome");
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].target, kConfigCheckLogTarget);
    EXPECT_EQ(value_as<std::string>(outcome[0].field("result")), "success");
    EXPECT_EQ(value_as<std::string>(outcome[0].field("stage")), "callback");
    EXPECT_EQ(value_as<std::string>(outcome[0].field("actual_hash")), cached->actual_hash);
    EXPECT_EQ(value_as<std::uint64_t>(outcome[0].field("key_count")), cached->key_count);
    auto diff = capture.with_message("vm-check-configuration diff detail");
    // A match writes no diff line at all, rather than one with an empty list.
    if (c.diffs.empty()) {
      EXPECT_TRUE(diff.empty());
    } else {
      ASSERT_EQ(diff.size(), 1u);
      EXPECT_EQ(diff[0].level, Level::Warn);
      // The differences are logged as the text of a JSON array, hence the dump of the expected
      // lines.
      EXPECT_EQ(value_as<std::string>(diff[0].field("diffs")), json(c.diffs).dump());
    }

    // Written for a match and for a mismatch alike, with the result "success": it records that the
    // configuration was read, and the note holds how the comparison went.
    json read = {{"type", "integrity.vm_config_read"},
                 {"result", "success"},
                 {"user", 702},
                 {"name", fmt::format("vm{}", vm)},
                 {"request", rpc_id},
                 {"details",
                  {{"vm_id", vm},
                   {"from_cache", false},
                   {"cached_capability", false},
                   {"caller_role", json::array()},
                   {"hypervisor_address", nullptr},
                   {"key_count", cached->key_count},
                   {"mismatch_count", c.mismatches},
                   {"actual_hash", cached->actual_hash},
                   {"note", c.status}}}};
    json want = json::array({read});
    // A mismatch adds a second event, after the read event and with the result "failure". It names
    // the node, which the read event does not.
    if (c.mismatches)
      want.push_back({{"type", "integrity.vm_config_violation"},
                      {"result", "failure"},
                      {"user", 702},
                      {"name", fmt::format("vm{}", vm)},
                      {"request", rpc_id},
                      {"details",
                       {{"vm_id", vm},
                        {"mismatch_count", c.mismatches},
                        {"actual_hash", cached->actual_hash},
                        {"from_cache", false},
                        {"node_id", kNode},
                        {"caller_role", json::array()},
                        {"hypervisor_address", nullptr}}}});
    EXPECT_EQ(events(std::to_string(vm)), want);
  }
}

TEST_F(CheckConfigReplies, WhatIsNoComparisonIsAnsweredWithItsErrorAndAudited) {
  // The keys run from k0000 to k2000, which makes 2001. Taking out k0000 leaves exactly 2000, the
  // largest read-out that is still compared.
  json too_many = json::object();
  for (int i = 0; i < 2001; ++i) too_many[fmt::format("k{:04}", i)] = "v";
  json just_enough = too_many;
  just_enough.erase("k0000");
  // One reply that cannot be compared, with the error, the security event and the log line it
  // should cause. The text {vm} in setup and message is replaced in the loop, when the VM's id is
  // known.
  struct Case {
    const char* name;
    json reply;
    // The second case stores the node as the text "86" and still expects node 86 to be marked; "x"
    // is no node number and marks nothing.
    std::optional<json> node;     // the record's node_id
    const char* setup;            // "{vm}": the VM's id
    // Has a default but stands in the middle of the aggregate, so every case has to spell it out
    // to reach the members after it; node_marked at the end can be left off.
    bool vm_id = true;            // the record names the VM
    std::int32_t code;
    std::string message;          // "{vm}": the VM's id
    const char* event;            // "" for none
    const char* note;
    const char* outcome;          // the outcome line's result, "" for none
    bool node_marked = false;
  };
  // Not every failure writes an outcome line: malformed replies, a VM that has gone and a record
  // without a VM leave it empty. The record without a VM also causes no security event, there
  // being no VM to name.
  const Case cases[] = {
      {"the agent finds the VM stopped", {{"error", {{"code", 0}, {"message", "VM stopped"}}}}, kNode, "", true, -4941,
       "VM with ID=={vm} is not running", "integrity.vm_config_read_skipped", "agent_reports_vm_not_running",
       "vm_not_running"},
      {"the agent cannot read out", {{"error", {{"message", "unknown"}}}}, json("86"), "", true, -4943,
       "VM agent does not support runtime configuration readout", "integrity.vm_config_read_failed",
       "agent_feature_not_supported", "feature_not_supported", true},
      {"an agent error with a code, control characters blanked",
       {{"error", {{"code", -32601}, {"message", "no\x01such\nmethod"}}}}, kNode, "", true, -4945,
       "malformed agent reply: agent error code=-32601 message='no such method'", "integrity.vm_config_read_failed",
       "malformed_reply:agent error code=-32601 message='no such method'", ""},
      {"no configuration object", {{"result", 1}}, kNode, "", true, -4945, "malformed agent reply: missing result.item",
       "integrity.vm_config_read_failed", "malformed_reply:missing result.item", ""},
      {"2001 keys", {{"result", {{"item", too_many}}}}, kNode, "", true, -4944,
       "VM agent reply contains too many keys (2001)", "integrity.vm_config_read_failed", "response_too_large",
       "response_too_large"},
      {"the VM went away meanwhile", {{"result", {{"item", json::object()}}}}, kNode,
       "DELETE FROM vm.status_map WHERE vm_id = {vm}; DELETE FROM vm.nvmf_console_port WHERE vm_id = {vm}; "
       "DELETE FROM vm.disk_assignment WHERE machine_id = {vm}; "
       "DELETE FROM vm.vale_port_assignment WHERE machine_id = {vm}; DELETE FROM vm.machine WHERE id = {vm}", true, -4940, "VM {vm} not found", "integrity.vm_config_read_failed",
       "vm_disappeared_during_check", ""},
      {"the record names no VM", {{"result", {{"item", json::object()}}}}, kNode, "", false, -4945,
       "Internal error: vm_id missing", "", "", ""},
      {"an unknown node is not marked", {{"error", {{"message", "unknown"}}}}, json("x"), "", true, -4943,
       "VM agent does not support runtime configuration readout", "integrity.vm_config_read_failed",
       "agent_feature_not_supported", "feature_not_supported"},
  };
  // Replaces every occurrence, as the setup of the vanished VM has several. The search goes on
  // from the inserted digits, which cannot contain the pattern, so the loop ends.
  const auto with_vm = [](std::string text, std::int32_t vm) {
    for (auto at = text.find("{vm}"); at != std::string::npos; at = text.find("{vm}", at))
      text.replace(at, 4, std::to_string(vm));
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    // Runs before the reply is delivered, so the handler finds the VM already gone. The rows that
    // point at the VM are deleted ahead of the VM itself.
    if (*c.setup) exec(with_vm(c.setup, vm));
    const std::string rpc_id = pending(c.vm_id ? std::optional(vm) : std::nullopt, c.node);
    // Marks outlast a case: the second case marks node 86 for those that follow. Comparing the
    // size before and after shows that a case added none of its own.
    const std::size_t unsupported_before = stores().check_unsupported_nodes().size();
    router_test::ScopedSecurityLog log(services());
    ScopedCapture capture(Level::Info);
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    log.stop();

    auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (json{{"error", {{"code", c.code}, {"message", with_vm(c.message, vm)}}},
                                {"id", rpc_id},
                                {"jsonrpc", "2.0"}}));
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    // None of these outcomes may be cached, or a later check would be served something that is no
    // comparison.
    EXPECT_FALSE(stores().check_results().check_result_cache_get(vm));
    if (c.node_marked) EXPECT_TRUE(stores().check_unsupported_nodes().is_check_unsupported(kNode));
    else EXPECT_EQ(stores().check_unsupported_nodes().size(), unsupported_before);

    const json got = events(std::to_string(vm));
    if (!*c.event) {
      EXPECT_EQ(got, json::array());
    } else {
      ASSERT_EQ(got.size(), 1u) << got.dump();
      EXPECT_EQ(got[0].at("type"), c.event);
      EXPECT_EQ(got[0].at("result"), "failure");
      EXPECT_EQ(got[0].at("user"), 702);
      EXPECT_EQ(got[0].at("request"), rpc_id);
      // The name is looked up from the VM's row. The case with a setup has deleted that row, so
      // its event carries an empty name.
      EXPECT_EQ(got[0].at("name"), std::string(c.setup).empty() ? fmt::format("vm{}", vm) : "");
      EXPECT_EQ(got[0].at("details").at("error_code"), c.code);
      EXPECT_EQ(got[0].at("details").at("note"), c.note);
      // The number of keys is part of the details only where too many of them were the reason.
      EXPECT_EQ(got[0].at("details").contains("key_count"), c.code == -4944);
    }
    auto outcome = capture.with_message("vm-check-configuration outcome");
    if (!*c.outcome) {
      EXPECT_TRUE(outcome.empty());
    } else {
      ASSERT_EQ(outcome.size(), 1u);
      EXPECT_EQ(value_as<std::string>(outcome[0].field("result")), c.outcome);
      EXPECT_EQ(value_as<bool>(outcome[0].field("from_cache")), false);
    }
  }

  // Exactly 2000 keys are compared.
  const std::int32_t vm = make_vm();
  // The other side of the limit, where the read-out goes through the ordinary comparison.
  const std::string rpc_id = pending(vm);
  ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"item", just_enough}}}}));
  auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  // None of the made-up keys is in the expected configuration, so the check succeeds as a
  // comparison and reports a mismatch.
  EXPECT_EQ(replies[0].at("result").at("data").at("status"), "mismatch");
  EXPECT_EQ(stores().check_results().check_result_cache_get(vm)->key_count, 2000u);
}

// A command sent to two nodes is answered once, when the second reply is in.
TEST_F(CheckConfigReplies, OnlyTheLastReplyAnswers) {
  const std::int32_t vm = make_vm();
  const std::string rpc_id = pending(vm);
  // pending stores a job and a record that wait for one reply. Only the record is raised to two,
  // so it is the record's count that must hold the first reply back.
  auto record = nivaro_test::run(stores().vi().get(rpc_id));
  ASSERT_TRUE(record && *record);
  (*record)->jobs_required = 2;
  store_vi(**record);
  const json reply = {{"result", {{"item", read_out(vm)}}}};
  ASSERT_TRUE(deliver(rpc_id, reply));
  // The first reply must leave everything in place, the job included, since the second one needs
  // it to find out where to answer.
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_TRUE(job_exists(rpc_id));
  // The same body stands for the second node's reply. Now the client gets its single answer and
  // the record is gone.
  ASSERT_TRUE(deliver(rpc_id, reply));
  auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("data").at("status"), "match");
  EXPECT_FALSE(vi_exists(rpc_id));
}

}  // namespace
}  // namespace config_check_test
