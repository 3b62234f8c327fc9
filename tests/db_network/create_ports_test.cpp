// Creating a VM's ports: admission (address limit, families, MAC), the port rows, IPv4 and IPv6
// address assignment, and concurrent creations on one network.
#include <optional>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/entities/network/addresses.hpp"
#include "db/entities/network/admission.hpp"
#include "db/entities/network/ports.hpp"
#include "db/tx.hpp"
#include "fixture.hpp"

namespace {

namespace net = ndd::db::entities::network;
using ndd::db::Tx;
using ndd::error::VmError;
using K = VmError::Kind;
using net_test::is_vm_error;
using Strings = std::vector<std::string>;

constexpr int kVm = 40;
constexpr int kVdc = 2;

// Seeds one vDC with two VMs and network 12, whose pool .2 to .20 has 19 addresses. The code under
// test makes ports for VM 40, while VM 41 serves to occupy addresses beforehand, so rows of VM 40
// can be counted as the result of a creation.
class CreatePorts : public net_test::NetDb {
 protected:
  void SetUp() override {
    NetDb::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // seeding below would still run.
    if (HasFatalFailure()) return;
    vdc(kVdc);
    vm(kVm, kVdc);
    vm(41, kVdc);
    // Network 12: the worked example of an ordinary pool.
    network(12, 1, "10.1.0.0/24", "10.1.0.1");
    pool(12, "10.1.0.2", "10.1.0.20");
    assign(12, kVdc);
  }

  // Runs the whole request as one flow, so that the ports of a failed request are abandoned
  // together. Cluster id 127 gives made MACs the prefix ca:7f, and with the default draw the test
  // does not script the remaining bytes.
  auto create(std::vector<net::NetworkPortInput> requests, std::uint16_t cluster_id = 127, net::MacDraw draw = {}) {
    return flow([&](Tx& tx) { return net::create_vm_ports(tx, cluster_id, kVm, kVdc, requests, draw); });
  }

  // Ports of VM 41 holding `first`.. of network 12's pool, each with a MAC of its own.
  void hold(const std::vector<const char*>& addresses, int network_id = 12) {
    // The counter is raised before formatting and kept between calls, so MACs don't repeat within
    // a test: the first one for network 12 is 02:00:00:00:0c:01.
    for (const char* a : addresses) port(41, network_id, 5, fmt::format("02:00:00:00:{:02x}:{:02x}", network_id, ++held_).c_str(), a);
  }
  int held_ = 0;
};

TEST_F(CreatePorts, WritesEachPortWithItsAddressesAndReturnsItsRecord) {
  // Seven held addresses, .2 to .8, make .9 the lowest free one; sorted as text, .10 would come
  // before it.
  hold({"10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5", "10.1.0.6", "10.1.0.7", "10.1.0.8"});
  // Differs from network 12 in type, IPv6 prefix and missing MTU, which the second port's record
  // must reflect.
  network(13, 4, "10.3.0.0/24", "10.3.0.1", "2001:db8::/64", false, std::nullopt);
  pool(13, "10.3.0.2", "10.3.0.9");
  assign(13, kVdc);

  // The empty IPv6 list on the second port does not turn IPv6 off: the port still gets an
  // automatic address.
  auto ports = create({{.network_id = 12, .ip_guard = 7, .ratelimit_mbits = 100, .slot = 1},
                       {.network_id = 13, .ip_guard = 0, .address_v6 = Strings{}, .slot = 5}});
  ASSERT_TRUE(ports) << ports.error().text();
  ASSERT_EQ(ports->size(), 2u);

  const auto& a = (*ports)[0];
  EXPECT_EQ(a.network_id, 12);
  EXPECT_EQ(a.slot, 1);
  // The name is built from the network's type and id, here type 1 and network 12; type 4 below
  // gives another leading word.
  EXPECT_EQ(a.vale_switch_name, "vale_1_12");
  EXPECT_EQ(a.address, "10.1.0.9");  // numeric order: .9 before .10
  EXPECT_EQ(a.gw, "10.1.0.1");
  EXPECT_EQ(a.net_mask, 24);
  EXPECT_EQ(a.ci_netmask, "255.255.255.0");
  EXPECT_EQ(a.net_cidr, "10.1.0.0/24");
  EXPECT_EQ(a.mtu, 1500);
  EXPECT_EQ(a.ratelimit_mbits, 100);
  EXPECT_EQ(a.ip_guard, 7);
  // Cluster id 127 is 0x7f, the second byte; the last four bytes are drawn and so can only be
  // matched by pattern.
  EXPECT_THAT(a.mac, ::testing::MatchesRegex("ca:7f(:[0-9a-f]{2}){4}"));

  const auto& b = (*ports)[1];
  EXPECT_EQ(b.vale_switch_name, "vmbridge_4_13");
  EXPECT_EQ(b.address, "10.3.0.2");
  EXPECT_FALSE(b.mtu);  // NULL mtu
  EXPECT_FALSE(b.ratelimit_mbits);
  EXPECT_EQ(b.ip_guard, 0);
  EXPECT_NE(a.mac, b.mac);

  // concat_ws leaves out NULL arguments, so six columns yield five values. The record repeats
  // ip_guard 7 as requested, but the column holds only a truth value: 7 becomes t, and 0 becomes f
  // for the other port.
  EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('/', network_id, port_mac, ip_guard, ratelimit_mbits, mac_guard, on_hold) "
                               "FROM network.vale_port WHERE id = {}", a.port_id)),
            fmt::format("12/{}/t/100/f", a.mac));  // mac_guard NULL
  EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('/', ip_guard, ratelimit_mbits IS NULL) FROM network.vale_port "
                               "WHERE id = {}", b.port_id)),
            "f/t");
  // Slots are stored four higher than requested, so 1 and 5 become 5 and 9. The flag reads false
  // rather than f because || casts the boolean to text, while concat_ws uses its output form.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(slot::text || ':' || on_hold, ',' ORDER BY slot) FROM "
                               "vm.vale_port_assignment WHERE machine_id = {}", kVm)),
            "5:false,9:false");
  // The dual-stack port holds its pool address and one automatic IPv6 address, the first of the prefix.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(host(address), ',' ORDER BY family(address)) FROM "
                               "network.ippool_port_allocations WHERE port = {}", b.port_id)),
            "10.3.0.2,2001:db8::1");
  // Network 12 has no IPv6 prefix, so its port holds the IPv4 address alone.
  EXPECT_EQ(count(fmt::format("network.ippool_port_allocations WHERE port = {}", a.port_id)), 1);
}

