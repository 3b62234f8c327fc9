// Adding one NIC to a VM in the caller's transaction, and removing one in a transaction of its own.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/entities/network/nic_removal.hpp"
#include "db/entities/network/ports.hpp"
#include "db/tx.hpp"
#include "fixture.hpp"

// Its own names, apart from those of the suite's other files it is compiled with.
namespace nic_test {
namespace {

namespace net = ndd::db::entities::network;
using ndd::db::Tx;
using K = ndd::error::VmError::Kind;
using net_test::is_vm_error;
using Strings = std::vector<std::string>;

// The VM and VDC both fixtures below work on. VM 41 is a second machine in the same VDC.
constexpr int kVm = 40;
constexpr int kVdc = 2;

// Network 12 has IPv4 alone and network 13 has both families, and both are assigned to the VDC
// with no address limit. add() runs in flow(), so a refused NIC is rolled back and the tests can
// count rows to prove that nothing stayed behind.
class AddNic : public net_test::NetDb {
 protected:
  void SetUp() override {
    NetDb::SetUp();
    // Stops when the base fixture failed, because the inserts below need its connection.
    if (HasFatalFailure()) return;
    vdc(kVdc);
    vm(kVm, kVdc);
    vm(41, kVdc);
    network(12, 1, "10.1.0.0/24", "10.1.0.1");
    pool(12, "10.1.0.2", "10.1.0.20");
    assign(12, kVdc);
    network(13, 1, "10.3.0.0/24", "10.3.0.1", "2001:db8:3::/64");
    pool(13, "10.3.0.2", "10.3.0.20");
    assign(13, kVdc);
    // Sets the stamp far back, so that any later update to the current time shows up in
    // vm_touched(). It comes after the machines are inserted, or it would miss them.
    sql("UPDATE vm.machine SET modified = '2001-01-01 00:00:00+00'");
  }
  // The default cluster id 127 is 7f in hex, which is the second octet of the MACs made for these
  // ports (ca:7f:...).
  auto add(net::NetworkPortInput nic, std::uint16_t cluster_id = 127, int vm_id = kVm) {
    return flow([&](Tx& tx) { return net::add_vm_nic(tx, cluster_id, vm_id, kVdc, nic); });
  }
  // PostgreSQL sends a boolean as the text t or f, hence the comparison with "t". An unknown VM
  // gives an empty string and so counts as untouched.
  bool vm_touched(int vm_id = kVm) {
    return scalar(fmt::format("SELECT modified > '2001-01-01 00:00:00+00' FROM vm.machine WHERE id = {}", vm_id)) == "t";
  }
};

// Follows one NIC through what the caller gets back and what is stored. The two differ in the
// slot: the caller sees 0, 1, 2 and so on, while the assignment table holds that number plus 4.
TEST_F(AddNic, StoresThePortInTheRequestedSlotAndReturnsIt) {
  auto nic = add({.network_id = 12, .mac = "02:00:00:00:00:01", .ip_guard = 1, .slot = 2});
  ASSERT_TRUE(nic) << nic.error().text();
  EXPECT_EQ(nic->slot, 2);
  EXPECT_THAT(nic->port_mac, ::testing::MatchesRegex("ca:7f(:[0-9a-f]{2}){4}"));  // the requested MAC is ignored
  EXPECT_EQ(nic->address, "10.1.0.2");
  EXPECT_EQ(nic->gw, "10.1.0.1");
  EXPECT_EQ(nic->net_mask, 24);
  EXPECT_EQ(nic->ci_netmask, "255.255.255.0");
  EXPECT_EQ(nic->net_cidr, "10.1.0.0/24");
  // Reads as VM 40, stored slot 6 (requested slot 2 plus 4), not on hold.
  EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('/', machine_id, slot, on_hold) FROM vm.vale_port_assignment "
                               "WHERE port_id = {}", nic->port_id)),
            "40/6/f");
  // The rate limit is tested with IS NULL because concat_ws leaves out NULL arguments, and a
  // missing limit would otherwise vanish from the text unnoticed.
  EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('/', port_mac, ip_guard, ratelimit_mbits IS NULL) FROM "
                               "network.vale_port WHERE id = {}", nic->port_id)),
            nic->port_mac + "/t/t");
  EXPECT_TRUE(vm_touched());
  EXPECT_EQ(count("network.ippool_port_allocations"), 1);  // no IPv6 prefix: IPv6 skipped

  // Slot 0 is stored as 4; an empty IPv6 list on a dual-stack network gets one automatic address.
  auto dual = add({.network_id = 13, .ip_guard = 0, .ratelimit_mbits = 50, .address_v6 = Strings{}, .slot = 0});
  ASSERT_TRUE(dual) << dual.error().text();
  EXPECT_EQ(dual->slot, 0);
  EXPECT_EQ(scalar(fmt::format("SELECT slot FROM vm.vale_port_assignment WHERE port_id = {}", dual->port_id)), "4");
  EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('/', ip_guard, ratelimit_mbits) FROM network.vale_port WHERE id = {}",
                               dual->port_id)),
            "f/50");
  // PostgreSQL sorts IPv4 addresses before IPv6 ones, so the order of this list is fixed.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(host(address), ',' ORDER BY address) FROM "
                               "network.ippool_port_allocations WHERE port = {}", dual->port_id)),
            "10.3.0.2,2001:db8:3::1");
}

