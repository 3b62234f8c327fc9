// Method authorisation against a migrated database: which rows grant, how scopes are built, and
// the vDC list the grants give.
#include <gtest/gtest.h>

#include "auth/authz.hpp"
#include "nivaro_observability/testing.hpp"
#include "router_fixture.hpp"

namespace router_test {
namespace {

using ndd::auth::CallerGrants;
using ndd::auth::ScopeEntry;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Privileges 91001 (no scope definition), 91002 (vDC scoped), 91003 (self-referencing) open the
// method "zz-probe". Users: 601 unscoped role; 602 vDCs 7 and 3; 603 vDC 5 through two roles and
// two privileges of one role; 604 self scope; 605 scope rows of another attribute only; 606 no role;
// 607 a role declaring the vDC scope but no scope values; 608 a role declaring none, without values.
class Authz : public RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.privilege (id, name) VALUES (91001, 'p.free'), (91002, 'p.vdc'), (91003, 'p.self'),
                                                        (91004, 'p.vdc2');
      INSERT INTO management.method (name) VALUES ('zz-probe');
      INSERT INTO management.method_privilege (method_id, privilege_id)
        SELECT id, p FROM management.method, unnest(ARRAY[91001, 91002, 91003, 91004]) p WHERE name = 'zz-probe';
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (91002, 1), (91003, 2), (91004, 1);
      INSERT INTO management.a_role (id, name) VALUES (961, 'free'), (962, 'vdc'), (963, 'self'), (964, 'vdc both'),
                                                      (965, 'vdc again'), (966, 'vdc declared'), (967, 'vdc undeclared');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES
        (961, 91001), (962, 91002), (963, 91003), (964, 91002), (964, 91004), (965, 91002), (966, 91002), (967, 91002);
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (966, 1);
      INSERT INTO management.an_user (id, name, active) VALUES (601, 'u1', true), (602, 'u2', true), (603, 'u3', true),
        (604, 'u4', true), (605, 'u5', true), (606, 'u6', true), (607, 'u7', true), (608, 'u8', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (601, 961), (602, 962), (603, 964), (603, 965),
        (604, 963), (605, 962), (607, 966), (608, 967);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (602, 962, 1, 7), (602, 962, 1, 3), (603, 964, 1, 5), (603, 965, 1, 5), (604, 963, 2, 604), (605, 962, 2, 9);
    )");
  }

  static ndd::Result<CallerGrants, ndd::error::DispatcherError> authorize(std::int32_t uid,
                                                                          std::string method = "zz-probe") {
    return nivaro_test::run(ndd::auth::authorize_request(services().postgres, method, "rpc-1", uid));
  }
};

TEST_F(Authz, GrantsByRoleAndScope) {
  const struct {
    const char* name;
    std::int32_t uid;
    std::set<std::int32_t> privileges;
    std::vector<ScopeEntry> scopes;
    bool is_global;
    std::optional<std::vector<std::int32_t>> vdcs;
  } cases[] = {
      {"privilege without scope definition", 601, {91001}, {{std::nullopt, std::nullopt, 961, true}}, true,
       std::nullopt},
      {"scoped to vDCs 7 and 3", 602, {91002}, {{1, 7, 962, false}, {1, 3, 962, false}}, false,
       std::vector<std::int32_t>{3, 7}},
      {"one vDC through two privileges and two roles", 603, {91002, 91004},
       {{1, 5, 964, false}, {1, 5, 965, false}}, false, std::vector<std::int32_t>{5}},
      {"self-referencing scope names the caller", 604, {91003}, {{2, 604, 963, false}}, false,
       std::vector<std::int32_t>{}},
      {"role without declared scopes and no values stays global", 608, {91002},
       {{std::nullopt, std::nullopt, 967, true}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = authorize(c.uid);
    ASSERT_TRUE(g) << g.error().debug_string();
    EXPECT_EQ(g->privileges, c.privileges);
    // The server returns the union's rows in no fixed order; the entries' set is what counts.
    std::vector<ScopeEntry> got = g->scopes;
    std::vector<ScopeEntry> want = c.scopes;
    const auto order = [](const ScopeEntry& a, const ScopeEntry& b) {
      return std::tie(a.role_id, a.attr_id, a.value) < std::tie(b.role_id, b.attr_id, b.value);
    };
    std::ranges::sort(got, order);
    std::ranges::sort(want, order);
    EXPECT_EQ(got, want);
    EXPECT_EQ(g->is_global, c.is_global);
    EXPECT_EQ(ndd::auth::granted_vdc_ids(*g), c.vdcs);
  }
}

// The role of user 605 carries a vDC-scoped privilege, but its scope rows name another attribute:
// it is scoped (rows exist) and grants no vDC, so the check finds no row at all. The role of user
// 607 declares the vDC scope and the assignment names no vDC: it grants nothing, never everything.
TEST_F(Authz, RefusalsLogAndAnswerAccessDenied) {
  for (const auto& [uid, method] : {std::pair{606, "zz-probe"}, std::pair{601, "zz-unknown"}, std::pair{605, "zz-probe"},
                                   std::pair{607, "zz-probe"}}) {
    ScopedCapture capture(Level::Trace);
    auto g = authorize(uid, method);
    ASSERT_FALSE(g) << uid;
    EXPECT_EQ(g.error().to_jsonrpc_response(std::nullopt).code, -403);
    const auto lines = capture.with_message(fmt::format("authz: access denied, rpc_id=rpc-1, uid={}, method={}", uid, method));
    ASSERT_EQ(lines.size(), 1u) << uid;
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].target, "nivaro_dedezu_dispatcher::core::auth::authz");
  }
}

TEST(CallerGrantsBuild, DistinctScopesInArrivalOrder) {
  using ndd::auth::MethodGrantRow;
  const std::vector<MethodGrantRow> rows = {
      {1, 10, 1, 7}, {1, 11, 1, 7}, {2, 10, 1, 7}, {1, 10, std::nullopt, std::nullopt}, {1, 12, 1, 3}, {1, 10, 1, 7}};
  const CallerGrants g = ndd::auth::build_caller_grants(rows);
  EXPECT_EQ(g.privileges, (std::set<std::int32_t>{10, 11, 12}));
  EXPECT_EQ(g.scopes, (std::vector<ScopeEntry>{{1, 7, 1, false}, {1, 7, 2, false}, {std::nullopt, std::nullopt, 1, true},
                                                {1, 3, 1, false}}));
  EXPECT_TRUE(g.is_global);
  EXPECT_EQ(ndd::auth::granted_vdc_ids(g), std::nullopt);
  EXPECT_EQ(CallerGrants::empty().privileges.size() + CallerGrants::empty().scopes.size(), 0u);
  EXPECT_FALSE(CallerGrants::empty().is_global);
}

}  // namespace
}  // namespace router_test