TEST_F(CreatePorts, NextAddressIsNumericAndNeverTheGateway) {
  // The gateway .2 sits inside the pool and comes first: it is passed over on every network type.
  network(20, 2, "10.2.0.0/24", "10.2.0.2");
  pool(20, "10.2.0.2", "10.2.0.3");
  assign(20, kVdc);
  network(21, 1, "10.4.0.0/24", "10.4.0.9");
  pool(21, "10.4.0.9", "10.4.0.11");
  assign(21, kVdc);
  // Two ports of one request share network 21: the second must see the address that the first took
  // in the same, still open transaction.
  auto ports = create({{.network_id = 20, .slot = 1}, {.network_id = 21, .slot = 2}, {.network_id = 21, .slot = 3}});
  ASSERT_TRUE(ports) << ports.error().text();
  EXPECT_EQ((*ports)[0].address, "10.2.0.3");
  EXPECT_EQ((*ports)[1].address, "10.4.0.10");
  EXPECT_EQ((*ports)[2].address, "10.4.0.11");  // after .10, though "10.4.0.11" < "10.4.0.9" as text

  // With only the gateway left the pool is depleted.
  auto more = create({{.network_id = 20, .slot = 4}});
  ASSERT_FALSE(more);
  EXPECT_TRUE(is_vm_error(*more.error().vm, K::CreateVmGenerationFailed, -210,
                          "VM generation failed: IP-pool of network ID == 20 has been depleted"));
}

TEST_F(CreatePorts, DepletedOrEmptyPoolFailsAndWritesNothing) {
  std::vector<const char*> all;
  std::vector<std::string> texts;
  for (int i = 2; i <= 20; ++i) texts.push_back(fmt::format("10.1.0.{}", i));
  // Pointers are collected only once texts is complete, because a growing vector moves its strings
  // and could leave earlier c_str() pointers dangling.
  for (auto& t : texts) all.push_back(t.c_str());
  hold(all);
  network(22, 1, "10.22.0.0/24", "10.22.0.1");  // no pool at all
  assign(22, kVdc);
  // A pool with all addresses held and a network with no pool rows must end in the same error.
  for (int network_id : {12, 22}) {
    auto ports = create({{.network_id = network_id, .slot = 1}});
    ASSERT_FALSE(ports);
    EXPECT_TRUE(is_vm_error(*ports.error().vm, K::CreateVmGenerationFailed, -210,
                            fmt::format("VM generation failed: IP-pool of network ID == {} has been depleted", network_id)));
  }
  EXPECT_EQ(count(fmt::format("vm.vale_port_assignment WHERE machine_id = {}", kVm)), 0);
  // These are the 19 ports held by VM 41; a twentieth would have been left behind by a failed
  // creation.
  EXPECT_EQ(count("network.vale_port"), 19);
}