// Stored slots 7 and 8 are the caller's slots 3 and 4. The first is in use, the second belongs to
// an assignment on hold.
TEST_F(AddNic, SlotIsProbedFirstAndHeldAssignmentsDoNotOccupyIt) {
  port(kVm, 12, 7, "02:00:00:00:00:07");
  port(kVm, 12, 8, "02:00:00:00:00:08", nullptr, /*on_hold=*/true);
  for (int network_id : {12, 99}) {  // the slot error comes before the network is read
    // Network 99 does not exist. If the network were read first, the second round would report it
    // as not found instead of naming the slot.
    auto taken = add({.network_id = network_id, .slot = 3});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(is_vm_error(*taken.error().vm, K::AddNicSlotOccupied, -3545, "Slot 3 occupied already"));
  }
  auto beside_held = add({.network_id = 12, .slot = 4});
  ASSERT_TRUE(beside_held) << beside_held.error().text();
  // The held row and the new one now share stored slot 8, so slots are unique among assignments
  // that are not on hold, not across the whole table.
  EXPECT_EQ(count(fmt::format("vm.vale_port_assignment WHERE machine_id = {} AND slot = 8", kVm)), 2);
}

// Each case is built to fail on one particular check, and the exact text shows which check
// answered. Where an input breaks two rules, the expected error also fixes their order.
TEST_F(AddNic, Refusals) {
  network(34, 1, "10.34.0.0/24", "10.34.0.1", nullptr, /*ext_managed=*/true);
  assign(34, kVdc);
  network(35, 2, "10.35.0.0/24", "10.35.0.1", "2001:db8:35::/64");
  pool(35, "10.35.0.1", "10.35.0.5");
  assign(35, kVdc);
  struct Case {
    const char* name;
    net::NetworkPortInput nic;
    std::uint16_t cluster_id;
    K kind;
    int code;
    std::string text;
  };
  // The first case has a valid MAC and address, leaving cluster id 0 as the sole reason to refuse.
  // The MAC with a leading blank is rejected and quoted unchanged, hence the two spaces in its
  // text. Nine IPv6 addresses are one more than the limit of 8.
  const Case cases[] = {
      {"cluster id 0 on a federative network", {.network_id = 34, .address = "10.34.0.5", .mac = "aa:bb:cc:dd:ee:ff"},
       0, K::AddNicCreateFailed, -3549, "Failed to add nic: Unable to identify MAC prefix"},
      {"no such network", {.network_id = 99}, 127, K::AddNicCreateFailed, -3549,
       "Failed to add nic: network_instance id=99 not found"},
      {"IPv6 on an IPv4-only network", {.network_id = 12, .address_v6 = Strings{"2001:db8::1"}}, 127,
       K::PortAddressFamilyConflict, -3577,
       "Network port address conflicts with skip or network IP family: IPv6 addresses are set but IPv6 is disabled "
       "for this port (skip_v6 or network has no IPv6 CIDR)"},
      {"federative network without MAC", {.network_id = 34, .address = "10.34.0.5"}, 127, K::AddNicCreateFailed, -3549,
       "Failed to add nic: port MAC must not be empty for federative network"},
      {"federative MAC with a leading blank", {.network_id = 34, .address = "10.34.0.5", .mac = " AA:BB:CC:00:11:22"},
       127, K::AddNicCreateFailed, -3549, "Failed to add nic: port MAC has bad format:  AA:BB:CC:00:11:22"},
      {"externally managed pool without address", {.network_id = 34, .mac = "aa:bb:cc:00:11:22"}, 127,
       K::AddNicCreateFailed, -3549,
       "Failed to add nic: Network ID==34 has ext_managed_ippool flag set so exact address should be used"},
      // Adding a NIC checks the gateway before the IPv6 step.
      {"gateway with a bad IPv6 text", {.network_id = 35, .address = "10.35.0.1", .address_v6 = Strings{"zz"}}, 127,
       K::AddNicCreateFailed, -3549, "Failed to add nic: The address 10.35.0.1 is used already as default GW at this network"},
      {"bad IPv6 text", {.network_id = 35, .address_v6 = Strings{"2001:db8:35::1/64"}}, 127, K::AddNicIpv6BadFormat,
       -3572, "Bad IPv6 address format: 2001:db8:35::1/64"},
      {"nine IPv6 addresses",
       {.network_id = 35,
        .address_v6 = Strings{"2001:db8:35::1", "2001:db8:35::2", "2001:db8:35::3", "2001:db8:35::4", "2001:db8:35::5",
                              "2001:db8:35::6", "2001:db8:35::7", "2001:db8:35::8", "2001:db8:35::9"}},
       127, K::AddNicIpv6LimitExceeded, -3571, "IPv6 addresses limit exceeded (max 8 per port)"},
  };
  for (const auto& c : cases) {
    auto nic = add(c.nic, c.cluster_id);
    ASSERT_FALSE(nic) << c.name;
    EXPECT_TRUE(is_vm_error(*nic.error().vm, c.kind, c.code, c.text)) << c.name;
  }
  // Checked once after the loop: no port from any of the cases was committed, including those that
  // fail late, at the IPv6 step.
  EXPECT_EQ(count("network.vale_port"), 0);
  EXPECT_FALSE(vm_touched());
}

