// vm-get end to end through the router: seeded rows, and live figures from a real InfluxDB.
#include <string>

#include <gtest/gtest.h>

#include "influx_router_fixture.hpp"

namespace methods_vm_test {
namespace {

using nlohmann::json;

// Feeds InfluxDB once per suite with figures for VM 30, so the tests can ask for the same VM with
// and without live data. Each test sends vm-get with a caller's uid and looks at the returned
// document. The stable part is compared as a whole, and the "guest" member, which depends on the
// server and the clock, is checked in a test of its own. A test that changes the shared
// configuration has to put it back.
class VmGet : public InfluxRouterDb {
 protected:
  // This static function hides the base class's one of the same name, so the base set-up runs only
  // because it is called here. It comes first because influx_ is read right after it.
  static void SetUpTestSuite() {
    InfluxRouterDb::SetUpTestSuite();
    if (!influx_.ready()) return;
    // No time stamps: the server's now, inside the 25 second window of the live figures.
    write("bhyve_cpu,vm_id=30 vmemoryuse=2048\nvirtio_balloon,vm_id=30 pages=3i,actual=2i\n");
  }
  // The document without its live figures.
  static json without_guest(json d) {
    // The document is taken by value, so the caller's copy keeps its "guest". Erasing a key that
    // is not there does nothing, so a document without live figures passes through unchanged.
    d.erase("guest");
    return d;
  }
};

// Arrays compare element by element, so the order of the ports, slot 1 before slot 2, is part of
// what is expected. The ram of 2147483648 is one more than a signed 32-bit integer holds.
const json kVm30 = json::parse(R"({
  "GI_object": null, "admin_status": 3, "boot_media_id": 1005, "cpu_priority": 1, "cpus": 2,
  "create_completed": false, "created": 1700000000, "description": null,
  "disks": [{"guid": "555", "iops_limit": null, "label": null, "mbps_limit": null,
             "sector_size": {"logical": 4096, "physical": 4096}, "size": 1073741824, "slot": 1}],
  "gc_id": 2, "gc_name": "cloud-init", "hv_faults": {"sigabort": {"interval": 30, "restarts": 9}},
  "hw_version": 4, "id": 30, "incarnation": 17000000003, "locked": false, "modified": 1700000000,
  "name": "thirty", "ndmp_address": "10.0.0.5",
  "network_ports": [
    {"address": "10.12.0.9", "address_v6": [], "ip_guard": true, "mac": "58:9c:fc:00:01:2d", "mac_guard": false,
     "network_id": 12, "port_id": 301, "ratelimit_mbits": null, "slot": 1},
    {"address": null, "address_v6": [], "ip_guard": true, "mac": "58:9c:fc:00:01:2e", "mac_guard": false,
     "network_id": 12, "port_id": 302, "ratelimit_mbits": null, "slot": 2}],
  "node": 3, "nvme": false, "oper_status": 3, "oper_status_ts": 1700000100,
  "os_profile": "00000000-0000-4000-8000-0000000000a1", "os_type": 2, "pool": "7", "ram": 2147483648,
  "root_dataset": 900030, "root_dataset_name": "z07/vm-30", "rstart": 0, "service": 0, "status": 3,
  "uefi": null, "vcpu_class": 0, "vdc": 2})");

// A VM with no status, pool, root dataset, boot media, profile, console port, ports or disks is
// still shown: what is missing reads 0 or null.
const json kVm31 = json::parse(R"({
  "GI_object": null, "admin_status": 1, "boot_media_id": null, "cpu_priority": 1, "cpus": 1,
  "create_completed": false, "created": 1700000000, "description": null, "disks": [],
  "gc_id": null, "gc_name": null, "hv_faults": {"sigabort": {"interval": null, "restarts": null}},
  "hw_version": 4, "id": 31, "incarnation": 17000000000, "locked": false, "modified": 1700000000,
  "name": "thirty-one", "ndmp_address": null, "network_ports": [], "node": null, "nvme": false,
  "oper_status": 0, "oper_status_ts": 0, "os_profile": null, "os_type": 2, "pool": "8", "ram": 1024,
  "root_dataset": null, "root_dataset_name": null, "rstart": 0, "service": 0, "status": 0, "uefi": null,
  "vcpu_class": 0, "vdc": 2})");