TEST_F(CreatePorts, RequestedIpv4Address) {
  hold({"10.1.0.2"});
  // The port is on hold, yet its address must count as allocated just like that of an ordinary
  // port.
  port(41, 12, 6, "02:00:00:00:00:77", "10.1.0.3", /*on_hold=*/true);
  network(23, 1, "10.23.0.0/24", "10.23.0.1");
  pool(23, "10.1.0.2", "10.1.0.2");  // the same address text in another network's pool
  assign(23, kVdc);
  // The network is externally managed and gets no pool rows: the requester names the address,
  // which is checked against the CIDR instead.
  network(24, 3, "10.5.0.0/24", "10.5.0.1", nullptr, /*ext_managed=*/true);
  assign(24, kVdc);
  // Networks 25 and 26 both have their gateway as the first pool address and differ in type. Asked
  // for by name, it is refused on type 2 and granted on type 1, although automatic choice passes
  // over it on both types.
  network(25, 2, "10.6.0.0/24", "10.6.0.1");
  pool(25, "10.6.0.1", "10.6.0.5");
  assign(25, kVdc);
  network(26, 1, "10.7.0.0/24", "10.7.0.1");
  pool(26, "10.7.0.1", "10.7.0.5");
  assign(26, kVdc);

  // Three outcomes can be described: an address, an error, or neither, which means that a port is
  // made without an IPv4 address.
  struct Case {
    const char* name;
    net::NetworkPortInput port;
    std::optional<std::string> address;  // the address the port gets, or
    std::string error;                   // the text of VM generation failing
  };
  // The cases share one database and successful ones leave their ports behind, so order matters.
  // White space alone counts as no address and gets .4, since .2 and .3 are held. Trimming also
  // removes the no-break space.
  const Case cases[] = {
      {"blanks around", {.network_id = 12, .address = " \t10.1.0.15\u00a0"}, "10.1.0.15", ""},
      {"white space only", {.network_id = 12, .address = "  "}, "10.1.0.4", ""},
      {"allocated in the network", {.network_id = 12, .address = "10.1.0.2"}, std::nullopt,
       "The address 10.1.0.2 allocated already within IP-pool of Network ID == 12"},
      {"held for a snapshot", {.network_id = 12, .address = "10.1.0.3"}, std::nullopt,
       "The address 10.1.0.3 allocated already within IP-pool of Network ID == 12"},
      {"allocated only in another network", {.network_id = 23, .address = "10.1.0.2"}, "10.1.0.2", ""},
      {"not a pool address", {.network_id = 12, .address = "10.1.0.99"}, std::nullopt,
       "User-defined address 10.1.0.99 is absent at IP-pool of network 12"},
      {"externally managed, inside the CIDR", {.network_id = 24, .address = "10.5.0.77", .mac = "aa:bb:cc:dd:ee:01"},
       "10.5.0.77", ""},
      {"externally managed, outside the CIDR", {.network_id = 24, .address = "10.9.0.1", .mac = "aa:bb:cc:dd:ee:02"},
       std::nullopt, "The address 10.9.0.1 doesn't match network CIDR 10.5.0.0/24"},
      {"externally managed, no address", {.network_id = 24, .mac = "aa:bb:cc:dd:ee:03"}, std::nullopt,
       "Network ID==24 has ext_managed_ippool flag set so exact address should be used"},
      {"externally managed, IPv4 skipped", {.network_id = 24, .mac = "aa:bb:cc:dd:ee:04", .skip_v4 = true},
       std::nullopt, ""},
      {"gateway of a type 2 network", {.network_id = 25, .address = "10.6.0.1"}, std::nullopt,
       "The address 10.6.0.1 is used already as default GW at this network"},
      {"gateway of a type 1 network", {.network_id = 26, .address = "10.7.0.1"}, "10.7.0.1", ""},
  };
  for (const auto& c : cases) {
    auto ports = create({c.port});
    if (!c.error.empty()) {
      ASSERT_FALSE(ports) << c.name;
      // Error texts in the table omit the common prefix, which is added here.
      EXPECT_TRUE(is_vm_error(*ports.error().vm, K::CreateVmGenerationFailed, -210, "VM generation failed: " + c.error))
          << c.name;
      continue;
    }
    ASSERT_TRUE(ports) << c.name << ": " << ports.error().text();
    EXPECT_EQ((*ports)[0].address, c.address) << c.name;
  }
  // The externally managed address joined the pool; the type 1 port reports its gateway.
  EXPECT_EQ(count("network.ippool_blockaddr WHERE network_id = 24 AND an_address = '10.5.0.77'"), 1);
  // Of the four requests on network 24 only the one inside the CIDR allocates: two fail, and the
  // skip_v4 port takes no address.
  EXPECT_EQ(count("network.ippool_port_allocations WHERE network = 24"), 1);
}