// On network 34 the caller's MAC is used, where network 12 above ignored it and made its own.
TEST_F(AddNic, FederativeMacIsKeptAsWritten) {
  network(34, 1, "10.34.0.0/24", "10.34.0.1", nullptr, /*ext_managed=*/true);
  assign(34, kVdc);
  // Blanks around an address are trimmed, as the result below shows, although a blank before a MAC
  // is refused.
  auto nic = add({.network_id = 34, .address = " 10.34.0.9 ", .mac = "AA:BB:CC:00:11:22", .skip_v6 = true});
  ASSERT_TRUE(nic) << nic.error().text();
  EXPECT_EQ(nic->port_mac, "AA:BB:CC:00:11:22");
  EXPECT_EQ(nic->address, "10.34.0.9");
  // The caller gets the MAC back in its own spelling, while the database column gives it in lower
  // case. Code comparing the two has to allow for that.
  EXPECT_EQ(scalar(fmt::format("SELECT port_mac FROM network.vale_port WHERE id = {}", nic->port_id)), "aa:bb:cc:00:11:22");
  // No pool was filled for network 34, so this row was added by the call itself: on an externally
  // managed pool, using an address also blocks it.
  EXPECT_EQ(count("network.ippool_blockaddr WHERE network_id = 34 AND an_address = '10.34.0.9'"), 1);
}

