// The network tables' records and generic operations, the network instance and vDC assignment
// operations, the bootstrap read and the link status updates, against the migrated schema.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/entities/common.hpp"
#include "db/entities/network/entity.hpp"
#include "db/entities/network/instance.hpp"
#include "db/entities/network/link_status.hpp"
#include "db/entities/network/models.hpp"
#include "db/tx.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

namespace net = ndd::db::entities::network;
namespace obs = ::nivaro_observability;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::Tx;
using net::Assignment;
using net::Condition;

// The subclass adds nothing of its own. The tests lean on what it inherits: sql() seeds rows, tx()
// runs a lambda on a Tx and hands back its Result, and scalar() reads one value as text. Lambdas
// that make several calls pass errors out with unexpected, because the ASSERT macros return void
// and cannot be used in a function that returns a Result. The asserting is therefore done after
// tx() has returned.
class NetworkTables : public net_test::NetDb {};

// A field may be empty for two reasons, a NULL in its column or no such column in the result, and
// both must decode to an empty optional. The key is the exception: a NULL id is an error.
TEST_F(NetworkTables, RecordsDecodeByColumnNameWithOptionalFieldsEmpty) {
  auto got = tx([](Tx& tx) -> Result<std::vector<net::NetworkNetworkInstanceRow>, DbError> {
    // A row whose other columns are NULL, and one that lacks them altogether.
    auto rows = tx.query(
        "SELECT 5 AS id, NULL::int AS network_type_id, NULL::text AS name, NULL::inet AS net_cidr, "
        "NULL::timestamptz AS modified UNION ALL SELECT 6, NULL, NULL, NULL, NULL");
    if (!rows) return ndd::unexpected(rows.error());
    // This result has the id column alone, so decoding it would fail if the record needed its
    // other columns to be present.
    auto bare = tx.query("SELECT 7 AS id");
    if (!bare) return ndd::unexpected(bare.error());
    auto out = ndd::db::entities::decode_all<net::NetworkNetworkInstanceRow>(*rows);
    if (!out) return out;
    auto last = net::NetworkNetworkInstanceRow::decode((*bare)[0], {});
    if (!last) return ndd::unexpected(last.error());
    // Appended after the decoded pair, so the bare row is at index 2 whatever order the UNION ALL
    // returned the other two in.
    out->push_back(*last);
    return out;
  });
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  for (const auto& r : *got) {
    // Joining optionals with || asks whether a value is present, not what it is, so a field
    // decoded to a zero or an empty text instead of nothing would fail here too.
    EXPECT_FALSE(r.network_type_id || r.name || r.net_cidr || r.net_cidr_v6 || r.vlan_id || r.qinq_id || r.mtu ||
                 r.creator || r.backend || r.vxlan_multicast_addr || r.default_gw || r.default_gw_v6 ||
                 r.ext_managed_ippool || r.gi_object || r.modified);
  }
  EXPECT_EQ((*got)[2].id, 7);

  auto null_id = tx([](Tx& tx) -> Result<std::vector<net::NetworkNetworkInstanceRow>, DbError> {
    // The left side always gives one row and no network has id -1, so the join yields exactly one
    // row in which every column of i, id included, is NULL.
    auto rows = tx.query(
        "SELECT i.* FROM (SELECT 1 AS k) k LEFT JOIN network.network_instance i ON i.id = -1");
    if (!rows) return ndd::unexpected(rows.error());
    return ndd::db::entities::decode_all<net::NetworkNetworkInstanceRow>(*rows);
  });
  ASSERT_FALSE(null_id);
  // The message names the column, so a failed decode can be traced to its field.
  EXPECT_EQ(null_id.error().text(), "Type Error: A null value was encountered while decoding \"id\"");
}