TEST_F(CreatePorts, OnlyTheAllocationKeyMeansUsedAlready) {
  // An allocation whose port row is gone is not counted beforehand; the key refuses the insert.
  sql("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (9999, '10.1.0.2', 12)");
  auto taken = create({{.network_id = 12, .address = "10.1.0.2"}});
  ASSERT_FALSE(taken);
  // The wording tells the two refusals apart: the count made beforehand says "allocated already
  // within", while the key that refuses the insert says "is used already at".
  EXPECT_TRUE(is_vm_error(*taken.error().vm, K::CreateVmGenerationFailed, -210,
                          "VM generation failed: The address 10.1.0.2 is used already at IPpool of network 12"));
  // A unique violation of some other constraint is an allocation failure with the database's text.
  sql("CREATE UNIQUE INDEX test_one_v4_per_port_network ON network.ippool_port_allocations (network) "
      "WHERE network = 12 AND port <> 9999");
  // This allocation fills the only entry the partial index allows for network 12, so the next one
  // must collide. The row of port 9999 is exempt, or it would have filled that entry itself.
  hold({"10.1.0.3"});
  auto other = create({{.network_id = 12}});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().vm->to_string(),
              ::testing::StartsWith("VM generation failed: IP-pool allocation failed: Execution Error: error returned "
                                    "from database: duplicate key value violates unique constraint "
                                    "\"test_one_v4_per_port_network\""));
}

TEST_F(CreatePorts, RequestedIpv6Addresses) {
  network(30, 1, "10.30.0.0/24", "10.30.0.1", "2001:db8:30::/64");
  pool(30, "10.30.0.2", "10.30.0.50");
  assign(30, kVdc);
  sql("INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (30, '2001:db8:30::99')");
  Strings eight, nine;
  // The suffixes are hexadecimal, ::101 to ::109. The first eight go into one list and the ninth
  // into the other, which the next line completes to nine by putting the eight in front.
  for (int i = 1; i <= 9; ++i) (i <= 8 ? eight : nine).push_back(fmt::format("2001:db8:30::{:x}", 0x100 + i));
  nine.insert(nine.begin(), eight.begin(), eight.end());

  struct Case {
    const char* name;
    Strings v6;
    K kind;
    int code;
    std::string text;
  };
  // Repeats are first sought as text. 2001:db8:30::a and 2001:DB8:30::A differ as text, so that
  // pair gets past the duplicate check and the second is reported as allocated, under code -3074
  // instead of -3075.
  const Case cases[] = {
      {"nine addresses", nine, K::CreateIpv6LimitExceeded, -3071, "IPv6 addresses limit exceeded (max 8 per port)"},
      {"repeated text", {"2001:db8:30::1", "2001:db8:30::2", "2001:db8:30::1"}, K::CreateIpv6Duplicate, -3075,
       "Duplicate IPv6 address in request: 2001:db8:30::1"},
      {"same address in other letters", {"2001:db8:30::a", "2001:DB8:30::A"}, K::CreateIpv6AlreadyAllocated, -3074,
       "IPv6 address 2001:DB8:30::A is already allocated"},
      {"prefix length", {"2001:db8:30::1/64"}, K::CreateIpv6BadFormat, -3072,
       "Bad IPv6 address format: 2001:db8:30::1/64"},
      {"brackets", {"[2001:db8:30::1]"}, K::CreateIpv6BadFormat, -3072, "Bad IPv6 address format: [2001:db8:30::1]"},
      {"outside the prefix", {"2001:db8:31::1"}, K::CreateIpv6NotInPool, -3073,
       "IPv6 address 2001:db8:31::1 is absent at IP-pool"},
      {"reserved", {"2001:db8:30::99"}, K::CreateIpv6Reserved, -3076, "IPv6 address 2001:db8:30::99 is reserved"},
  };
  for (const auto& c : cases) {
    auto ports = create({{.network_id = 30, .address_v6 = c.v6}});
    ASSERT_FALSE(ports) << c.name;
    EXPECT_TRUE(is_vm_error(*ports.error().vm, c.kind, c.code, c.text)) << c.name;
  }
  EXPECT_EQ(count("network.ippool_port_allocations"), 0);  // every failure abandoned its transaction

  auto ok = create({{.network_id = 30, .address_v6 = eight}});
  ASSERT_TRUE(ok) << ok.error().text();
  // Eight is still within the limit. The family filter leaves out the IPv4 address that the same
  // port took from the pool.
  EXPECT_EQ(count(fmt::format("network.ippool_port_allocations WHERE port = {} AND family(address) = 6", (*ok)[0].port_id)), 8);
  // A second port may not take one of them.
  auto again = create({{.network_id = 30, .address_v6 = Strings{"2001:db8:30::105"}}});
  // ::105 is the fifth of the eight addresses just committed.
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_vm_error(*again.error().vm, K::CreateIpv6AlreadyAllocated, -3074,
                          "IPv6 address 2001:db8:30::105 is already allocated"));
}

TEST_F(CreatePorts, Ipv6FailureWinsOverTheGatewayWhenCreating) {
  network(31, 2, "10.31.0.0/24", "10.31.0.1", "2001:db8:31::/64");
  pool(31, "10.31.0.1", "10.31.0.9");
  assign(31, kVdc);
  // The request has two faults: .1 is the gateway of a type 2 network, and zz is no IPv6 address.
  // Only one error can come back, and callers must get the IPv6 one.
  auto ports = create({{.network_id = 31, .address = "10.31.0.1", .address_v6 = Strings{"zz"}}});
  ASSERT_FALSE(ports);
  EXPECT_TRUE(is_vm_error(*ports.error().vm, K::CreateIpv6BadFormat, -3072, "Bad IPv6 address format: zz"));
}

