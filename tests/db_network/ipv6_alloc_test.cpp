// Automatic IPv6 allocation on a network's prefix: the range, what it avoids, its lock and its
// failures in both flavours.
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/entities/network/ipv6_alloc.hpp"
#include "db/tx.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

namespace net = ndd::db::entities::network;
namespace obs = ::nivaro_observability;
using ndd::db::Tx;
using K = ndd::error::VmError::Kind;
using net::Ipv6AllocFlavour;
using net_test::is_vm_error;

// Tests run against network 1, which has an IPv6 prefix but no IPv4 range, and against its two
// bare ports, 10 and 11. allocate() goes through flow(), so a refused allocation abandons its
// transaction and a successful one is committed before addresses() reads the table over the
// separate fixture connection.
class Ipv6Auto : public net_test::NetDb {
 protected:
  void SetUp() override {
    NetDb::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Going on would run SQL
    // through conn_, which is still null when the pool could not be opened.
    if (HasFatalFailure()) return;
    network(1, 1, nullptr, nullptr, "2001:db8::/64");
    // The ids are fixed so tests can name the ports directly. Port 11 stands for somebody else's
    // port when port 10 allocates.
    sql("INSERT INTO network.vale_port (id, network_id, port_mac) VALUES (10, 1, 'ca:7f:00:00:00:10'), "
        "(11, 1, 'ca:7f:00:00:00:11')");
  }
  // The prefix is an argument rather than being read from network 1, so a test can narrow it to a
  // /126 without changing the stored row. The text must parse, since the result is dereferenced
  // unchecked.
  auto allocate(const char* cidr, std::size_t count = 1, Ipv6AllocFlavour f = Ipv6AllocFlavour::Create, int port = 10) {
    return flow([&](Tx& tx) { return net::allocate_ipv6_auto(tx, 1, port, *net::InetValue::parse(cidr), count, f); });
  }
  // Addresses come back in address order, not insertion order. A port without any gives an empty
  // string, because string_agg over no rows is NULL and scalar() maps NULL to "".
  std::string addresses(int port = 10) {
    return scalar(fmt::format("SELECT string_agg(host(address), ',' ORDER BY address) FROM "
                              "network.ippool_port_allocations WHERE port = {}", port));
  }
};

TEST_F(Ipv6Auto, TakesTheLowestFreeAddressAboveTheNetworkAddress) {
  obs::testing::ScopedCapture capture;
  auto first = allocate("2001:db8::5/64");  // host bits set: the same /64
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(addresses(), "2001:db8::1");
  auto start = capture.with_message("starting automatic ipv6 allocation");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].level, obs::Level::Info);
  // The log keeps the CIDR as it was passed, host bits included, while network_base below is the
  // masked address 2001:db8::.
  EXPECT_EQ(obs::testing::value_as<std::string>(start[0].field("cidr")), "2001:db8::5/64");
  auto range = capture.with_message("calculated ipv6 allocation range");
  ASSERT_EQ(range.size(), 1u);
  // A /64 spans 2^64 addresses, so the offset of its last one is 2^64 - 1 = 18446744073709551615.
  // The number needs all 64 unsigned bits, and it is compared as text.
  EXPECT_EQ(obs::testing::value_as<std::string>(range[0].field("range")), "18446744073709551615");
  EXPECT_EQ(obs::testing::value_as<std::string>(range[0].field("network_base")), "2001:db8::");
  auto usable = capture.with_message("usable ipv6 allocation range computed");
  ASSERT_EQ(usable.size(), 1u);
  // The usable range stops one short of the prefix's last address. With the network address left
  // out too, a /64 offers ::1 up to ::ffff:ffff:ffff:fffe.
  EXPECT_EQ(obs::testing::value_as<std::string>(usable[0].field("cidr_end")), "2001:db8::ffff:ffff:ffff:fffe");
  EXPECT_EQ(capture.with_message("ipv6 allocation completed").size(), 1u);

  // Reserved, held for a snapshot, or given to any port: all avoided. An IPv4 text among the
  // reserved rows is counted and otherwise ignored.
  sql("INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (1, '2001:db8::2'), (1, '10.0.0.1')");
  sql("INSERT INTO network.ippool_port_allocations (port, address, network, on_hold) VALUES (11, '2001:db8::3', 1, true)");
  // Drops the first allocation's records, so the counts of one below concern the second call
  // alone.
  capture.clear();
  auto second = allocate("2001:db8::/64");
  ASSERT_TRUE(second) << second.error().text();
  // ::1 belongs to this port, ::2 is reserved and ::3 is held on port 11, so ::4 is the next free
  // one. ::3 is missing from the list because addresses() reads port 10.
  EXPECT_EQ(addresses(), "2001:db8::1,2001:db8::4");
  auto loaded = capture.with_message("loaded avoid addresses");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(obs::testing::value_as<std::uint64_t>(loaded[0].field("avoid_rows")), 4u);
  auto selected = capture.with_message("selected ipv6 addresses for allocation");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(obs::testing::value_as<std::string>(selected[0].field("selected")), "[2001:db8::4]");
}

