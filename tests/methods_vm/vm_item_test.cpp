// The VM agent item: one whole item byte for byte, and each rule of its members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "publish/message.hpp"
#include "publish/vm_item.hpp"

namespace methods_vm_test {
namespace {

namespace vm = ndd::db::entities::vm;
using ndd::publish::build_vm_agent_item;
using ndd::publish::build_vm_agent_port_item;
using nlohmann::json;

// The row the item tests start from; each test changes its own copy. Members left unset here also
// show in the whole-item string, as null, 0 or a default, so a new value here has to be matched
// there.
vm::VmGetV4InternalRow base_vm() {
  vm::VmGetV4InternalRow v;
  v.vm_id = 123;
  v.created = 1700000000;
  v.modified = 1700000001;
  // Too large for 32 bits, as is memory_count for a signed 32-bit number (its maximum is
  // 2147483647), so the whole-item test also proves that neither is cut short.
  v.incarnation = 17000000010;
  v.vm_name = "web";
  // The row holds the pool as text, but the item carries it as the number 7100; the MemberRules
  // cases cover text that is not a plain number.
  v.pool = "7100";
  v.os_type = 2;
  v.memory_count = 2147483648;
  // With no full topology in the row, this one value comes out as both "cpus" and "cores".
  v.cpu_count = 2;
  v.vdc = 5;
  v.cpu_priority = 1;
  v.status_id = 1;
  v.oper_status_ts = 1700000002;
  v.admin_status = 3;
  v.root_dataset = "900123";
  v.root_dataset_name = "z01/.vm/000000123";
  v.pool_name = "z01";
  v.current_node = 71;
  v.gc_id = 2;
  v.gc_name = "cloud-init";
  // Comes out as the port inside the item's "vnc" object, not as a member of its own.
  v.ncp_port = 5123;
  v.nvme = true;
  return v;
}

// The name has the exact shape that zvol_nqn_suffix shortens: a three-character pool, a nine-digit
// folder and a disk leaf. The item's "dev" path is /dev/zvol/ followed by the whole name.
vm::VmV4InternalDiskRow disk() {
  vm::VmV4InternalDiskRow d;
  d.guid = "800123";
  d.name = "z01/.vm_V4/000000123/disk_000000002";
  d.volsize = 1073741824;
  d.slot = 10;
  d.nvmf_inet = "10.9.0.5";
  return d;
}

// The mask is given twice because the item needs both forms: net_mask becomes the port's numeric
// "netmask", while ci_netmask becomes the dotted one inside its "ipv4" entry.
vm::VmV4InternalPortRow port() {
  vm::VmV4InternalPortRow p;
  p.port_id = 4;
  p.network_id = 12;
  p.address = "10.12.0.10";
  p.port_mac = "58:9c:fc:00:00:04";
  // The two guards differ on purpose: the item writes them as 1 and 0, not as true and false.
  p.ip_guard = true;
  p.mac_guard = false;
  p.slot = 5;
  p.gw = "10.12.0.1";
  p.net_mask = 24;
  p.ci_netmask = "255.255.255.0";
  p.net_cidr = "10.12.0.0/24";
  // The doubled comma leaves an empty piece between the addresses, which must not become an entry.
  // The item lists two addresses, each with /128 because masklen_v6 is unset.
  p.address_v6 = "2001:db8::5,,2001:db8::6";
  return p;
}

TEST(VmAgentItem, AWholeItemAsSent) {
  const json item = build_vm_agent_item(base_vm(), {port()}, {disk()});
  // Comparing the serialized text, not the JSON value, also pins the member order and the
  // difference between a null member and one left out. nlohmann::json sorts its keys, so a new
  // member belongs at its alphabetical place in this string.
  EXPECT_EQ(
      *ndd::publish::serialize_body(item),
      R"({"GI_object":null,"admin_status":3,"boot_media_id":0,"cores":2,"cpu_priority":1,"cpus":2,"create_completed":null,)"
      R"("created":1700000000,"description":null,"disk_sequencer":0,"disks":[{"dev":"/dev/zvol/z01/.vm_V4/000000123/disk_000000002",)"
      R"("devtype":"nvme","guid":"800123","iops_limit":null,"label":null,"mbps_limit":null,"sector_size":{"logical":512,)"
      R"("physical":4096},"size":1073741824,"slot":10}],"gc_id":2,"gc_name":"cloud-init","hv_faults":{"sigabort":{"interval":0,)"
      R"("restarts":0}},"hw_version":4,"id":123,"incarnation":17000000010,"locked":null,"modified":1700000001,"name":"web",)"
      R"("ndmp_address":null,"network_ports":[{"backend":null,"ip_guard":1,"ipv4":[{"address":"10.12.0.10","gateway":"10.12.0.1",)"
      R"("netmask":"255.255.255.0"}],"ipv6":[{"address":"2001:db8::5/128","gateway":null},{"address":"2001:db8::6/128",)"
      R"("gateway":null}],"mac":"58:9c:fc:00:00:04","mac_guard":0,"mtu":0,"net_cidr":"10.12.0.0/24","net_link_name":"eth0",)"
      R"("netmask":24,"network_id":12,"port_id":4,"ratelimit_mbits":null,"slot":5,"vale_switch_name":null}],"node":71,)"
      R"("oper_status":1,"oper_status_ts":1700000002,"os_name":null,"os_profile":null,"os_type":2,"pool":7100,"pool_name":"z01",)"
      R"("ram":2147483648,"root_dataset":900123,"root_dataset_name":"z01/.vm/000000123","root_fs":"/pools/z01/.vm/vm/000000123",)"
      R"("rstart":0,"service":0,"status":1,"uefi":null,"vcpu_class":0,"vdc":5,"vnc":{"height":600,"host":null,"port":5123,"width":800}})");
}

// Each row sets the guest text and the two sources of the remote-start flag. The override wins
// whenever it has a value, even over a row that says 1; without it, remotely_started decides.
TEST(VmAgentItem, RemoteStartGuestAndNvmeOf) {
  struct Case {
    const char* name;
    std::optional<bool> override_flag;
    std::int32_t remotely_started;
    std::optional<std::string> guest;
    // What the item must contain. A local start has the pool members and nothing for the guest. On
    // a remote start, any guest text brings "suspend-device", even the broken "{", but
    // "guest_json" and the disk's "subnqn" appear only if that text parses.
    bool pool, guest_json, suspend_device, disk_target;
  };
  const Case cases[] = {
      {"local, guest ignored", std::nullopt, 0, R"({"a":1})", true, false, false, false},
      {"remote by its own flag, valid guest", std::nullopt, 1, R"({"a":1})", false, true, true, true},
      {"remote by override, broken guest", true, 0, "{", false, false, true, false},
      {"override to local", false, 1, R"({"a":1})", true, false, false, false},
      {"remote without guest", std::nullopt, 1, std::nullopt, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = base_vm();
    v.remotely_started = c.remotely_started;
    v.guest_json = c.guest;
    v.nvmf_inet = "10.9.0.5";
    const json item = build_vm_agent_item(v, {}, {disk()}, c.override_flag);
    EXPECT_EQ(item.contains("pool"), c.pool);
    EXPECT_EQ(item.contains("pool_name"), c.pool);
    // The pool members and "rstart" are opposites: an item that names its pool has 0, and one that
    // leaves it out has 1.
    EXPECT_EQ(item.at("rstart"), c.pool ? 0 : 1);
    EXPECT_EQ(item.contains("guest_json"), c.guest_json);
    EXPECT_EQ(item.contains("suspend-device"), c.suspend_device);
    if (c.suspend_device)
      EXPECT_EQ(item.at("suspend-device"), (json{{"subnqn", std::string(ndd::publish::kNqnPrefix) + "000000123"},
                                                 {"traddr", "10.9.0.5"}, {"trsvcid", 4420}, {"trtype", "tcp"}}));
    const json& d = item.at("disks").at(0);
    EXPECT_EQ(d.contains("subnqn"), c.disk_target);
    // The disk's suffix joins the VM folder and the disk leaf with a dot, so it extends the suffix
    // that "suspend-device" uses for the VM itself.
    if (c.disk_target) EXPECT_EQ(d.at("subnqn"), std::string(ndd::publish::kNqnPrefix) + "000000123.disk_000000002");
  }
}

TEST(VmAgentItem, MemberRules) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; each one
    // gets the fresh row as its argument.
    void (*change)(vm::VmGetV4InternalRow&);
    const char* pointer;
    json value;  // null with absent = true: the member is left out
    bool absent = false;
  };
  // Numeric text follows two different rules. A pool that is no number, is negative or exceeds 64
  // bits (18446744073709551616 is 2^64) becomes 0. A root dataset that does not fit a signed
  // 64-bit number (9223372036854775808 is 2^63) stays text, as does an empty one, and -7 is kept.
  // Cores, threads and sockets count only together: with sockets missing, "cores" falls back to
  // the cpu_count of 2 and "threads" is left out.
  const Case cases[] = {
      {"pool abc", [](auto& v) { v.pool = "abc"; }, "/pool", 0},
      {"pool -5", [](auto& v) { v.pool = "-5"; }, "/pool", 0},
      {"pool +42", [](auto& v) { v.pool = "+42"; }, "/pool", 42},
      {"pool above 64 bits", [](auto& v) { v.pool = "18446744073709551616"; }, "/pool", 0},
      {"root dataset above i64", [](auto& v) { v.root_dataset = "9223372036854775808"; }, "/root_dataset",
       "9223372036854775808"},
      {"root dataset -7", [](auto& v) { v.root_dataset = "-7"; }, "/root_dataset", -7},
      {"root dataset empty", [](auto& v) { v.root_dataset = ""; }, "/root_dataset", ""},
      {"no root dataset name", [](auto& v) { v.root_dataset_name.reset(); }, "/root_fs", nullptr, true},
      {"hw_version null", [](auto& v) { v.hw_version.reset(); }, "/hw_version", 4},
      {"boot media 0", [](auto& v) { v.boot_media_src = "x"; }, "/boot_media", nullptr, true},
      {"boot media 2", [](auto& v) { v.boot_media_id = 2; v.boot_media_src = "iso"; }, "/boot_media", "iso"},
      {"topology incomplete", [](auto& v) { v.cores = 4; v.threads = 2; }, "/cores", 2},
      {"topology incomplete, no threads member", [](auto& v) { v.cores = 4; v.threads = 2; }, "/threads", nullptr, true},
      {"topology complete", [](auto& v) { v.cores = 4; v.threads = 2; v.sockets = 1; }, "/sockets", 1},
      {"extra options", [](auto& v) { v.extra_opts = "-x"; }, "/extra_options", "-x"},
      {"no balloon slot", [](auto&) {}, "/balloon_slot", nullptr, true},
      {"sigabort defaults", [](auto& v) { v.hv_flt_sigabort_interval = 30; }, "/hv_faults/sigabort",
       {{"interval", 30}, {"restarts", 0}}},
      {"os profile", [](auto& v) { v.os_profile = ndd::core::Uuid::parse("6F1C0A52-3B0E-4D7C-9A55-0F0E0D0C0B0A").value(); },
       "/os_profile", "6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = base_vm();
    c.change(v);
    const json item = build_vm_agent_item(v, {}, {});
    const json::json_pointer at(c.pointer);
    // A member that is present but null still counts as contained, so this check tells a null
    // member from one left out.
    EXPECT_EQ(item.contains(at), !c.absent);
    if (!c.absent) EXPECT_EQ(item.at(at), c.value);
    // With no disks or ports the item still has both lists, as empty arrays and not as null,
    // whichever member the case changed.
    EXPECT_EQ(item.at("disks"), json::array());
    EXPECT_EQ(item.at("network_ports"), json::array());
  }
}

TEST(VmAgentItem, PortSlotsAndNames) {
  struct Case {
    std::int16_t hw;
    std::optional<std::int32_t> slot;
    bool zero_based;
    const char* pattern;
    std::int32_t out_slot;
    const char* name;
  };
  // On hardware version 4 the row's slot is kept; on version 3, slot 9 comes out as 5. Zero-based
  // names subtract 5 from the resulting slot: 7 gives eth2, and the 19 used when the slot is
  // missing gives eth14, or eth19 when not zero-based. Every %d in the pattern gets the same
  // number, so slot 6 turns n%d-%d into n1-1.
  const Case cases[] = {
      {4, 5, true, "eth%d", 5, "eth0"},     {4, 7, true, "eth%d", 7, "eth2"},   {3, 9, true, "eth%d", 5, "eth0"},
      {4, std::nullopt, true, "eth%d", 19, "eth14"}, {4, std::nullopt, false, "eth%d", 19, "eth19"},
      {4, 6, true, "vtnet", 6, "vtnet"},    {4, 6, true, "n%d-%d", 6, "n1-1"},
  };
  for (const auto& c : cases) {
    auto p = port();
    p.slot = c.slot;
    const json item = build_vm_agent_port_item(p, c.hw, c.zero_based, c.pattern);
    EXPECT_EQ(item.at("slot"), c.out_slot) << c.name;
    EXPECT_EQ(item.at("net_link_name"), c.name);
  }
  auto p = port();
  // The address alone decides whether there is an IPv4 entry: the gateway and dotted mask are
  // still set in this row, yet the list must be empty.
  p.address.reset();
  p.net_mask.reset();
  p.gw_v6 = "2001:db8::1";
  // The prefix length is appended to the gateway as well as to the address, replacing the /128
  // seen when it is unset.
  p.masklen_v6 = 64;
  p.address_v6 = "2001:db8::5";
  const json item = build_vm_agent_port_item(p, 4, true, "eth%d");
  EXPECT_EQ(item.at("ipv4"), json::array());
  EXPECT_FALSE(item.contains("netmask"));
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(item.at("ipv6"), (json::array({{{"address", "2001:db8::5/64"}, {"gateway", "2001:db8::1/64"}}})));
}

TEST(VmAgentItem, ZvolNqnSuffix) {
  // The first name is shortened; each of the next three departs from it in one place: a
  // two-character pool, an eight-digit folder, a further path part. A name that does not match in
  // full comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"z01/.vm_V4/000000123/disk_000000002", "000000123.disk_000000002"},
      {"z1/.vm_V4/000000123/disk_000000002", "z1/.vm_V4/000000123/disk_000000002"},
      {"z01/.vm_V4/00000123/disk_000000002", "z01/.vm_V4/00000123/disk_000000002"},
      {"z01/.vm_V4/000000123/disk_000000002/x", "z01/.vm_V4/000000123/disk_000000002/x"},
      {"other", "other"},
  };
  for (const auto& [name, suffix] : cases) EXPECT_EQ(ndd::publish::zvol_nqn_suffix(name), suffix) << name;
}

}  // namespace
}  // namespace methods_vm_test