TEST_F(NetworkTables, ValuesReadBackAsStored) {
  sql("INSERT INTO network.network_instance (id, network_type_id, net_cidr, net_cidr_v6, default_gw, "
      "vxlan_multicast_addr, modified) VALUES (1, 1, '10.1.0.0/24', '2001:db8:1::/48', '10.1.0.1', '239.0.0.1', "
      "'2026-12-17 13:00:00+01')");
  net_test::NetDb::vdc(2);
  sql("INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (1, 2)");
  // Written in upper case on purpose, since the check below expects the lower-case form.
  sql("INSERT INTO network.vale_port (id, network_id, port_mac) VALUES (40, 1, 'AA:BB:CC:00:11:22')");
  sql("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (40, '10.1.0.7', 1), "
      "(40, '2001:db8:1::7', 1)");
  sql("INSERT INTO network.physical_link (node, name, mac, status) VALUES (3, 'igb0', '00:11:22:33:44:55', 1)");
  sql("INSERT INTO network.lagg_port (node, lagg, name) VALUES (3, 'lagg0', 'igb1')");

  // Carries all the reads out of one transaction so that they can be asserted outside it. The
  // single-row members are optional because a lookup that finds no row is a success with an empty
  // value, while a database failure is the error side of the Result.
  struct Seen {
    std::optional<net::NetworkNetworkInstanceRow> network;
    std::optional<net::NetworkVdcAssignmentRow> assignment;
    std::optional<net::NetworkValePortRow> port;
    std::vector<net::NetworkIppoolPortAllocationsRow> allocations;
    std::optional<net::NetworkPhysicalLinkRow> link;
    std::optional<net::NetworkLaggPortRow> lagg_port;
  };
  auto seen = tx([](Tx& tx) -> Result<Seen, DbError> {
    Seen s;
    auto n = net::find_by_key<net::NetworkNetworkInstanceRow>(tx, {1});
    // This tests only for a database error. Whether a row was found is still open, and is settled
    // by the ASSERT on seen->network below.
    if (!n) return ndd::unexpected(n.error());
    s.network = *n;
    auto a = net::find_one<net::NetworkVdcAssignmentRow>(tx, {Condition::eq("network_id", 1)});
    if (!a) return ndd::unexpected(a.error());
    s.assignment = *a;
    auto p = net::find_by_key<net::NetworkValePortRow>(tx, {40});
    if (!p) return ndd::unexpected(p.error());
    s.port = *p;
    // Port 40 is listed twice and port 41 has no allocations. The two rows expected below show
    // that a repeated value does not repeat rows and that an unmatched one adds nothing.
    auto al = net::find_all<net::NetworkIppoolPortAllocationsRow>(tx, {Condition::in("port", std::vector<int>{40, 40, 41})});
    if (!al) return ndd::unexpected(al.error());
    s.allocations = *al;
    // The key of this table has two parts, so the values are given in key order: the node, then
    // the link name.
    auto l = net::find_by_key<net::NetworkPhysicalLinkRow>(tx, {3, "igb0"});
    if (!l) return ndd::unexpected(l.error());
    s.link = *l;
    auto lp = net::find_one<net::NetworkLaggPortRow>(tx, {Condition::eq("node", 3), Condition::eq("name", "igb1")});
    if (!lp) return ndd::unexpected(lp.error());
    s.lagg_port = *lp;
    return s;
  });
  ASSERT_TRUE(seen) << seen.error().text();
  ASSERT_TRUE(seen->network);
  // The three parts are the address text without its prefix, the prefix length, and whether it is
  // IPv6.
  EXPECT_EQ(seen->network->net_cidr, (net::InetValue{"10.1.0.0", 24, false}));
  EXPECT_EQ(seen->network->net_cidr_v6, (net::InetValue{"2001:db8:1::", 48, true}));
  EXPECT_EQ(seen->network->default_gw, (net::InetValue{"10.1.0.1", 32, false}));
  EXPECT_EQ(seen->network->vxlan_multicast_addr, (net::InetValue{"239.0.0.1", 32, false}));
  using namespace std::chrono;
  // 2026-12-17 13:00 at +01 is 12:00 UTC, which is midnight of that day plus twelve hours.
  EXPECT_EQ(seen->network->modified, ndd::db::entities::Timestamp(sys_days(year{2026} / 12 / 17) + hours(12)));
  EXPECT_EQ(seen->network->ext_managed_ippool, false);  // the column default

  ASSERT_TRUE(seen->assignment);
  EXPECT_EQ(seen->assignment->vdc_id, 2);
  // The insert gave no limit, and that reads back as an empty optional rather than as zero.
  EXPECT_FALSE(seen->assignment->addr_limit);

  ASSERT_TRUE(seen->port);
  EXPECT_EQ(seen->port->port_mac, "aa:bb:cc:00:11:22");
  EXPECT_FALSE(seen->port->on_hold);  // left out of the insert
  EXPECT_FALSE(seen->port->ip_guard);

  // An ASSERT and not an EXPECT, because the next lines index both elements.
  ASSERT_EQ(seen->allocations.size(), 2u);
  std::vector<net::InetValue> addresses{seen->allocations[0].address, seen->allocations[1].address};
  // The query asks for no order, so the two addresses are compared as a set. Lengths 32 and 128
  // are the full host lengths of their families.
  EXPECT_THAT(addresses, ::testing::UnorderedElementsAre(net::InetValue{"10.1.0.7", 32, false},
                                                         net::InetValue{"2001:db8:1::7", 128, true}));
  EXPECT_FALSE(seen->allocations[0].on_hold);

  ASSERT_TRUE(seen->link);
  EXPECT_EQ(seen->link->mac, "00:11:22:33:44:55");
  EXPECT_FALSE(seen->link->flags || seen->link->media || seen->link->opts || seen->link->last_seen);
  ASSERT_TRUE(seen->lagg_port);
  EXPECT_FALSE(seen->lagg_port->flag_active || seen->lagg_port->flag_collecting || seen->lagg_port->flag_distributing);
}