// Covers the checks that need no database. Their order matters: a count of zero succeeds even with
// an IPv4 CIDR, so the count is looked at before the address family.
TEST_F(Ipv6Auto, RefusalsBeforeAnyStatement) {
  struct Case {
    const char* cidr;
    std::size_t count;
    Ipv6AllocFlavour flavour;
    bool ok;
    K kind;
    int code;
    const char* log;
  };
  // A /128 has one address and a /127 has two. Once the network address and the last address are
  // left out, neither has anything to give. The flavour changes the kind and code, -3078 or -3579,
  // but not the client text.
  const Case cases[] = {
      {"10.0.0.0/24", 0, Ipv6AllocFlavour::Create, true, {}, 0, "requested ipv6 allocation count is zero"},
      {"10.0.0.0/24", 1, Ipv6AllocFlavour::Create, false, K::CreateIpv6PoolExhausted, -3078,
       "non-ipv6 cidr passed into ipv6 allocator"},
      {"10.0.0.0/24", 1, Ipv6AllocFlavour::AddNic, false, K::AddNicIpv6PoolExhausted, -3579,
       "non-ipv6 cidr passed into ipv6 allocator"},
      {"2001:db8::/128", 1, Ipv6AllocFlavour::Create, false, K::CreateIpv6PoolExhausted, -3078, "ipv6 pool too small"},
      {"2001:db8::/127", 1, Ipv6AllocFlavour::AddNic, false, K::AddNicIpv6PoolExhausted, -3579, "ipv6 pool too small"},
  };
  for (const auto& c : cases) {
    obs::testing::ScopedCapture capture;
    // On an aborted transaction: any statement sent would fail with the database's error.
    std::optional<ndd::Result<void, ndd::error::DispatcherError>> got;
    (void)tx([&](Tx& tx) -> ndd::Result<int, ndd::db::DbError> {
      (void)tx.exec("SELECT 1 / 0");
      // The allocator's result is carried out through got, because the outcome of the surrounding
      // transaction, already aborted by the division by zero, says nothing about it.
      got = net::allocate_ipv6_auto(tx, 1, 10, *net::InetValue::parse(c.cidr), c.count, c.flavour);
      return 0;
    });
    ASSERT_TRUE(got) << c.cidr;
    EXPECT_EQ(got->has_value(), c.ok) << c.cidr;
    if (!c.ok) EXPECT_TRUE(is_vm_error(got->error(), c.kind, c.code, "IPv6 IP-pool is depleted")) << c.cidr;
    EXPECT_EQ(capture.with_message(c.log).size(), 1u) << c.cidr;
    // No lock record means the refusal came before the advisory lock, so a hopeless request does
    // not queue behind other allocations.
    EXPECT_TRUE(capture.with_message("acquiring advisory lock for ipv6 allocation").empty()) << c.cidr;
  }
  EXPECT_EQ(count("network.ippool_port_allocations"), 0);
}