// A NIC may have neither address family, and a failure late in add_vm_nic relies on the caller to
// roll back what was already written.
TEST_F(AddNic, SkippedFamiliesAndAFailedIpv6StepLeaveOnlyTheTransaction) {
  // An address of blanks counts as no address, so it does not clash with skip_v4.
  auto bare = add({.network_id = 13, .address = "  ", .skip_v4 = true, .skip_v6 = true, .slot = 1});
  ASSERT_TRUE(bare) << bare.error().text();
  // With IPv4 skipped, the gateway, mask and CIDR are absent too, although network 13 has them.
  EXPECT_FALSE(bare->address || bare->gw || bare->net_mask || bare->ci_netmask || bare->net_cidr);
  EXPECT_EQ(count(fmt::format("network.ippool_port_allocations WHERE port = {}", bare->port_id)), 0);
  EXPECT_EQ(count(fmt::format("vm.vale_port_assignment WHERE port_id = {}", bare->port_id)), 1);

  sql("INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (13, '2001:db8:3::7')");
  std::optional<long> in_tx;
  auto failed = flow([&](Tx& tx) {
    // This calls add_vm_nic inside flow() directly instead of using add(), because the next query
    // has to look at the same transaction after the refusal and before the rollback.
    auto out = net::add_vm_nic(tx, 127, kVm, kVdc, {.network_id = 13, .address_v6 = Strings{"2001:db8:3::7"}, .slot = 2});
    // The refusal is the flow's own and not a failed statement, so the transaction still accepts
    // queries. The earlier NIC has no addresses, so the one IPv4 row counted is that of the
    // refused NIC.
    auto n = tx.query("SELECT count(*) AS n FROM network.ippool_port_allocations WHERE family(address) = 4");
    if (n) in_tx = (*n)[0].get<std::int64_t>("n");
    return out;
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_vm_error(*failed.error().vm, K::AddNicIpv6Reserved, -3576, "IPv6 address 2001:db8:3::7 is reserved"));
  EXPECT_EQ(in_tx, 1);  // the port's IPv4 address was written in the transaction
  EXPECT_EQ(count("network.ippool_port_allocations"), 0);
  // The one port left is the NIC without addresses. The refused NIC's port went with its
  // transaction.
  EXPECT_EQ(count("network.vale_port"), 1);
}

// The limit applies to a VDC on one network, counts both families, and includes addresses held by
// the VDC's other VMs. With a limit of 3 and 2 in use on VM 41, one more address fits and two do
// not.
TEST_F(AddNic, AddressLimitIsCheckedUnderThePoolLockCountingTheNewAddresses) {
  sql("UPDATE network.vdc_assignment SET addr_limit = 3 WHERE network_id = 13");
  port(41, 13, 5, "02:00:00:00:00:05", "10.3.0.20");
  port(41, 13, 6, "02:00:00:00:00:06", "2001:db8:3::20");
  // An IPv4 and an automatic IPv6 address would make four.
  auto dual = add({.network_id = 13, .slot = 1});
  ASSERT_FALSE(dual);
  // The text reports 2 as used, which is the number before this request. The request is refused
  // because 2 + 2 = 4 exceeds 3.
  EXPECT_TRUE(is_vm_error(*dual.error().vm, K::AddNicAddrLimitReached, -3550,
                          "address limit of network_id == 13 at vdc_id == 2 has been reached (limit == 3; used == 2)"));
  // Slot 1 is free again because the refused NIC was rolled back. One IPv4 address brings the
  // total to 3, exactly the limit, which is allowed.
  auto single = add({.network_id = 13, .skip_v6 = true, .slot = 1});
  ASSERT_TRUE(single) << single.error().text();
  // An automatic IPv6 address alone would be the fourth, so leaving out IPv4 does not get round
  // the limit.
  auto over = add({.network_id = 13, .skip_v4 = true, .slot = 2});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().vm->as<ndd::error::VmError>()->kind(), K::AddNicAddrLimitReached);

  vdc(9);
  vm(90, 9);
  // VDC 9 exists but has no assignment row for network 13. That gives the same kind and code as a
  // reached limit, with a different text.
  auto unassigned = flow([&](Tx& tx) { return net::add_vm_nic(tx, 127, 90, 9, {.network_id = 13}); });
  ASSERT_FALSE(unassigned);
  EXPECT_TRUE(is_vm_error(*unassigned.error().vm, K::AddNicAddrLimitReached, -3550, "Failed to validate address limit"));
}