// Covers the generic operations from both sides: writes report how many rows they touched, with
// zero being a normal answer, and a broken constraint surfaces with the database's own code and
// constraint name.
TEST_F(NetworkTables, GenericWritesCountRowsAndReportTheDatabaseError) {
  network(1, 1, "10.1.0.0/24", "10.1.0.1");
  auto inserted = tx([](Tx& tx) {
    return net::insert_returning<net::NetworkIppoolBlockaddrRow>(
        tx, {Assignment::value("network_id", 1), Assignment::value("an_address", "10.1.0.9")});
  });
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(inserted->an_address, (net::InetValue{"10.1.0.9", 32, false}));

  // The same pair again, in a transaction of its own. It can only collide because the first insert
  // was committed when its tx() ended.
  auto duplicate = tx([](Tx& tx) {
    return net::insert_returning<net::NetworkIppoolBlockaddrRow>(
        tx, {Assignment::value("network_id", 1), Assignment::value("an_address", "10.1.0.9")});
  });
  ASSERT_FALSE(duplicate);
  // 23505 is PostgreSQL's code for a unique violation. Callers can tell this case from other
  // failures by the code and the constraint name without searching the message.
  EXPECT_EQ(duplicate.error().sqlstate, "23505");
  EXPECT_EQ(duplicate.error().constraint, net::NetworkIppoolBlockaddrRow::kUniqueIndex);
  EXPECT_NE(duplicate.error().text().find("ippool_blockaddr_network_id_an_address_idx"), std::string::npos);

  // Holds the results of four calls made in one transaction. The row is optional because looking
  // up a missing key must succeed with nothing.
  struct Counts {
    std::uint64_t none, renamed, deleted;
    std::optional<net::NetworkNetworkInstanceRow> absent;
  };
  auto counts = tx([](Tx& tx) -> Result<Counts, DbError> {
    Counts c{};
    // No network has id 99, so this must succeed with a count of 0, not fail.
    auto none = net::update_many<net::NetworkNetworkInstanceRow>(tx, {Assignment::value("name", "x")},
                                                                 {Condition::eq("id", 99)});
    if (!none) return ndd::unexpected(none.error());
    // Of ids 1 and 99 only 1 exists, so the count is 1: it tells rows changed, not ids asked for.
    // The update mixes an ordinary value with a now assignment in one statement.
    auto renamed = net::update_many<net::NetworkNetworkInstanceRow>(
        tx, {Assignment::value("name", "renamed"), Assignment::now("modified")}, {Condition::in("id", std::vector<int>{1, 99})});
    if (!renamed) return ndd::unexpected(renamed.error());
    auto deleted = net::delete_many<net::NetworkIppoolBlockaddrRow>(tx, {Condition::eq("network_id", 1)});
    if (!deleted) return ndd::unexpected(deleted.error());
    auto absent = net::find_by_key<net::NetworkNetworkInstanceRow>(tx, {99});
    if (!absent) return ndd::unexpected(absent.error());
    c = {*none, *renamed, *deleted, *absent};
    return c;
  });
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->none, 0u);
  EXPECT_EQ(counts->renamed, 1u);
  EXPECT_EQ(counts->deleted, 1u);
  EXPECT_FALSE(counts->absent);
  // Read outside the transaction that made the change, so it also shows that the update was
  // committed.
  EXPECT_EQ(scalar("SELECT name FROM network.network_instance WHERE id = 1"), "renamed");

  // Only the model's columns reach a statement.
  auto unknown = tx([](Tx& tx) {
    return net::find_one<net::NetworkNetworkInstanceRow>(tx, {Condition::eq("id; DROP TABLE x", 1)});
  });
  ASSERT_FALSE(unknown);
  // The name is refused before it becomes part of any SQL, and the error quotes both the table and
  // the rejected name. Column names cannot be bound as parameters, which is why they need this
  // check while values do not.
  EXPECT_EQ(unknown.error().text(), "Custom Error: network.network_instance has no column id; DROP TABLE x");
}