// 2001:db8::/126 covers ::0 to ::3. Without the two ends, ::1 and ::2 remain, so ports 10 and 11
// take one each and the third request finds nothing.
TEST_F(Ipv6Auto, SmallPrefixRunsOut) {
  ASSERT_TRUE(allocate("2001:db8::/126"));
  ASSERT_TRUE(allocate("2001:db8::/126", 1, Ipv6AllocFlavour::Create, 11));
  obs::testing::ScopedCapture capture;
  auto third = allocate("2001:db8::/126", 1, Ipv6AllocFlavour::AddNic);
  ASSERT_FALSE(third);
  EXPECT_TRUE(is_vm_error(*third.error().vm, K::AddNicIpv6PoolExhausted, -3579, "IPv6 IP-pool is depleted"));
  EXPECT_EQ(capture.with_message("failed to allocate ipv6 addresses: pool exhausted").size(), 1u);
  EXPECT_EQ(scalar("SELECT string_agg(host(address), ',' ORDER BY address) FROM network.ippool_port_allocations"),
            "2001:db8::1,2001:db8::2");
}

// Shows the race the advisory lock cannot prevent, in a fixed order: the other insert is done but
// uncommitted, ours blocks on it, the other commits, ours fails.
TEST_F(Ipv6Auto, AnAddressTakenOutsideTheLockIsAlreadyAllocated) {
  // A requested address stored by another transaction (the lock does not cover it) and
  // committed while our insert waits: the allocation key refuses ours.
  net_test::HeldTx other(*pool_, [](Tx& tx) {
    return tx.execute("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (11, '2001:db8::1', 1)");
  });
  // HeldTx's constructor returns once its body has run, so the competing row is in place, still
  // uncommitted, before our allocation starts. That allocation cannot see the row and therefore
  // also picks ::1.
  ASSERT_EQ(other.body_error(), "");
  std::optional<decltype(allocate(""))> got;
  std::thread t([&] { got = allocate("2001:db8::/64", 1, Ipv6AllocFlavour::AddNic); });
  // An insert that meets an uncommitted row with the same key waits for that row's transaction,
  // which PostgreSQL shows as an ungranted transactionid lock. Committing before this point would
  // let the allocator see ::1 as taken and choose ::2 instead.
  ASSERT_TRUE(wait_for_waiters("transactionid"));
  // The commit has to come before the join, since the thread's insert cannot finish until this
  // transaction ends.
  EXPECT_EQ(other.commit(), "");
  t.join();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(is_vm_error(*(*got).error().vm, K::AddNicIpv6AlreadyAllocated, -3574,
                          "IPv6 address 2001:db8::1 is already allocated"));
}

// A refusal that is not a key conflict must not be reported as an address already allocated. It
// gives AddNicCreateFailed with the database's text, here even with the default Create flavour.
TEST_F(Ipv6Auto, AnyOtherRefusedInsertIsADatabaseError) {
  sql("CREATE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused by test'; END $$");
  // Neither the trigger nor its function needs removing, as the database belongs to this test
  // alone.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON network.ippool_port_allocations FOR EACH ROW EXECUTE FUNCTION test_refuse()");
  obs::testing::ScopedCapture capture;
  auto got = allocate("2001:db8::/64");
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_vm_error(*got.error().vm, K::AddNicCreateFailed, -3549,
                          "Failed to add nic: Execution Error: error returned from database: refused by test"));
  // The client text does not say which address was being stored, so the error record has to carry
  // it.
  auto failed = capture.with_message("failed to insert ipv6 allocation");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, obs::Level::Error);
  EXPECT_EQ(obs::testing::value_as<std::string>(failed[0].field("address")), "2001:db8::1");
}

}  // namespace