TEST_F(CreatePorts, AddressLimitCountsWhatTheVdcHoldsOnTheNetwork) {
  vdc(3);
  vm(50, 3);
  network(7, 1, "10.7.0.0/24", "10.7.0.1", "2001:db8:7::/64");
  pool(7, "10.7.0.2", "10.7.0.50");
  // vDC 2 may hold three addresses on network 7; vDC 3 is assigned to the same network with no
  // limit.
  assign(7, kVdc, 3);
  assign(7, 3);
  // Calls the limit check on its own, without creating a port, so it can be repeated after each
  // change in what is held.
  const auto check = [&](int vdc_id) {
    return flow([&](Tx& tx) { return net::check_addr_limit(tx, vdc_id, 7); });
  };
  // Another vDC's addresses do not count; an IPv6 address and a held one do.
  port(50, 7, 5, "02:00:00:00:07:01", "10.7.0.2");
  port(41, 7, 5, "02:00:00:00:07:02", "2001:db8:7::2");
  ASSERT_TRUE(check(kVdc)) << "one held";
  port(41, 7, 6, "02:00:00:00:07:03", "10.7.0.3", /*on_hold=*/true);
  ASSERT_TRUE(check(kVdc)) << "two held";
  // With two held, one port is admitted and takes an IPv4 and an IPv6 address: four then.
  auto admitted = create({{.network_id = 7, .slot = 1}});
  ASSERT_TRUE(admitted) << admitted.error().text();
  // The check looks at what is held already, not at what the new port will add. Two under a limit
  // of three lets the port in, its two addresses make four, and only the next check refuses.
  auto full = check(kVdc);
  ASSERT_FALSE(full);
  EXPECT_TRUE(is_vm_error(*full.error().vm, K::AddNicAddrLimitReached, -3550,
                          "address limit of network_id == 7 at vdc_id == 2 has been reached (limit == 3; used == 4)"));
  EXPECT_TRUE(check(3)) << "no limit";

  // vDC 9 has no assignment to network 7. The code is the same as for a full limit, but the text
  // differs because there are no figures to report.
  auto unassigned = flow([&](Tx& tx) { return net::check_addr_limit(tx, 9, 7); });
  ASSERT_FALSE(unassigned);
  EXPECT_TRUE(is_vm_error(*unassigned.error().vm, K::AddNicAddrLimitReached, -3550, "Failed to validate address limit"));
  // Zero and negative values are real limits, not another way to write "no limit": vDC 3 holds one
  // address and is refused under both.
  for (int limit : {0, -1}) {
    sql(fmt::format("UPDATE network.vdc_assignment SET addr_limit = {} WHERE vdc_id = 3", limit));
    EXPECT_FALSE(check(3)) << "limit " << limit;
  }
}