// The lookup must keep apart a missing network and a network without a creator, and the touch must
// change exactly one row.
TEST_F(NetworkTables, NetworkInstanceCreatorAndTouch) {
  network(1, 1, "10.1.0.0/24", nullptr);
  network(2, 1, "10.2.0.0/24", nullptr);
  sql("UPDATE network.network_instance SET creator = 7 WHERE id = 2");
  // The outer optional says whether the network exists, the inner one whether it has a creator.
  // Flattening them to one level would make ids 1 and 3 below look alike.
  auto creators = tx([](Tx& tx) -> Result<std::vector<std::optional<std::optional<int>>>, DbError> {
    std::vector<std::optional<std::optional<int>>> out;
    for (int id : {1, 2, 3}) {
      auto c = net::get_network_instance(tx, id);
      if (!c) return ndd::unexpected(c.error());
      out.push_back(*c);
    }
    return out;
  });
  ASSERT_TRUE(creators) << creators.error().text();
  // std::in_place builds an outer optional that is set and holds an empty inner one. Plain
  // std::nullopt would give an empty outer one, which is the answer for id 3.
  EXPECT_EQ((*creators)[0], std::optional<std::optional<int>>(std::in_place));  // present, no creator
  EXPECT_EQ((*creators)[1], std::optional<std::optional<int>>(7));
  EXPECT_EQ((*creators)[2], std::nullopt);  // no such network

  // Both rows get an old time, so a touched row is easy to tell from an untouched one.
  sql("UPDATE network.network_instance SET modified = '2001-01-01 00:00:00+00'");
  // Taken before the transaction opens and matched by a second reading after it ends, so the
  // stored time has to fall between the two.
  const auto before = ndd::db::entities::utc_now();
  auto touched = tx([](Tx& tx) -> Result<std::pair<std::uint64_t, std::uint64_t>, DbError> {
    auto a = net::touch_network_instance(tx, 1);
    if (!a) return ndd::unexpected(a.error());
    // An unknown network is no error here; the count of 0 is how a caller learns of it.
    auto b = net::touch_network_instance(tx, 99);
    if (!b) return ndd::unexpected(b.error());
    return std::pair(*a, *b);
  });
  const auto after = ndd::db::entities::utc_now();
  ASSERT_TRUE(touched) << touched.error().text();
  EXPECT_EQ(touched->first, 1u);
  EXPECT_EQ(touched->second, 0u);
  // The dispatcher's clock, not the transaction's start: it lies between our two readings.
  auto modified = net::parse_timestamptz(scalar("SELECT modified FROM network.network_instance WHERE id = 1"));
  ASSERT_TRUE(modified);
  EXPECT_GE(*modified, before);
  EXPECT_LE(*modified, after);
  // Network 2 keeps its old time, so the update was limited to the requested id. PostgreSQL writes
  // a true boolean as "t".
  EXPECT_EQ(scalar("SELECT modified = '2001-01-01 00:00:00+00' FROM network.network_instance WHERE id = 2"), "t");
}