// Two transactions ask for the same slot while the first is still open. The second cannot see the
// first's uncommitted row, so it can report the slot as occupied only by waiting for the first to
// end.
TEST_F(AddNic, ConcurrentAdditionsToOneSlotOneWins) {
  // Each thread writes to its own element, and the elements are read after both joins, so no mutex
  // is needed.
  std::vector<std::optional<net_test::Failure>> errors(2);
  const auto run = [&](int i) {
    auto r = flow([&](Tx& tx) {
      auto out = net::add_vm_nic(tx, 127, kVm, kVdc, {.network_id = 12, .slot = 1});
      // Keeps the first transaction open for 300 ms after its NIC is written. The second thread
      // starts about 100 ms in, while the slot is taken but not committed.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return out;
    });
    if (!r) errors[static_cast<std::size_t>(i)] = r.error();
  };
  std::thread first(run, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second(run, 1);
  first.join();
  second.join();
  ASSERT_FALSE(errors[0]) << errors[0]->text();
  ASSERT_TRUE(errors[1]);
  EXPECT_TRUE(is_vm_error(*errors[1]->vm, K::AddNicSlotOccupied, -3545, "Slot 1 occupied already"));
  EXPECT_EQ(count("network.vale_port"), 1);
}

// Network 12 keeps its own pool, and network 14 has an externally managed one whose blocked
// addresses are given back on removal. No VDC assignment is set up, as removal works without one.
class RemoveNic : public net_test::NetDb {
 protected:
  void SetUp() override {
    NetDb::SetUp();
    if (HasFatalFailure()) return;
    vdc(kVdc);
    vm(kVm, kVdc);
    vm(41, kVdc);
    network(12, 1, "10.1.0.0/24", "10.1.0.1", "2001:db8:1::/64");
    pool(12, "10.1.0.2", "10.1.0.20");
    network(14, 1, "10.4.0.0/24", "10.4.0.1", nullptr, /*ext_managed=*/true);
    sql("INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (14, '10.4.0.9'), (14, '10.4.0.10'), "
        "(14, '10.4.0.99')");
    sql("UPDATE vm.machine SET modified = '2001-01-01 00:00:00+00'");
  }
  // remove_vm_nic takes the pool and runs its own transaction, so flow() is not used here and
  // failures to begin or commit come back as DispatcherError too.
  auto remove(int vm_id, int port_id) { return nivaro_test::run(net::remove_vm_nic(*pool_, vm_id, port_id)); }
  bool vm_touched(int vm_id = kVm) {
    return scalar(fmt::format("SELECT modified > '2001-01-01 00:00:00+00' FROM vm.machine WHERE id = {}", vm_id)) == "t";
  }
  // Adds up the port, its allocations and its assignment. A port with one address gives 3, with
  // two addresses 4, and one that is fully removed 0.
  long rows_of(int port_id) {
    return count(fmt::format("network.vale_port WHERE id = {}", port_id)) +
           count(fmt::format("network.ippool_port_allocations WHERE port = {}", port_id)) +
           count(fmt::format("vm.vale_port_assignment WHERE port_id = {}", port_id));
  }
  // A row here that names the port is what makes removal put it on hold instead of deleting it.
  void hold_for_snapshot(int vm_id, int port_id) {
    sql(fmt::format("INSERT INTO vm.snap_cfg_holder (guid, vm_id, port_id, cpus, ram) VALUES (1, {}, {}, 1, 1)", vm_id,
                    port_id));
  }
};

TEST_F(RemoveNic, DeletesThePortItsAddressesAndAssignment) {
  const int p = port(kVm, 12, 5, "02:00:00:00:00:01", "10.1.0.2");
  // port() stores at most one address, so the second one, of the other family, is added by hand.
  sql(fmt::format("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ({}, '2001:db8:1::1', 12)", p));
  const int other = port(kVm, 12, 6, "02:00:00:00:00:02", "10.1.0.3");
  auto r = remove(kVm, p);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(rows_of(p), 0);
  EXPECT_EQ(rows_of(other), 3);
  EXPECT_EQ(count("network.ippool_blockaddr WHERE network_id = 12"), 19);  // not externally managed: pool kept
  EXPECT_TRUE(vm_touched());
}

TEST_F(RemoveNic, ReleasesEveryBlockedAddressOfAnExternallyManagedPool) {
  const int p = port(kVm, 14, 5, "02:00:00:00:00:01", "10.4.0.10");
  sql(fmt::format("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES ({}, '10.4.0.9', 14)", p));
  auto r = remove(kVm, p);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(scalar("SELECT string_agg(host(an_address), ',') FROM network.ippool_blockaddr WHERE network_id = 14"),
            "10.4.0.99");
  EXPECT_EQ(rows_of(p), 0);
}

TEST_F(RemoveNic, APortASnapshotHoldsStaysOnHold) {
  const int p = port(kVm, 14, 5, "02:00:00:00:00:01", "10.4.0.9");
  hold_for_snapshot(kVm, p);
  auto r = remove(kVm, p);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(count("network.ippool_blockaddr WHERE an_address = '10.4.0.9'"), 0);
  EXPECT_EQ(count(fmt::format("network.vale_port WHERE id = {} AND on_hold", p)), 1);
  EXPECT_EQ(count(fmt::format("network.ippool_port_allocations WHERE port = {} AND on_hold", p)), 1);
  EXPECT_EQ(count(fmt::format("vm.vale_port_assignment WHERE port_id = {} AND on_hold", p)), 1);
  // On this path the VM's modified stamp is left alone, unlike after a real deletion.
  EXPECT_FALSE(vm_touched());
}

// Removing a port that the given VM does not own succeeds and does nothing. A caller cannot tell
// from the result whether anything was removed.
TEST_F(RemoveNic, AnotherVmsPortOrAnUnknownPortChangesNothing) {
  const int theirs = port(41, 14, 5, "02:00:00:00:00:01", "10.4.0.9");
  const int held = port(41, 12, 6, "02:00:00:00:00:02", "10.1.0.2");
  hold_for_snapshot(41, held);
  // The three ids cover the three ways to do harm or fail: releasing another VM's blocked address,
  // putting another VM's snapshot port on hold, and looking up a port that does not exist.
  for (int port_id : {theirs, held, 9999}) {
    auto r = remove(kVm, port_id);
    ASSERT_TRUE(r) << r.error().debug_string();
  }
  EXPECT_EQ(rows_of(theirs), 3);
  EXPECT_EQ(rows_of(held), 3);
  EXPECT_EQ(count("network.vale_port WHERE on_hold") + count("vm.vale_port_assignment WHERE on_hold"), 0);
  EXPECT_EQ(count("network.ippool_blockaddr WHERE network_id = 14"), 3);
  EXPECT_FALSE(vm_touched());
  EXPECT_FALSE(vm_touched(41));
}

// A trigger makes one step of the removal fail per round. The same port serves all rounds, which
// works because every failure must leave its rows exactly as they were.
TEST_F(RemoveNic, FailuresRollEverythingBack) {
  const int p = port(kVm, 14, 5, "02:00:00:00:00:01", "10.4.0.9");
  sql("CREATE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused by test'; END $$");
  struct Case {
    const char* name;
    const char* trigger;
    bool hold;
    K kind;
    int code;
    std::string text;
  };
  // The second column is the middle part of a CREATE TRIGGER statement and decides which step
  // breaks. The hold case needs a snapshot row to reach its update. The kind tells the failed step
  // apart, except that deleting and committing share one and differ in their text.
  const Case cases[] = {
      {"releasing a blocked address", "BEFORE DELETE ON network.ippool_blockaddr FOR EACH ROW", false,
       K::RemoveNicBlockaddrError, -3752, "DB error while removing a NIC"},
      {"putting the port on hold", "BEFORE UPDATE ON network.vale_port FOR EACH ROW", true, K::RemoveNicHoldError, -3727,
       "DB error while setting the hold: Query Error: error returned from database: refused by test"},
      {"removing the port", "BEFORE DELETE ON network.vale_port FOR EACH ROW", false, K::RemoveNicDeleteError, -3729,
       "DB error while removing a NIC: Execution Error: error returned from database: refused by test"},
      // A deferred check fails only at commit.
      {"committing", "AFTER UPDATE ON vm.machine DEFERRABLE INITIALLY DEFERRED FOR EACH ROW", false,
       K::RemoveNicDeleteError, -3729, "DB error while removing a NIC: txn commit: "},
  };
  for (const auto& c : cases) {
    // PostgreSQL accepts DEFERRABLE on constraint triggers alone, so the word CONSTRAINT is added
    // for the commit case.
    sql(fmt::format("CREATE {}TRIGGER refuse {} EXECUTE FUNCTION test_refuse()",
                    std::string_view(c.trigger).find("DEFERRABLE") != std::string_view::npos ? "CONSTRAINT " : "",
                    c.trigger));
    if (c.hold) hold_for_snapshot(kVm, p);
    auto r = remove(kVm, p);
    ASSERT_FALSE(r) << c.name;
    auto vm = r.error().as<ndd::error::VmError>();
    ASSERT_TRUE(vm) << c.name;
    EXPECT_EQ(vm->kind(), c.kind) << c.name;
    EXPECT_EQ(vm->code(), c.code) << c.name;
    // Compared by prefix because the commit case goes on with the database's own message after
    // "txn commit: ".
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.text)) << c.name;
    // Nothing survived, the released address included.
    EXPECT_EQ(count("network.ippool_blockaddr WHERE an_address = '10.4.0.9'"), 1) << c.name;
    // One port row, one allocation and one assignment. A partial rollback would give a smaller
    // sum.
    EXPECT_EQ(rows_of(p), 3) << c.name;
    EXPECT_EQ(count("network.vale_port WHERE on_hold"), 0) << c.name;
    EXPECT_FALSE(vm_touched()) << c.name;
    // DROP TRIGGER needs the table name, which is recovered from the case's text. Without the
    // drop, the next round could not create a trigger of the same name on vale_port, and its
    // failure could come from the wrong step.
    sql(std::string("DROP TRIGGER refuse ON ") +
        (std::string_view(c.trigger).find("blockaddr") != std::string_view::npos ? "network.ippool_blockaddr"
         : std::string_view(c.trigger).find("vale_port") != std::string_view::npos ? "network.vale_port"
                                                                                    : "vm.machine"));
    // Clears the snapshot row of the hold case. If it stayed, the following case would put the
    // port on hold and never reach the delete that its trigger refuses.
    sql("DELETE FROM vm.snap_cfg_holder");
  }
}

// The error text separates a transaction that never started, "txn begin: ", from one that failed
// at its end, "txn commit: ".
TEST_F(RemoveNic, NoConnectionMeansTheTransactionNeverBegan) {
  auto narrow = nivaro_test::run(ndd::db::open_pg_pool(
      {.url = db_->url(), .max_connections = 1, .connect_timeout = std::chrono::milliseconds(200)}));
  ASSERT_TRUE(narrow) << narrow.error();
  // The pool has a single connection, and this open transaction keeps it until busy is destroyed
  // at the end of the test.
  net_test::HeldTx busy(*narrow, [](Tx& tx) { return tx.exec("SELECT 1"); });
  ASSERT_EQ(busy.body_error(), "");
  // The removal gives up after the pool's 200 ms timeout. Port 1 does not exist, which makes no
  // difference since no statement is reached.
  auto r = nivaro_test::run(net::remove_vm_nic(*narrow, kVm, 1));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(),
              ::testing::StartsWith("DB error while removing a NIC: txn begin: "));
}

}  // namespace
}  // namespace nic_test