TEST_F(CreatePorts, SecondPortOverTheLimitFailsAfterTheFirstWasWritten) {
  // With one address held and a limit of two, the first port brings the count to two and the
  // second finds the limit reached.
  sql("UPDATE network.vdc_assignment SET addr_limit = 2 WHERE network_id = 12");
  hold({"10.1.0.2"});
  std::optional<long> ports_in_tx;
  // Calls flow directly rather than through create, so that the count can run in the same
  // transaction after the failure. That works because the refusal is not a failed SQL statement,
  // after which PostgreSQL would reject further queries until rollback.
  auto r = flow([&](Tx& tx) {
    auto out = net::create_vm_ports(tx, 127, kVm, kVdc, {{.network_id = 12, .slot = 1}, {.network_id = 12, .slot = 2}});
    auto n = tx.query("SELECT count(*) AS n FROM vm.vale_port_assignment WHERE machine_id = $1", kVm);
    // If the query fails, the optional stays empty and the comparison with 1 below fails too.
    if (n) ports_in_tx = (*n)[0].get<std::int64_t>("n");
    return out;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_vm_error(*r.error().vm, K::AddNicAddrLimitReached, -3550,
                          "address limit of network_id == 12 at vdc_id == 2 has been reached (limit == 2; used == 2)"));
  EXPECT_EQ(ports_in_tx, 1);  // the first port was in the transaction until it was abandoned
  EXPECT_EQ(count(fmt::format("vm.vale_port_assignment WHERE machine_id = {}", kVm)), 0);
}

TEST_F(CreatePorts, RequestChecksInOrder) {
  // Without an IPv4 CIDR this network is IPv6-only, the counterpart of network 12, which has no
  // IPv6 prefix.
  network(33, 1, nullptr, nullptr, "2001:db8:33::/64");
  assign(33, kVdc);
  network(34, 1, "10.34.0.0/24", "10.34.0.1", nullptr, /*ext_managed=*/true);
  assign(34, kVdc);
  network(35, 1, "10.35.0.0/24", "10.35.0.1");
  assign(35, kVdc);
  pool(35, "10.35.0.2", "10.35.0.9");
  struct Case {
    const char* name;
    net::NetworkPortInput port;
    std::uint16_t cluster_id;
    K kind;
    int code;
    std::string text;
  };
  // Cluster ids 0 and 3315 lie outside the accepted range, whereas 3314 is used successfully in
  // the next test. Network 99 was never set up and is reported by the limit check, since it has no
  // assignment to the vDC.
  const Case cases[] = {
      {"cluster id 0", {.network_id = 12}, 0, K::CreateVmGenerationFailed, -210,
       "VM generation failed: Unable to identify MAC prefix"},
      {"cluster id 3315", {.network_id = 12}, 3315, K::CreateVmGenerationFailed, -210,
       "VM generation failed: Unable to identify MAC prefix"},
      {"network not assigned to the vDC", {.network_id = 99}, 127, K::AddNicAddrLimitReached, -3550,
       "Failed to validate address limit"},
      {"IPv4 on an IPv6-only network", {.network_id = 33, .address = "10.0.0.5"}, 127, K::PortAddressFamilyConflict,
       -3577,
       "Network port address conflicts with skip or network IP family: IPv4 address is set but IPv4 is disabled for "
       "this port (skip_v4 or network has no IPv4 CIDR)"},
      {"IPv6 on an IPv4-only network", {.network_id = 12, .address_v6 = Strings{"2001:db8::5"}}, 127,
       K::PortAddressFamilyConflict, -3577,
       "Network port address conflicts with skip or network IP family: IPv6 addresses are set but IPv6 is disabled "
       "for this port (skip_v6 or network has no IPv6 CIDR)"},
      {"federative network without MAC", {.network_id = 34, .address = "10.34.0.5"}, 127, K::CreateVmGenerationFailed,
       -210, "VM generation failed: port MAC must be provided for federative network"},
      {"federative network, MAC with a blank", {.network_id = 34, .address = "10.34.0.5", .mac = "aa:bb:cc:dd:ee:ff "},
       127, K::CreateVmGenerationFailed, -210, "VM generation failed: port MAC has bad format: aa:bb:cc:dd:ee:ff "},
      {"federative network, empty MAC", {.network_id = 34, .address = "10.34.0.5", .mac = ""}, 127,
       K::CreateVmGenerationFailed, -210, "VM generation failed: port MAC has bad format: "},
  };
  for (const auto& c : cases) {
    // A valid port on network 35 leads every request, so the final count of zero also proves that
    // a good port does not survive a bad neighbour.
    auto ports = create({{.network_id = 35, .slot = 1}, c.port}, c.cluster_id);
    ASSERT_FALSE(ports) << c.name;
    EXPECT_TRUE(is_vm_error(*ports.error().vm, c.kind, c.code, c.text)) << c.name;
  }
  // The cluster id is checked even when no port is requested.
  auto empty = create({}, 0);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(is_vm_error(*empty.error().vm, K::CreateVmGenerationFailed, -210,
                          "VM generation failed: Unable to identify MAC prefix"));
  // With a valid cluster id an empty request succeeds and returns an empty list.
  auto nothing = create({});
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(count("network.vale_port"), 0);
}

TEST_F(CreatePorts, MacIsMadeOnOrdinaryNetworksAndKeptOnFederativeOnes) {
  network(34, 1, "10.34.0.0/24", "10.34.0.1", nullptr, /*ext_managed=*/true);
  assign(34, kVdc);
  // The first two ports name the same MAC in different letter case. They don't clash, because
  // network 12 discards the requester's MAC and makes its own.
  auto ports = create({{.network_id = 12, .mac = "aa:bb:cc:dd:ee:ff", .slot = 1},
                       {.network_id = 34, .address = "10.34.0.5", .mac = "AA:BB:CC:DD:EE:FF", .slot = 2},
                       {.network_id = 12, .skip_v4 = true, .slot = -4}},
                      3314);
  ASSERT_TRUE(ports) << ports.error().text();
  // The prefix depends on the cluster id: 3314 gives fa:fe where 127 gives ca:7f.
  EXPECT_THAT((*ports)[0].mac, ::testing::MatchesRegex("fa:fe(:[0-9a-f]{2}){4}"));
  EXPECT_EQ((*ports)[1].mac, "AA:BB:CC:DD:EE:FF");  // the requester's text in the record
  EXPECT_EQ(scalar(fmt::format("SELECT port_mac FROM network.vale_port WHERE id = {}", (*ports)[1].port_id)),
            "aa:bb:cc:dd:ee:ff");
  // skip_v4: no IPv4 values, the MTU all the same; slot -4 is stored as 0.
  const auto& p = (*ports)[2];
  // One expression covers all five IPv4 fields: a single one that is set would make it true.
  EXPECT_FALSE(p.address || p.gw || p.net_mask || p.ci_netmask || p.net_cidr);
  EXPECT_EQ(p.mtu, 1500);
  EXPECT_EQ(scalar(fmt::format("SELECT slot FROM vm.vale_port_assignment WHERE port_id = {}", p.port_id)), "0");
  EXPECT_EQ(count(fmt::format("network.ippool_port_allocations WHERE port = {}", p.port_id)), 0);
}

TEST_F(CreatePorts, MadeMacInUseIsDrawnAgainWithinABound) {
  port(41, 12, 5, "ca:7f:00:00:00:01");
  // Stored in capitals, this MAC must still count as taken when the draw yields it in lower case.
  port(41, 12, 6, "CA:7F:00:00:00:02");
  // The draws supply the last four bytes in turn: 1 and 2 are taken, so the third try gives
  // ca:7f:00:00:00:03.
  auto ports = create({{.network_id = 12}}, 127, net_test::draws({{0, 0, 0, 1}, {0, 0, 0, 2}, {0, 0, 0, 3}}));
  ASSERT_TRUE(ports) << ports.error().text();
  EXPECT_EQ((*ports)[0].mac, "ca:7f:00:00:00:03");

  // The single scripted draw is taken already and has to serve every try, so the search must give
  // up after 16 instead of looping for ever.
  auto stuck = create({{.network_id = 12}}, 127, net_test::draws({{0, 0, 0, 1}}));
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(is_vm_error(*stuck.error().vm, K::CreateVmGenerationFailed, -210,
                          "VM generation failed: no free port MAC found in 16 draws"));
}

TEST_F(CreatePorts, UniqueMacIndexDecidesAgainstAConcurrentInsert) {
  // Another transaction stores ca:7f:00:00:00:09 and has not committed: our count does not see
  // it, our insert waits for it, is refused once it commits, and the next draw is taken.
  net_test::HeldTx other(*pool_, [](Tx& tx) {
    return tx.execute("INSERT INTO network.vale_port (network_id, port_mac) VALUES (12, 'ca:7f:00:00:00:09')");
  });
  ASSERT_EQ(other.body_error(), "");
  // decltype does not evaluate its operand, so no port is created here; the optional is filled
  // later by the thread.
  std::optional<decltype(create({}))> ports;
  std::thread creator([&] { ports = create({{.network_id = 12}}, 127, net_test::draws({{0, 0, 0, 9}, {0, 0, 0, 10}})); });
  // Waits until the insert is really blocked on the other transaction. Committing earlier could
  // let the count see the MAC, and the index would not be put to the test.
  ASSERT_TRUE(wait_for_waiters("transactionid"));
  EXPECT_EQ(other.commit(), "");
  // The join comes before ports is read, since the thread writes to it.
  creator.join();
  ASSERT_TRUE(*ports) << (*ports).error().text();
  // The second draw, decimal 10, is 0a in the MAC.
  EXPECT_EQ((**ports)[0].mac, "ca:7f:00:00:00:0a");
  EXPECT_EQ(count("network.vale_port WHERE port_mac = 'ca:7f:00:00:00:0a'"), 1);
}

TEST_F(CreatePorts, ConcurrentCreationsOnOneNetworkGetDifferentAddressesAndMacs) {
  network(40, 1, "10.40.0.0/24", "10.40.0.1", "2001:db8:40::/64");
  pool(40, "10.40.0.2", "10.40.0.9");
  assign(40, kVdc);
  vm(42, kVdc);
  // Both vectors have their final size before the threads start, and each thread writes only to
  // its own index, so no mutex is needed.
  std::vector<std::optional<net_test::Failure>> errors(2);
  std::vector<net::CreatedVmPort> made(2);
  // Both draw the same MAC first; the first creation stays open a while, so the second runs
  // into its locks.
  const auto run = [&](int i, int vm_id) {
    auto r = flow([&](Tx& tx) {
      auto out = net::create_vm_ports(tx, 127, vm_id, kVdc, {{.network_id = 40}},
                                      net_test::draws({{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 3, 6}}));
      // The pause lies inside the flow's body, so the transaction and its locks stay open. The
      // second thread starts after about 100 ms, well within these 300 ms.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return out;
    });
    if (r) made[static_cast<std::size_t>(i)] = (*r)[0];
    else errors[static_cast<std::size_t>(i)] = r.error();
  };
  std::thread first(run, 0, kVm);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second(run, 1, 42);
  first.join();
  second.join();
  ASSERT_FALSE(errors[0]) << errors[0]->text();
  ASSERT_FALSE(errors[1]) << errors[1]->text();
  EXPECT_NE(made[0].address, made[1].address);
  EXPECT_NE(made[0].mac, made[1].mac);
  // inet ordering puts IPv4 before IPv6. The two lowest addresses of each family are in use, so
  // the MAC drawn twice left no gap in the pool.
  EXPECT_EQ(scalar("SELECT string_agg(host(address), ',' ORDER BY address) FROM network.ippool_port_allocations "
                   "WHERE network = 40"),
            "10.40.0.2,10.40.0.3,2001:db8:40::1,2001:db8:40::2");
}

TEST_F(CreatePorts, PoolLocksAreTakenInAscendingNetworkIdBeforeTheFirstPort) {
  network(60, 1, "10.60.0.0/24", "10.60.0.1");
  pool(60, "10.60.0.2", "10.60.0.9");
  assign(60, kVdc);
  network(61, 1, "10.61.0.0/24", "10.61.0.1");
  pool(61, "10.61.0.2", "10.61.0.9");
  assign(61, kVdc);
  // Someone holds network 60's pool. A request naming 61 first must wait for 60 before it
  // takes 61, so 61 stays free meanwhile.
  net_test::HeldTx holder(*pool_, [](Tx& tx) { return net::lock_network_ip_pool(tx, 60); });
  ASSERT_EQ(holder.body_error(), "");
  std::optional<decltype(create({}))> ports;
  // With a fixed order, two requests naming the same networks in opposite order cannot each hold
  // the pool lock that the other waits for.
  std::thread creator([&] { ports = create({{.network_id = 61, .slot = 1}, {.network_id = 60, .slot = 2}}); });
  ASSERT_TRUE(wait_for_waiters("advisory"));
  // The try-lock succeeds only if the creator has not taken 61 yet, so it must run before the
  // holder commits. Being bound to its transaction, the lock goes when that ends and does not hold
  // up the creator.
  EXPECT_EQ(scalar(fmt::format("SELECT pg_try_advisory_xact_lock({}, 61)", net::kIpPoolLockClass)), "t");
  EXPECT_EQ(holder.commit(), "");
  creator.join();
  ASSERT_TRUE(*ports) << (*ports).error().text();
  EXPECT_EQ((**ports)[0].network_id, 61);  // ports still come in request order
}

TEST_F(CreatePorts, ThirdOfThreeFailingInItsIpv6StepReturnsOnlyTheError) {
  // A /126 spans just four addresses, ::0 to ::3, so automatic IPv6 addresses run out within three
  // ports, while the IPv4 pool with its eight could serve them all.
  network(36, 1, "10.36.0.0/24", "10.36.0.1", "2001:db8:36::/126");
  pool(36, "10.36.0.2", "10.36.0.9");
  assign(36, kVdc);
  auto ports = create({{.network_id = 36, .slot = 1}, {.network_id = 36, .slot = 2}, {.network_id = 36, .slot = 3}});
  ASSERT_FALSE(ports);
  EXPECT_TRUE(is_vm_error(*ports.error().vm, K::CreateIpv6PoolExhausted, -3078, "IPv6 IP-pool is depleted"));
  // Ports made earlier in the request must vanish with the one that failed.
  EXPECT_EQ(count("network.vale_port"), 0);
}

TEST_F(CreatePorts, VdcNetworkScope) {
  network(37, 2, "10.37.0.0/24", nullptr);
  // Gives network 37 a creator, while network 12 keeps none, so the scope rows show both a set and
  // an empty value.
  sql("UPDATE network.network_instance SET creator = 5 WHERE id = 37");
  assign(37, kVdc);
  // An assignment to a vDC that has no management.vdc row is not listed.
  network(38, 1, "10.38.0.0/24", nullptr);
  sql("INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (38, 77)");
  // The return type is spelled out because the lambda returns both a vector and ndd::unexpected,
  // from which no single type can be deduced. Fetch errors are rewrapped as the DispatcherError
  // named in that type.
  auto scope = flow([](Tx& tx) -> ndd::Result<std::vector<net::NetScopeRow>, ndd::error::DispatcherError> {
    auto rows = net::fetch_vdc_network_scope(tx, kVdc);
    if (!rows) return ndd::unexpected(ndd::error::DispatcherError::DatabaseError(rows.error().text()));
    auto none = net::fetch_vdc_network_scope(tx, 77);
    // A listed row for vDC 77 is turned into an error, so the assertion on scope reports it
    // together with real query failures.
    if (!none || !none->empty()) return ndd::unexpected(ndd::error::DispatcherError::DatabaseError("vDC 77 listed"));
    return *rows;
  });
  ASSERT_TRUE(scope) << scope.error().text();
  // Rows become tuples so that they can be compared without regard to order, with an empty
  // optional standing for a NULL creator.
  std::vector<std::tuple<int, std::optional<int>, std::optional<int>>> got;
  for (const auto& r : *scope) got.emplace_back(r.network_id, r.network_type_id, r.network_creator);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(std::tuple(12, std::optional(1), std::optional<int>()),
                                                    std::tuple(37, std::optional(2), std::optional(5))));
}

}  // namespace
