/*
 * Runs the account entity functions (users and their remote networks, role scopes, archive
 * settings and verification runs, login security settings) against a PostgreSQL store and checks
 * both decoded rows and error texts. Test bodies pass callbacks to the fixture's tx(), which
 * supplies a transaction and gives back the callback's Result; exec() and scalar() run raw SQL to
 * prepare state or check it independently. Expectations lean on rows present at the start, such as
 * user 1 named admin and one row of login security settings. Steps within a test build on earlier
 * ones, so reordering them changes counts and contents.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/auth_security_settings/settings.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/entities/security/settings.hpp"
#include "db/entities/session/valid_user_remotes.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/entities/user/removal.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace std::chrono_literals;
using ndd::Result;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Timestamp;
using ndd::db::Tx;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;
namespace user = ndd::db::entities::user;
namespace session = ndd::db::entities::session;
namespace rbac = ndd::db::entities::rbac;
namespace security = ndd::db::entities::security;
namespace settings = ndd::db::entities::auth_security_settings;

class Users : public tenant_test::StoreTest {};

TEST_F(Users, InsertReadAndPrefixedRead) {
  user::NewAnUser alice;
  alice.name = "alice";
  alice.fullname = "Alice A.";
  alice.user_params = json{{"lang", "en"}};
  alice.must_change_password = true;
  auto created = tx([&](Tx& t) { return user::insert_user(t, alice); });
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // Id 1 already belongs to the admin row, so a generated id has to lie above it.
  EXPECT_GT(created->id, 1);
  EXPECT_EQ(created->name, "alice");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(created->user_params, (json{{"lang", "en"}}));
  EXPECT_TRUE(created->active);
  EXPECT_FALSE(created->modified.has_value());
  EXPECT_EQ(created->failed_login_attempts, 0);
  EXPECT_FALSE(created->locked_until.has_value());
  EXPECT_TRUE(created->must_change_password);

  auto by_name = tx([](Tx& t) { return user::find_user_by_name(t, "alice"); });
  // There are two layers here: the Result tells whether the query ran, and the optional inside it
  // whether a row matched. The inner one may be looked at only once the outer one holds a value,
  // hence the order of the operands.
  ASSERT_TRUE(by_name.has_value() && by_name->has_value());
  EXPECT_EQ((*by_name)->id, created->id);
  EXPECT_EQ((*by_name)->created, created->created);

  // A user without a name decodes with the name absent.
  exec("INSERT INTO management.an_user (id, name, active) VALUES (300, NULL, false)");
  auto nameless = tx([](Tx& t) { return user::find_user_by_id(t, 300); });
  ASSERT_TRUE(nameless.has_value() && nameless->has_value());
  EXPECT_FALSE((*nameless)->name.has_value());
  EXPECT_FALSE((*nameless)->active);
  // An unknown id is a successful lookup with an empty optional, unlike update_user, which reports
  // an error for the same id.
  auto missing = tx([](Tx& t) { return user::find_user_by_id(t, 4040); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The flag limits the list to active users. User 300 is inactive and the others are active, so
  // the full list is exactly one row longer.
  auto all = tx([](Tx& t) { return user::list_users(t, false); });
  auto active = tx([](Tx& t) { return user::list_users(t, true); });
  ASSERT_TRUE(all.has_value() && active.has_value());
  EXPECT_EQ(all->size(), active->size() + 1);
  EXPECT_EQ(all->front().id, 1);

  // The gate reads the user as the second record of a row, under "B_".
  auto second = tx([](Tx& t) -> Result<user::ManagementAnUserRow, DbError> {
    // The aliases are quoted because PostgreSQL folds unquoted identifiers to lower case, and B_id
    // would come back as b_id. The A_token column in front makes sure the decoder finds its
    // columns by prefixed name and not by position.
    auto rows = t.query(
        "SELECT s.token AS \"A_token\", u.id AS \"B_id\", u.name AS \"B_name\", u.fullname AS \"B_fullname\", "
        "u.user_params AS \"B_user_params\", u.active AS \"B_active\", u.created AS \"B_created\", "
        "u.modified AS \"B_modified\", u.req_log AS \"B_req_log\", u.gi_account AS \"B_gi_account\", "
        "u.failed_login_attempts AS \"B_failed_login_attempts\", "
        "u.first_failed_at AS \"B_first_failed_at\", u.locked_until AS \"B_locked_until\", "
        "u.must_change_password AS \"B_must_change_password\" "
        "FROM (SELECT 'tok' AS token) s, management.an_user u WHERE u.id = 1");
    if (!rows) return ndd::unexpected(rows.error());
    return user::ManagementAnUserRow::decode((*rows)[0], "B_");
  });
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->id, 1);
  EXPECT_EQ(second->name, "admin");
  EXPECT_TRUE(second->gi_account);

  // Optional columns a statement leaves out read as absent; a required one fails.
  auto partial = tx([](Tx& t) -> Result<user::ManagementAnUserRow, DbError> {
    // Left out are fullname, user_params, modified, first_failed_at and locked_until, the columns
    // the row type can hold as absent.
    auto rows = t.query(
        "SELECT id, name, active, created, req_log, gi_account, failed_login_attempts, "
        "must_change_password FROM management.an_user WHERE id = 1");
    if (!rows) return ndd::unexpected(rows.error());
    return user::ManagementAnUserRow::decode((*rows)[0]);
  });
  ASSERT_TRUE(partial.has_value()) << partial.error().text();
  EXPECT_EQ(partial->name, "admin");
  // The admin row does store a fullname ("Administrator", as the update test sees), so its absence
  // here comes from the statement and not from a NULL.
  EXPECT_FALSE(partial->fullname.has_value());
  EXPECT_FALSE(partial->locked_until.has_value());
  auto short_of_required = tx([](Tx& t) -> Result<user::ManagementAnUserRow, DbError> {
    auto rows = t.query("SELECT id, name FROM management.an_user WHERE id = 1");
    if (!rows) return ndd::unexpected(rows.error());
    return user::ManagementAnUserRow::decode((*rows)[0]);
  });
  ASSERT_FALSE(short_of_required.has_value());
  // Several required columns are missing, created among them, but the error names just active. The
  // text therefore also fixes the order in which the decoder looks for them.
  EXPECT_EQ(short_of_required.error().text(), "Query Error: no column found for name: active");

  // A NULL in a required column names the prefixed column.
  auto broken = tx([](Tx& t) -> Result<user::ManagementAnUserRow, DbError> {
    // The cast gives the NULL column the type boolean. A bare NULL would arrive as text and could
    // fail as a type mismatch before the null check under test.
    auto rows = t.query(
        "SELECT u.id AS \"B_id\", u.name AS \"B_name\", u.fullname AS \"B_fullname\", "
        "u.user_params AS \"B_user_params\", NULL::boolean AS \"B_active\", u.created AS \"B_created\", "
        "u.modified AS \"B_modified\", u.req_log AS \"B_req_log\", u.gi_account AS \"B_gi_account\", "
        "u.failed_login_attempts AS \"B_failed_login_attempts\", "
        "u.first_failed_at AS \"B_first_failed_at\", u.locked_until AS \"B_locked_until\", "
        "u.must_change_password AS \"B_must_change_password\" FROM management.an_user u WHERE u.id = 1");
    if (!rows) return ndd::unexpected(rows.error());
    return user::ManagementAnUserRow::decode((*rows)[0], "B_");
  });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(),
            "Type Error: A null value was encountered while decoding \"B_active\"");
}

TEST_F(Users, NameConflictIsDecidedByItsKeyAlone) {
  user::NewAnUser admin;
  admin.name = "admin";
  auto dup = tx([&](Tx& t) { return user::insert_user(t, admin); });
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(user::is_user_name_conflict(dup.error()));
  EXPECT_EQ(dup.error().constraint, "an_user_unique_name");

  // Another key's duplicate is no name conflict.
  const std::string net = "10.0.0.0/8";
  ASSERT_TRUE(tx([&](Tx& t) { return session::insert_user_remote(t, 1, net); }).has_value());
  auto again = tx([&](Tx& t) { return session::insert_user_remote(t, 1, net); });
  ASSERT_FALSE(again.has_value());
  // This is a unique violation just like the duplicate name, so a predicate that looked no further
  // than that would accept both errors. The checks below try each predicate on the other's error
  // to show that they stay apart.
  EXPECT_TRUE(again.error().is_unique_violation());
  EXPECT_FALSE(user::is_user_name_conflict(again.error()));
  EXPECT_TRUE(session::is_user_remote_conflict(again.error()));
  EXPECT_FALSE(session::is_user_remote_conflict(dup.error()));
}

// The inactive name carries the removal's Unix seconds whole, past 2038 too. A now() of 2040
// stands in for the server's clock in the removal's transaction.
TEST_F(Users, RemovalAfter2038StampsTheWholeSeconds) {
  exec("INSERT INTO management.an_user (id, name, active) VALUES (400, 'leaving', true);"
       "CREATE SCHEMA fake_clock;"
       "CREATE FUNCTION fake_clock.now() RETURNS timestamptz LANGUAGE sql "
       "AS $$ SELECT timestamptz '2040-01-01 00:00:00+00' $$");
  auto gone = tx([](Tx& t) -> Result<std::uint64_t, DbError> {
    // Order in the path matters: PostgreSQL searches pg_catalog first when the path doesn't name
    // it, and the built-in now() would then win over the fake one. SET LOCAL ends with the
    // transaction, so the connection doesn't carry the 2040 clock into later work.
    if (auto set = t.exec("SET LOCAL search_path = fake_clock, pg_catalog, public"); !set)
      return ndd::unexpected(set.error());
    return user::deactivate_user(t, 400);
  });
  ASSERT_TRUE(gone.has_value()) << gone.error().text();
  EXPECT_EQ(*gone, 1u);
  // From 1970 to 2040 there are 70 years with 17 leap days, or 25567 days; times 86400 that is
  // 2208988800, above the signed 32-bit limit of 2147483647. The same number must appear in the
  // name suffix and in modified, so both have to come from the one clock.
  EXPECT_EQ(scalar("SELECT concat_ws('|', name, active::text, extract(epoch FROM modified)::bigint) "
                   "FROM management.an_user WHERE id = 400"),
            "leaving_inact_2208988800|false|2208988800");
}

TEST_F(Users, UpdateSetsOnlyTheChangedColumns) {
  // PostgreSQL keeps timestamps to the microsecond, while system_clock may tick finer. Cutting the
  // value first lets the equality check on locked_until hold after the round trip.
  const Timestamp until = std::chrono::time_point_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now()) + 30min;
  user::AnUserChanges lock;
  lock.failed_login_attempts = 5;
  // This lies ten minutes in the past (30 minutes ahead less 40), before the lock's end as in a
  // real lockout.
  lock.first_failed_at = std::optional<Timestamp>(until - 40min);
  lock.locked_until = std::optional<Timestamp>(until);
  auto locked = tx([&](Tx& t) { return user::update_user(t, 1, lock); });
  ASSERT_TRUE(locked.has_value()) << locked.error().text();
  EXPECT_EQ(locked->failed_login_attempts, 5);
  EXPECT_EQ(locked->locked_until, until);
  EXPECT_EQ(locked->name, "admin");
  EXPECT_EQ(locked->fullname, "Administrator");

  user::AnUserChanges unlock;
  unlock.failed_login_attempts = 0;
  // Nullable columns carry two optionals: an engaged outer one means "write this column", and an
  // empty inner one means "write NULL". Assigning std::nullopt directly would leave the outer one
  // empty, and the old lock would stay in place.
  unlock.first_failed_at = std::optional<Timestamp>();
  unlock.locked_until = std::optional<Timestamp>();
  unlock.user_params = std::optional<json>(json{{"theme", "dark"}});
  auto unlocked = tx([&](Tx& t) { return user::update_user(t, 1, unlock); });
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().text();
  EXPECT_EQ(unlocked->failed_login_attempts, 0);
  EXPECT_FALSE(unlocked->locked_until.has_value());
  EXPECT_FALSE(unlocked->first_failed_at.has_value());
  EXPECT_EQ(unlocked->user_params, (json{{"theme", "dark"}}));

  // With no change supplied there is no column to set, yet the call still has to return the stored
  // row as it is.
  auto unchanged = tx([&](Tx& t) { return user::update_user(t, 1, user::AnUserChanges{}); });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->user_params, (json{{"theme", "dark"}}));

  // A real change and an empty one must fail alike for an unknown user, so the empty case can't
  // simply report success without looking for the row.
  for (const auto& changes : {unlock, user::AnUserChanges{}}) {
    auto none = tx([&](Tx& t) { return user::update_user(t, 4040, changes); });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "None of the records are updated");
  }
}

TEST_F(Users, RemoteNetworks) {
  auto none = tx([](Tx& t) { return session::list_user_remotes(t, 1); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The IPv6 network goes in second but is expected last, so the list's order is not the order of
  // insertion.
  for (const char* text : {"10.1.0.0/16", "2001:db8::/32", "192.0.2.7"}) {
    ASSERT_TRUE(tx([&](Tx& t) { return session::insert_user_remote(t, 1, text); }).has_value()) << text;
  }
  auto rows = tx([](Tx& t) { return session::list_user_remotes(t, 1); });
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  std::vector<std::string> nets;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.user_id, 1);
    nets.push_back(r.remote);
  }
  // As the server writes inet: a host without its prefix, networks with theirs.
  EXPECT_EQ(nets, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.7", "2001:db8::/32"}));

  auto removed = tx([](Tx& t) { return session::delete_user_remote(t, 1, "192.0.2.7/32"); });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 1u);
  // Three networks went in and one was removed above, which leaves two for the call that clears
  // the user.
  auto rest = tx([](Tx& t) { return session::delete_user_remotes(t, 1); });
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 2u);

  auto bad = tx([](Tx& t) { return session::insert_user_remote(t, 1, "10.0.0/x"); });
  ASSERT_FALSE(bad.has_value());
  // 22P02 is PostgreSQL's invalid text representation: the server's own conversion to inet refuses
  // the text.
  EXPECT_EQ(bad.error().sqlstate, "22P02");
}

class Rights : public tenant_test::StoreTest {};

TEST_F(Rights, CatalogueAndLinkTablesReadWhole) {
  // Pairs a table's name with the function that reads it, so that a raw count(*) can check the
  // number of rows the function returns.
  struct Table {
    const char* table;
    std::function<Result<std::size_t, DbError>(Tx&)> read;
  };
  // Takes auto because the list functions return different row types. It reduces a result to its
  // row count and passes an error on unchanged, which lets one array hold them all. The entries
  // capture it by reference, so it must outlive the array.
  const auto count = [](auto rows) -> Result<std::size_t, DbError> {
    if (!rows) return ndd::unexpected(rows.error());
    return rows->size();
  };
  const Table tables[] = {
      {"privilege_scope", [&](Tx& t) { return count(rbac::list_privilege_scopes(t)); }},
      {"method_privilege", [&](Tx& t) { return count(rbac::list_method_privileges(t)); }},
      {"category", [&](Tx& t) { return count(rbac::list_categories(t)); }},
      {"scope_attribute", [&](Tx& t) { return count(rbac::list_scope_attributes(t)); }},
      {"privilege_category", [&](Tx& t) { return count(rbac::list_privilege_categories(t)); }},
      {"role_scopes", [&](Tx& t) { return count(rbac::list_role_scopes(t)); }},
  };
  for (const auto& table : tables) {
    auto n = tx(table.read);
    ASSERT_TRUE(n.has_value()) << table.table << ": " << n.error().text();
    // scalar() returns text, so the count is converted before comparing. A table name can't be a
    // bound parameter and is formatted into the SQL; the names come from the literals above.
    EXPECT_EQ(std::to_string(*n), scalar(fmt::format("SELECT count(*) FROM management.{}", table.table)))
        << table.table;
    // On an empty table the comparison above would hold as 0 = 0 and prove nothing about decoding,
    // so each table must have rows.
    EXPECT_GT(*n, 0u) << table.table;
  }
  auto attrs = tx([](Tx& t) { return rbac::list_scope_attributes(t); });
  ASSERT_TRUE(attrs.has_value());
  // The constant is compiled in, so it has to agree with the id of the stored vdc row; changing
  // one means changing the other.
  EXPECT_EQ(attrs->front().id, rbac::kVdcScopeAttribute);
  EXPECT_EQ(attrs->front().name, "vdc");
  EXPECT_FALSE(attrs->front().self_referencing);

  // The linking rows go first, so that no privilege_category row still refers to a category when
  // the categories are deleted.
  exec("DELETE FROM management.privilege_category; DELETE FROM management.category");
  auto empty = tx([](Tx& t) { return rbac::list_categories(t); });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(Rights, RoleScopesAreBoundNotSpliced) {
  exec("INSERT INTO management.a_role (id, name) VALUES (301, 'scoped'), (302, 'other')");
  auto added = tx([](Tx& t) {
    return rbac::insert_role_scopes(t, {{301, 1}, {301, 2}, {302, 2}});
  });
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, 3u);
  // An existing pair stays one row.
  auto again = tx([](Tx& t) { return rbac::insert_role_scopes(t, {{301, 1}, {302, 1}}); });
  ASSERT_TRUE(again.has_value());
  // (301, 1) exists already and is skipped without an error, so only (302, 1) counts: one new row
  // from two pairs.
  EXPECT_EQ(*again, 1u);
  auto of_role = tx([](Tx& t) { return rbac::list_role_scopes_of_role(t, 301); });
  ASSERT_TRUE(of_role.has_value());
  EXPECT_EQ(*of_role, (std::vector<std::int32_t>{1, 2}));
  // An empty list is a success that adds nothing, so a caller may pass one without a check of its
  // own.
  auto nothing = tx([](Tx& t) { return rbac::insert_role_scopes(t, {}); });
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, 0u);
  // A pair naming no attribute fails as the foreign key, whole.
  auto bad = tx([](Tx& t) { return rbac::insert_role_scopes(t, {{302, 3}, {302, 99}}); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().sqlstate, "23503");
  // Role 302 keeps the pairs with 2 and 1 from the earlier calls. Had (302, 3) survived the
  // failure of (302, 99), the count would be 3.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.role_scopes WHERE role_id = 302"), "2");
}

class SecurityTables : public tenant_test::StoreTest {};

TEST_F(SecurityTables, ArchiveSettingsAndTheLatestRun) {
  auto empty = tx([](Tx& t) { return security::fetch_archive_settings(t); });
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // A key that was never written reads as an empty optional inside a successful Result.
  auto anchor = tx([](Tx& t) { return security::fetch_archive_setting(t, security::kChainAnchorHashKey); });
  ASSERT_TRUE(anchor.has_value());
  EXPECT_FALSE(anchor->has_value());

  // Writing the same key twice must replace the value: the second pass leaves /var/b, and the map
  // read below has one entry for the path, not two.
  for (const char* path : {"/var/a", "/var/b"}) {
    ASSERT_TRUE(tx([&](Tx& t) {
      return security::upsert_archive_setting(t, security::kArchivePathKey, path);
    }).has_value());
  }
  ASSERT_TRUE(tx([](Tx& t) {
    return security::upsert_archive_setting(t, security::kChainAnchorHashKey, "abc");
  }).has_value());
  auto all = tx([](Tx& t) { return security::fetch_archive_settings(t); });
  ASSERT_TRUE(all.has_value());
  // The keys are spelled out here instead of taken from the constants, so a change to a constant's
  // text, which would no longer match stored rows, fails this check.
  EXPECT_EQ(*all, (security::SettingsMap{{"security_log_archive_path", "/var/b"},
                                         {"security_log_chain_anchor_hash", "abc"}}));
  auto found = tx([](Tx& t) { return security::fetch_archive_setting(t, security::kChainAnchorHashKey); });
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, "abc");

  auto none = tx([](Tx& t) { return security::fetch_latest_verification(t); });
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  security::NewChainVerification start{1, "admin", 1000, 4, 250};
  std::int64_t last = 0;
  // Both runs start from identical values and both are completed, so only the id can show that the
  // later one is returned.
  for (int i = 0; i < 2; ++i) {
    auto run = tx([&](Tx& t) { return security::insert_chain_verification(t, start); });
    ASSERT_TRUE(run.has_value()) << run.error().text();
    // value_or(0) turns a failed transaction into zero rows, which then fails the comparison with
    // 1 without touching an absent value.
    ASSERT_EQ(tx([&](Tx& t) { return security::mark_verification_completed(t, run->id, 1000); }).value_or(0), 1u);
    last = run->id;
  }
  auto latest = tx([](Tx& t) { return security::fetch_latest_verification(t); });
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->id, last);
  EXPECT_EQ((*latest)->status, security::kVerificationCompleted);
}

class AuthSettings : public tenant_test::StoreTest {
 protected:
  // Reads the settings row in a transaction of its own. It uses EXPECT because gtest's ASSERT
  // macros return without a value and fit only void functions. A failed read is recorded as a test
  // failure and then looks like a missing row to the caller.
  std::optional<settings::ManagementAuthSecuritySettingsRow> read() {
    auto r = tx([](Tx& t) { return settings::fetch_auth_security_settings(t); });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::nullopt);
  }
};

TEST_F(AuthSettings, AChangeSetsOnlyTheSuppliedColumns) {
  const auto before = read();
  ASSERT_TRUE(before.has_value());
  // The stored row must equal the built-in values, so the database defaults and the ones in the
  // code have to be changed together.
  EXPECT_EQ(*before, settings::built_in_auth_security_settings());

  settings::AuthSecuritySettingsChanges change;
  change.password_min_length = 12;
  auto n = tx([&](Tx& t) { return settings::update_auth_security_settings(t, change); });
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1u);
  // Comparing a whole copied row, not just the changed field, also catches an update that touches
  // other columns. The copy is carried through the later changes.
  auto expected = *before;
  expected.password_min_length = 12;
  // read() returns an optional, and an empty one is unequal to any row, so a vanished row fails
  // here too.
  EXPECT_EQ(read(), expected);

  // The reset drops password_min_length from the next update. The expected row still holds 12,
  // which shows that an unsupplied column keeps its earlier value.
  change = {};
  change.max_failed_attempts = 3;
  change.password_require_special = true;
  ASSERT_EQ(tx([&](Tx& t) { return settings::update_auth_security_settings(t, change); }).value_or(0), 1u);
  expected.max_failed_attempts = 3;
  expected.password_require_special = true;
  EXPECT_EQ(read(), expected);

  auto nothing = tx([](Tx& t) { return settings::update_auth_security_settings(t, {}); });
  ASSERT_TRUE(nothing.has_value());
  // The count is of rows matched, not of values altered: an empty change still reports the one
  // settings row.
  EXPECT_EQ(*nothing, 1u);
  EXPECT_EQ(read(), expected);
}

TEST_F(AuthSettings, LoginFallsBackToLockoutDefaultsWithAnError) {
  constexpr const char* kLogTarget = "nivaro_dedezu_dispatcher::db::entities::auth_security_settings";
  // The capture takes in events from Trace upwards, so this keeps only errors from the settings
  // code; messages from other targets can't upset the comparisons.
  const auto errors = [&](const ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
      if (e.target == kLogTarget && e.level == Level::Error) out.push_back(e.message);
    return out;
  };
  {
    ScopedCapture capture(Level::Trace);
    settings::AuthSecuritySettingsChanges change;
    change.max_failed_attempts = 9;
    ASSERT_TRUE(tx([&](Tx& t) { return settings::update_auth_security_settings(t, change); }).has_value());
    // The loader gets the pool and not a transaction, so it sees the 9 only because tx() has
    // committed the update by now.
    const auto applied = nivaro_test::run(settings::load_login_security_settings(pool()));
    EXPECT_EQ(applied.max_failed_attempts, 9);
    EXPECT_TRUE(errors(capture).empty());
  }
  // The test goes from a present row to no row to no table. Each step destroys what the one before
  // relied on, so the order can't be swapped.
  exec("DELETE FROM management.auth_security_settings");
  {
    // This read comes before the capture starts, which keeps anything it logs out of the errors
    // compared below.
    EXPECT_FALSE(read().has_value());
    ScopedCapture capture(Level::Trace);
    const auto applied = nivaro_test::run(settings::load_login_security_settings(pool()));
    EXPECT_EQ(applied, settings::built_in_auth_security_settings());
    // Equality with the built-in values would hold even if they were zero; these two checks demand
    // that the fallback sets a real limit and duration.
    EXPECT_GT(applied.max_failed_attempts, 0);
    EXPECT_GT(applied.lockout_duration_minutes, 0);
    EXPECT_EQ(errors(capture), (std::vector<std::string>{
                                   "auth_security_settings not found, using built-in lockout defaults"}));
    // Updating does not create the missing row: the call succeeds and reports zero rows, which a
    // caller must tell apart from a change that was stored.
    auto n = tx([](Tx& t) {
      return settings::update_auth_security_settings(t, {.password_min_length = 10});
    });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
  }
  // With the table gone the query itself fails. Loading still yields the built-in settings, but
  // the message has to differ from the one for a missing row.
  exec("DROP TABLE management.auth_security_settings");
  {
    ScopedCapture capture(Level::Trace);
    const auto applied = nivaro_test::run(settings::load_login_security_settings(pool()));
    EXPECT_EQ(applied, settings::built_in_auth_security_settings());
    const auto logged = errors(capture);
    // The assertion stops the test here if nothing was logged, because the next check reads the
    // first element.
    ASSERT_EQ(logged.size(), 1u);
    // Only the start is compared, since what follows is the detail of the query error.
    EXPECT_TRUE(logged[0].starts_with(
        "auth_security_settings could not be read, using built-in lockout defaults: Query Error: "))
        << logged[0];
  }
}

}  // namespace