// Access is granted when the network is assigned to one of the listed vDCs or when the user
// created it. Either one is enough. Network 1 has creator 7 and is assigned to vDC 3; network 2
// has no creator and is assigned to vDC 4.
TEST_F(NetworkTables, ScopeCheckByAssignmentOrCreator) {
  network(1, 1, "10.1.0.0/24", nullptr);
  network(2, 1, "10.2.0.0/24", nullptr);
  sql("UPDATE network.network_instance SET creator = 7 WHERE id = 1");
  assign(1, 3);
  assign(2, 4);
  struct Case {
    const char* name;
    int network_id;
    std::vector<int> vdcs;
    std::optional<int> user;
    bool want;
  };
  // In the fourth case vDC 4 holds only network 2, yet user 7 still gets network 1 as its creator.
  // In the sixth, network 2 belongs to vDC 4 and not 3, and its NULL creator must not match user
  // 7. The list 5, 3, 3 shows that duplicates and vDCs without the network do no harm.
  const Case cases[] = {
      {"assigned to a listed vDC", 1, {5, 3, 3}, std::nullopt, true},
      {"assigned, user differs from creator", 1, {3}, 8, true},
      {"creator without vDCs", 1, {}, 7, true},
      {"creator, no listed vDC has it", 1, {4}, 7, true},
      {"other user", 1, {4}, 8, false},
      {"no creator", 2, {3}, 7, false},
      {"no such network", 9, {3}, 7, false},
      {"nothing to check with", 1, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = tx([&](Tx& tx) { return net::find_vdc_assignment_for_vdcs(tx, c.network_id, c.vdcs, c.user); });
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Without vDC ids and user id no statement is sent: it answers even on an aborted transaction.
  std::optional<Result<bool, DbError>> answer;
  (void)tx([&](Tx& tx) -> Result<int, DbError> {
    (void)tx.exec("SELECT 1 / 0");
    // The division by zero has aborted the transaction, and PostgreSQL rejects every further
    // statement until it is rolled back. The answer goes to a variable outside the lambda because
    // the result of tx() itself is discarded.
    answer = net::find_vdc_assignment_for_vdcs(tx, 1, {}, std::nullopt);
    return 0;
  });
  // There are two layers to pass before the value: the lambda must have run, and its Result must
  // hold a value. The next line then reads the bool inside.
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE(**answer);
  // A failing select is the error, never false.
  std::optional<Result<bool, DbError>> failed;
  (void)tx([&](Tx& tx) -> Result<int, DbError> {
    (void)tx.exec("SELECT 1 / 0");
    // The same aborted transaction, but now there is something to look up, so a statement has to
    // be sent and fails. Reporting false would pass off a database fault as a denied scope.
    failed = net::find_vdc_assignment_for_vdcs(tx, 1, {3}, 7);
    return 0;
  });
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  // 25P02 is PostgreSQL's code for a statement sent in a transaction that has already failed.
  EXPECT_EQ(failed->error().sqlstate, "25P02");
}

TEST_F(NetworkTables, VdcAssignmentHasNoLimitAndIsUniquePerPair) {
  network(1, 1, "10.1.0.0/24", nullptr);
  vdc(3);
  auto first = tx([](Tx& tx) { return net::insert_vdc_assignment(tx, 1, 3); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->network_id, 1);
  EXPECT_EQ(first->vdc_id, 3);
  EXPECT_FALSE(first->addr_limit);
  // Marks the stored row, so that a second insert which replaced it or reset the limit would show
  // up in the last check.
  sql("UPDATE network.vdc_assignment SET addr_limit = 4");
  auto again = tx([](Tx& tx) { return net::insert_vdc_assignment(tx, 1, 3); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sqlstate, "23505");
  // The pair itself is the primary key, so it is that constraint which reports the duplicate.
  EXPECT_EQ(again.error().constraint, "vdc_assignment_pkey");
  EXPECT_EQ(scalar("SELECT addr_limit FROM network.vdc_assignment"), "4");
}

// The networks listed do not depend on the node, which only contributes its interface settings to
// each row. A node that is not known gets no rows at all.
TEST_F(NetworkTables, BootstrapListsTypedNetworksForTheNode) {
  // node-a has every interface setting and node-b has none. Together they show that NULL settings
  // leave fields empty instead of dropping the networks.
  sql("INSERT INTO node.node (id, hostname, publicnet_inet, vxlan_if, vxlan_inet, vlan_if) "
      "VALUES (1, 'node-a', '192.0.2.10', 'vtnet1', '198.51.100.4/24', 'vlan0'), "
      "(2, 'node-b', '192.0.2.11', NULL, NULL, NULL)");
  // Inserted out of id order, so that the comparison below also proves the sorting. The vlan_id
  // values cover the cases of vxlan_port: positive (14), NULL (11), zero (12) and negative (13).
  sql("INSERT INTO network.network_instance (id, network_type_id, net_cidr, vlan_id, qinq_id, mtu, backend, "
      "vxlan_multicast_addr) VALUES "
      "(14, 1, '10.14.0.0/24', 100, 7, 9000, 2, NULL), "
      "(11, 1, '10.11.0.0/24', NULL, NULL, 1500, 1, '239.1.1.1'), "
      "(12, 4, '10.12.0.0/24', 0, NULL, NULL, NULL, NULL), "
      "(13, 2, '10.13.0.0/24', -5, NULL, NULL, NULL, NULL), "
      "(15, NULL, '10.15.0.0/24', NULL, NULL, NULL, NULL, NULL), "
      "(16, 9, '10.16.0.0/24', NULL, NULL, NULL, NULL, NULL)");
  auto rows = tx([](Tx& tx) { return net::fetch_net_bootstrap(tx, "node-a"); });
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<int> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int>{11, 12, 13, 14}));  // untyped and unknown types left out
  const auto& r11 = (*rows)[0];
  // Network 11 has no vlan_id and so gets a vxlan_port. Networks 12 and 13 get the same port
  // because a vlan_id of 0 or -5 counts as none, while network 14 with VLAN 100 gets no port.
  EXPECT_EQ(r11.vxlan_port, 9009);
  EXPECT_EQ(r11.vxlan_multicast_addr, "239.1.1.1");
  EXPECT_EQ(r11.vxlan_if, "vtnet1");
  EXPECT_EQ(r11.vxlan_inet, "198.51.100.4");
  EXPECT_EQ(r11.vlan_if, "vlan0");
  EXPECT_EQ(r11.mtu, 1500);
  EXPECT_EQ(r11.backend, 1);
  EXPECT_EQ((*rows)[1].vxlan_port, 9009);  // vlan 0
  EXPECT_EQ((*rows)[1].network_type_id, 4);
  EXPECT_EQ((*rows)[2].vxlan_port, 9009);  // negative vlan
  const auto& r14 = (*rows)[3];
  EXPECT_FALSE(r14.vxlan_port);
  EXPECT_EQ(r14.vlan_id, 100);
  EXPECT_EQ(r14.qinq_id, 7);

  auto other = tx([](Tx& tx) { return net::fetch_net_bootstrap(tx, "node-b"); });
  ASSERT_TRUE(other) << other.error().text();
  // The same four networks as for node-a, and an ASSERT because the next line indexes the first.
  ASSERT_EQ(other->size(), 4u);
  EXPECT_FALSE((*other)[0].vxlan_if || (*other)[0].vxlan_inet || (*other)[0].vlan_if);
  auto none = tx([](Tx& tx) { return net::fetch_net_bootstrap(tx, "node-zz"); });
  ASSERT_TRUE(none) << none.error().text();
  // An unknown host name is a successful read with an empty list, so a caller must check for
  // emptiness and not only for an error.
  EXPECT_TRUE(none->empty());
}

// Only the exact texts "active" and "no carrier" are written, as 2 and 1. Any other text, even one
// differing just in case or by a trailing blank, returns false and leaves the row alone.
TEST_F(NetworkTables, PhysicalPortStatusTakesTwoTextsOnly) {
  sql("INSERT INTO network.physical_link (node, name, mac, status, last_seen) "
      "VALUES (3, 'igb0', '00:11:22:33:44:55', 0, '2001-01-01 00:00:00+00')");
  struct Case {
    const char* status;
    bool sent;
    const char* stored;
  };
  // The order matters, since all cases share one row. The refused texts come first, while status
  // is still 0 and last_seen still in 2001. After an accepted text last_seen has moved on, and a
  // refused case placed behind it would fail the last_seen check.
  const Case cases[] = {
      {"Active", false, "0"}, {"active ", false, "0"}, {"", false, "0"}, {"NO CARRIER", false, "0"},
      {"active", true, "2"},  {"no carrier", true, "1"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps messages of earlier rounds out of the count.
    obs::testing::ScopedCapture capture;
    auto got = tx([&](Tx& tx) { return net::update_physical_port_status(tx, 3, "igb0", c.status); });
    ASSERT_TRUE(got) << c.status << ": " << got.error().text();
    EXPECT_EQ(*got, c.sent) << c.status;
    EXPECT_EQ(scalar("SELECT status FROM network.physical_link"), c.stored) << c.status;
    // last_seen moves exactly when the update was sent, so a refused text does not make a port
    // look recently seen.
    EXPECT_EQ(scalar("SELECT last_seen > '2001-01-01 00:00:00+00' FROM network.physical_link"), c.sent ? "t" : "f");
    const auto logged = capture.with_message(fmt::format("Updated status=={} of physical port igb0 at node_id==3", c.stored));
    EXPECT_EQ(logged.size(), c.sent ? 1u : 0u) << c.status;
    if (c.sent) {
      EXPECT_EQ(logged[0].level, obs::Level::Debug);
      EXPECT_EQ(logged[0].target, "nivaro_dedezu_dispatcher::db::entities::network");
    }
  }
  // A port nobody reported: sent, logged, nothing changed.
  obs::testing::ScopedCapture capture;
  auto ghost = tx([](Tx& tx) { return net::update_physical_port_status(tx, 9, "igb7", "active"); });
  ASSERT_TRUE(ghost) << ghost.error().text();
  // True means that the text was accepted and the update sent, not that a row matched. The row
  // count below shows that no link was created for the unknown port.
  EXPECT_TRUE(*ghost);
  EXPECT_EQ(capture.with_message("Updated status==2 of physical port igb7 at node_id==9").size(), 1u);
  EXPECT_EQ(count("network.physical_link"), 1);
}

// The flags are the comma-separated words between the first '<' and the first '>', compared
// exactly. A text without a usable pair of brackets is no error: it sets all three flags to false.
TEST_F(NetworkTables, LaggPortFlagsComeFromTheBracketedList) {
  // igb2 sits on the same node and lagg as igb1 and is never updated, so it shows whether an
  // update reaches beyond its port.
  sql("INSERT INTO network.lagg_port (node, lagg, name, flag_active, flag_collecting, flag_distributing) "
      "VALUES (3, 'lagg0', 'igb1', NULL, NULL, NULL), (3, 'lagg0', 'igb2', NULL, NULL, NULL)");
  struct Case {
    const char* flags;
    const char* stored;  // active, collecting, distributing
  };
  // In the third case the list ends at the first '>', so "trailer" is ignored and the result is
  // active and collecting. With the blank after the comma, the second word is " COLLECTING", which
  // matches no flag.
  const Case cases[] = {
      {"flags=1c<DISTRIBUTING,ACTIVE,COLLECTING>", "t/t/t"},
      {"<ACTIVE>", "t/f/f"},
      {"<ACTIVE,COLLECTING>trailer>", "t/t/f"},
      {"<active,collecting,distributing>", "f/f/f"},
      {"<ACTIVE, COLLECTING>", "t/f/f"},  // words are not trimmed
      {">ACTIVE<COLLECTING>", "f/f/f"},   // the first '>' stands before the first '<'
      {"ACTIVE,COLLECTING", "f/f/f"},
      {"<ACTIVE", "f/f/f"},
      {"", "f/f/f"},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so a last_seen found afterwards can only come from this round's
    // update.
    sql("UPDATE network.lagg_port SET last_seen = NULL");
    obs::testing::ScopedCapture capture;
    auto got = tx([&](Tx& tx) { return net::update_laggport_status(tx, 3, "lagg0", "igb1", c.flags); });
    ASSERT_TRUE(got) << c.flags << ": " << got.error().text();
    // concat_ws leaves NULLs out, so "f/f/f" proves that the flags were written as false and not
    // left NULL as they were inserted.
    EXPECT_EQ(scalar("SELECT concat_ws('/', flag_active, flag_collecting, flag_distributing) FROM network.lagg_port "
                     "WHERE name = 'igb1'"),
              c.stored)
        << c.flags;
    EXPECT_EQ(scalar("SELECT last_seen IS NOT NULL FROM network.lagg_port WHERE name = 'igb1'"), "t");
    // The neighbouring port must keep its NULLs through every round.
    EXPECT_EQ(scalar("SELECT flag_active IS NULL AND last_seen IS NULL FROM network.lagg_port WHERE name = 'igb2'"), "t");
    std::string words;
    // Turns the stored form into the logged one letter by letter and keeps the slashes: "t/f/f"
    // becomes "true/false/false".
    for (char ch : std::string_view(c.stored)) words += ch == 't' ? "true" : ch == 'f' ? "false" : std::string(1, ch);
    EXPECT_EQ(capture.with_message(fmt::format("Updated status=={} of laggport igb1 of lagg lagg0 at node_id==3", words)).size(), 1u)
        << c.flags;
  }
}

}  // namespace
