// The networks an edge's creator may give its edge, for each kind of scope.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "db/entities/edge/visible_networks.hpp"
#include "db/tx.hpp"
#include "fixture.hpp"

namespace {

namespace edb = ndd::db::entities::edge;
using Ids = std::vector<std::int32_t>;

// Networks 21 to 24: vDC 5 holds 21 and 22, vDC 6 holds 21 and 23. Network 24 is in no vDC, so
// only its creator or an unrestricted scope reaches it.
class VisibleNetworks : public net_test::NetDb {
 protected:
  void SetUp() override {
    NetDb::SetUp();
    // A fatal assertion in NetDb::SetUp only leaves that function, so without this check the
    // inserts would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    network(21, 2, "10.2.1.0/24", "10.2.1.1");
    network(22, 2, "10.2.2.0/24", "10.2.2.1");
    network(23, 2, "10.2.3.0/24", "10.2.3.1");
    network(24, 2, "10.2.4.0/24", "10.2.4.1");
    sql("UPDATE network.network_instance SET creator = 77 WHERE id IN (22, 24)");
    assign(21, 5);
    assign(22, 5);
    assign(21, 6);
    assign(23, 6);
  }
};

// A nullopt vDC list lifts the restriction, while an empty one grants no vDC. Vectors are compared
// whole, so order counts and network 21, shared by both vDCs, must appear once.
TEST_F(VisibleNetworks, EachScopeSeesItsVdcsAndItsOwnNetworks) {
  const struct Case {
    const char* name;
    std::optional<Ids> vdcs;
    std::optional<std::int32_t> creator;
    Ids seen;
  } cases[] = {
      {"unrestricted, a creator or not", std::nullopt, 77, {21, 22, 23, 24}},
      {"two vDCs sharing a network", Ids{5, 6}, std::nullopt, {21, 22, 23}},
      {"no vDC, no creator", Ids{}, std::nullopt, {}},
      {"a creator alone", Ids{}, 77, {22, 24}},
      {"a vDC and a creator", Ids{6}, 77, {21, 22, 23, 24}},
      {"a vDC without networks", Ids{9}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = tx([&](ndd::db::Tx& t) { return edb::list_visible_network_ids(t, c.vdcs, c.creator); });
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, c.seen);
  }
}

}  // namespace