// The unrestricted caller 811 and the scoped caller 812 must get identical documents, so each
// expected constant serves both. In the second case the array [30] stands for {"id": 30}.
TEST_F(VmGet, TheWholeViewForEachCaller) {
  const struct {
    const char* name;
    std::int32_t uid;
    json params;
    json expected;
  } cases[] = {
      {"unrestricted", 811, json{{"id", 30}}, kVm30},
      {"by position", 811, json::array({30}), kVm30},
      {"scoped, own vDC", 812, json{{"id", 30}}, kVm30},
      {"nothing joined", 811, json{{"id", 31}}, kVm31},
      {"nothing joined, scoped", 812, json{{"id", 31}}, kVm31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json d = data(call("vm-get", c.uid, c.params));
    // Equality of JSON objects ignores the order of keys, so the order on the wire needs its own
    // check on the dumped text.
    EXPECT_EQ(without_guest(d), c.expected) << d.dump();
    // Keys in byte order on the wire: "GI_object" first.
    EXPECT_TRUE(d.dump().starts_with(R"({"GI_object":)"));
  }
}

// Without a setting to show, "sigabort" still appears with both members null, rather than being
// left out.
TEST_F(VmGet, HardwareVersionThreeAndFaultsFromNeitherVmNorProfile) {
  const json d = data(call("vm-get", 811, json{{"id", 32}}));
  EXPECT_EQ(d.at("hw_version"), 3);
  EXPECT_EQ(d.at("hv_faults"), json::parse(R"({"sigabort": {"interval": null, "restarts": null}})"));
  EXPECT_EQ(d.at("gc_name"), "sysprep");
}

TEST_F(VmGet, LiveFiguresAsTheServerAllows) {
  auto& cfg = services().config;
  // This has to be a copy: the loop overwrites the string in the shared configuration, and a
  // reference would follow it.
  const std::string configured = cfg.influx_url;
  const json nulls = json::parse(R"({"ram_balloon_performed": null, "ram_balloon_requested": null, "ram_used": null})");
  // The balloon figures are page counts times 4096: pages=3 gives 12288 requested and actual=2
  // gives 8192 performed. An empty optional expects no "guest" at all, while `nulls` expects the
  // member with three null values.
  const struct {
    const char* name;
    std::string url;
    std::int32_t vm;
    std::optional<json> guest;  // none: no member
  } cases[] = {
      {"recent figures", configured, 30,
       json::parse(R"({"ram_balloon_performed": 8192, "ram_balloon_requested": 12288, "ram_used": 2048.0})")},
      {"no recent figures", configured, 31, nulls},
      {"server unreachable", "http://127.0.0.1:1", 30, nulls},
      {"no server configured", "", 30, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The services share this configuration, so the next call already works with the changed
    // address.
    cfg.influx_url = c.url;
    const json d = data(call("vm-get", 811, json{{"id", c.vm}}));
    if (c.guest) {
      EXPECT_EQ(d.at("guest"), *c.guest);
    } else {
      EXPECT_FALSE(d.contains("guest"));
    }
  }
  // Later tests in the same process use the same configuration and need the real server's address
  // again.
  cfg.influx_url = configured;
}

// Bad params give -32602, and a VM that cannot be shown gives -3001. Caller 812 gets the same
// wording for 77, which does not exist, as for 32, which the suite reads as 811, so the answer
// does not tell the two apart.
TEST_F(VmGet, Refusals) {
  const Refusal cases[] = {
      {"id 0", 811, json{{"id", 0}}, -32602, R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"id -1", 811, json{{"id", -1}}, -32602,
       R"(id: Validation error: range [{"min": Number(1.0), "value": Number(-1)}])"},
      {"no id", 811, json::object(), -32602, "missing field `id`"},
      {"null", 811, json(nullptr), -32602, "missing field `id`"},
      {"empty array", 811, json::array(), -32602, "invalid length 0, expected struct Params with 1 element"},
      {"two elements", 811, json::array({30, 1}), -32602, "invalid length 2, expected fewer elements in array"},
      {"a string", 811, "x", -32602, R"(invalid type: string "x", expected struct Params)"},
      {"no such VM", 811, json{{"id", 77}}, -3001, "No VM with ID==77 within users scope"},
      {"scoped, no such VM", 812, json{{"id", 77}}, -3001, "No VM with ID==77 within users scope"},
      {"scoped, a vDC scoped by another role: the same as a missing VM", 812, json{{"id", 32}}, -3001,
       "No VM with ID==32 within users scope"},
      {"scoped without any vDC", 813, json{{"id", 30}}, -3001, "No VM with ID==30 within users scope"},
  };
  expect_refusals("vm-get", cases);
}

}  // namespace
}  // namespace methods_vm_test
