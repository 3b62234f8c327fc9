// The rights, session and OS library stores against a migrated database.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../db_tenant/fixture.hpp"
#include "db/entities/os_library/tables.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/entities/session/auth_events.hpp"
#include "db/entities/session/sessions.hpp"
#include "db/entities/user/passwords.hpp"

namespace {

using namespace std::chrono_literals;
using ndd::db::DbError;
using ndd::db::Tx;
using ndd::db::entities::Timestamp;
using nlohmann::json;
namespace rbac = ndd::db::entities::rbac;
namespace session = ndd::db::entities::session;
namespace user = ndd::db::entities::user;
namespace lib = ndd::db::entities::os_library;

// Cut to microseconds, the resolution of a PostgreSQL timestamp. With finer digits, a value read
// back would not equal the one written, and the exact comparisons in these tests would fail.
Timestamp now_us() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

class Access : public tenant_test::StoreTest {};

// Follows one role from creation to the removal of its privileges. The steps build on each other,
// so the row counts expected from the deletes hold only in this order.
TEST_F(Access, RolesAndAssignments) {
  EXPECT_EQ(rbac::kARoleTable.table_ref(), "\"management\".\"a_role\"");
  // A double quote inside an identifier is escaped by doubling it, so a"b cannot end the quoted
  // name early.
  EXPECT_EQ(ndd::db::entities::quote_identifier("a\"b"), "\"a\"\"b\"");

  auto id = tx([](Tx& t) { return rbac::insert_role(t, {"operators", std::nullopt}); });
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(id.has_value()) << id.error().text();
  auto role = tx([&](Tx& t) { return rbac::find_role_by_id(t, *id); });
  // Two layers are checked: the outer result says that the query ran, the inner optional that a
  // row was found.
  ASSERT_TRUE(role && *role);
  EXPECT_EQ((*role)->name, "operators");
  EXPECT_FALSE((*role)->creator.has_value());
  EXPECT_FALSE((*role)->modified_ts.has_value());

  rbac::ARoleChanges changes;
  changes.name = "ops";
  // The field holds an optional inside another layer, which leaves room to tell "set to null" from
  // "leave alone"; the comparison below therefore unwraps it twice.
  changes.modified_ts = std::optional<Timestamp>(now_us());
  auto updated = tx([&](Tx& t) { return rbac::update_role(t, *id, changes); });
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->name, "ops");
  EXPECT_EQ(updated->modified_ts, changes.modified_ts->value());
  // An unknown id is an error here, whereas update_os_library answers false and
  // set_os_library_last_sync answers 0 for the same situation.
  auto missing = tx([&](Tx& t) { return rbac::update_role(t, 999999, changes); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "None of the records are updated");
  auto by_name = tx([](Tx& t) { return rbac::find_roles_by_name(t, "ops"); });
  ASSERT_TRUE(by_name.has_value());
  ASSERT_EQ(by_name->size(), 1u);

  // An assignment that exists keeps its row and time stamp.
  ASSERT_EQ(tx([&](Tx& t) { return rbac::insert_user_role(t, 1, *id); }).value(), true);
  auto first = tx([&](Tx& t) { return rbac::find_user_role(t, 1, *id); });
  ASSERT_TRUE(first && *first);
  // False means that the pair was already there. The repeat is no error, unlike a repeated scope
  // row further down.
  ASSERT_EQ(tx([&](Tx& t) { return rbac::insert_user_role(t, 1, *id); }).value(), false);
  auto second = tx([&](Tx& t) { return rbac::find_user_role(t, 1, *id); });
  EXPECT_EQ((*second)->granted_ts, (*first)->granted_ts);

  // Scope rows differing only in value both exist; a repeat is the named key's violation.
  const rbac::ManagementUserRoleScopeRow a{1, *id, 1, 10}, b{1, *id, 1, 11};
  ASSERT_EQ(tx([&](Tx& t) { return rbac::insert_user_role_scope(t, a); }).value(), a);
  ASSERT_TRUE(tx([&](Tx& t) { return rbac::insert_user_role_scope(t, b); }).has_value());
  // PostgreSQL refuses further statements in a transaction once one has failed, so the insert that
  // is meant to fail stands alone in its tx call.
  auto again = tx([&](Tx& t) { return rbac::insert_user_role_scope(t, a); });
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(rbac::is_user_role_scope_conflict(again.error()));
  EXPECT_TRUE(tx([&](Tx& t) { return rbac::find_user_role_scope(t, b); }).value().has_value());
  // Removes a, whose value is 10, and leaves b with 11 for the next delete to count. In the
  // reverse order the counts would be 2 and 0.
  EXPECT_EQ(tx([](Tx& t) { return rbac::delete_user_role_scopes_of_vdc(t, 10); }).value(), 1u);
  EXPECT_EQ(tx([&](Tx& t) { return rbac::delete_user_role_scopes_of_assignment(t, 1, *id); }).value(), 1u);
  EXPECT_EQ(tx([&](Tx& t) { return rbac::delete_user_roles(t, 1, *id); }).value(), 1u);

  // Privileges of a role, and the catalogue read by ids.
  exec("INSERT INTO management.role_privilege (role_id, privilege_id) SELECT " + std::to_string(*id) +
       ", id FROM management.privilege ORDER BY id LIMIT 3");
  auto held = tx([](Tx& t) { return rbac::list_role_privileges(t); });
  ASSERT_TRUE(held.has_value());
  // The listing covers every role, so the rows of the new role are picked out before they are
  // counted.
  std::vector<std::int32_t> mine;
  for (const auto& r : *held)
    if (r.role_id == *id) mine.push_back(r.privilege_id);
  ASSERT_EQ(mine.size(), 3u);
  // An id that matches nothing is left out without an error: three ids go in, two rows come back.
  auto named = tx([&](Tx& t) { return rbac::list_privileges_by_ids(t, {mine[0], mine[2], -5}); });
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->size(), 2u);
  EXPECT_EQ(tx([&](Tx& t) { return rbac::delete_role_privileges(t, *id, {mine[0], mine[1]}); }).value(), 2u);
  // An empty list deletes nothing. It must not be taken as "no filter", which would strip the role
  // of its remaining privilege.
  EXPECT_EQ(tx([&](Tx& t) { return rbac::delete_role_privileges(t, *id, {}); }).value(), 0u);
  auto methods = tx([](Tx& t) { return rbac::list_methods(t); });
  ASSERT_TRUE(methods.has_value());
  EXPECT_FALSE(methods->empty());
}

// The limit of ten hours is passed in as a cutoff of now - 36000s. The lookups come first, since
// the later steps change or delete the two rows they rely on.
TEST_F(Access, SessionsLiveTenHoursAndCarryTheirUser) {
  const Timestamp now = now_us();
  auto fresh = tx([&](Tx& t) { return session::insert_session(t, {1, "tok-digest", "cookie-a", now}); });
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  // Stamped exactly at the cutoff used below. It is not found there, so a session must be newer
  // than the cutoff, not equal to it.
  ASSERT_TRUE(tx([&](Tx& t) { return session::insert_session(t, {1, "tok2", "cookie-old", now - 36000s}); }));

  struct Case {
    const char* cookie;
    bool found;
  };
  for (const Case c : {Case{"cookie-a", true}, Case{"cookie-old", false}, Case{"COOKIE-A", false}}) {
    auto s = tx([&](Tx& t) { return session::find_session(t, c.cookie, now - 36000s); });
    // A session that is too old or unknown is still a successful query; only the inner optional is
    // empty.
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->has_value(), c.found) << c.cookie;
  }
  auto s = tx([&](Tx& t) { return session::find_session(t, "cookie-a", now - 36000s); });
  ASSERT_TRUE((*s)->user.has_value());
  EXPECT_EQ((*s)->user->name, "admin");
  EXPECT_EQ((*s)->session.ts, now);

  ASSERT_EQ(tx([&](Tx& t) { return session::touch_session(t, fresh->id); }).value(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM management.user_session WHERE ts > now() - interval '1 minute' AND id = " +
                   std::to_string(fresh->id)),
            "1");
  // purge_stale_sessions takes no cutoff, so the row is aged by the database's own clock, to an
  // hour past the limit. The expected count of 1 means that cookie-a stays.
  exec("UPDATE management.user_session SET ts = now() - interval '11 hours' WHERE cookie = 'cookie-old'");
  EXPECT_EQ(tx([](Tx& t) { return session::purge_stale_sessions(t); }).value(), 1u);
  // Cookie and user must both match: user 2 cannot end the session of user 1, and the row is still
  // there for the delete that follows.
  EXPECT_EQ(tx([](Tx& t) { return session::delete_session(t, "cookie-a", 2); }).value(), 0u);
  EXPECT_EQ(tx([](Tx& t) { return session::delete_session(t, "cookie-a", 1); }).value(), 1u);
}

TEST_F(Access, TemporaryTokensPasswordsVhostsAndEvents) {
  const Timestamp now = now_us();
  ASSERT_TRUE(tx([&](Tx& t) { return session::insert_temp_token(t, {1, "hash-live", now, now + 5min}); }));
  // Starts five minutes ago and ends exactly at the moment used for the lookup, which makes it the
  // boundary case.
  ASSERT_TRUE(tx([&](Tx& t) { return session::insert_temp_token(t, {1, "hash-due", now - 5min, now}); }));
  EXPECT_TRUE(tx([&](Tx& t) { return session::find_temp_token(t, "hash-live", now); }).value().has_value());
  // A token whose end equals now is over.
  EXPECT_FALSE(tx([&](Tx& t) { return session::find_temp_token(t, "hash-due", now); }).value().has_value());
  // Counts 2 because the ended token is still stored: a failed lookup hides it but does not remove
  // it.
  EXPECT_EQ(tx([](Tx& t) { return session::delete_user_temp_tokens(t, 1); }).value(), 2u);

  ASSERT_FALSE(tx([](Tx& t) { return user::find_password(t, 1); }).value().has_value());
  ASSERT_TRUE(tx([](Tx& t) { return user::upsert_password(t, 1, "$2b$10$first"); }));
  // The second call replaces the first value in place, so the later text is read back and the row
  // count stays at 1.
  ASSERT_TRUE(tx([](Tx& t) { return user::upsert_password(t, 1, "$2b$10$second"); }));
  EXPECT_EQ(tx([](Tx& t) { return user::find_password(t, 1); }).value()->assword, "$2b$10$second");
  EXPECT_EQ(scalar("SELECT count(*) FROM auth_creds.asswords WHERE user_id = 1"), "1");

  // A record without both key fields cannot be inserted.
  session::NewValidUserVhost half;
  half.user_id = 1;
  auto refused = tx([&](Tx& t) { return session::insert_user_vhost(t, half); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Custom Error: valid_user_vhosts: no key value");
  // Completes the refused record, which is then accepted. Inserting it once more is a key conflict
  // reported as an error, not a quiet false as with insert_user_role.
  half.vhost = "mgmt_vhost";
  ASSERT_TRUE(tx([&](Tx& t) { return session::insert_user_vhost(t, half); }));
  auto dup = tx([&](Tx& t) { return session::insert_user_vhost(t, half); });
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(session::is_user_vhost_conflict(dup.error()));
  EXPECT_EQ(tx([](Tx& t) { return session::list_user_vhosts(t, 1); }).value(),
            (std::vector<session::ManagementValidUserVhostsRow>{{1, "mgmt_vhost"}}));
  EXPECT_EQ(tx([](Tx& t) { return session::delete_user_vhost(t, 1, "mgmt_vhost"); }).value(), 1u);

  // Two events within one microsecond are both kept.
  session::ManagementAuthEventLogRow event;
  event.ts = now;
  event.event_type = 1;
  event.success = false;
  // The nested braces make an object, {"username": "admin"}, because nlohmann::json reads a list
  // of pairs that start with a string as keys and values.
  event.payload = json{{"username", "admin"}};
  event.remote = "192.0.2.7";
  event.username = "admin";
  auto one = tx([&](Tx& t) { return session::insert_auth_event(t, event); });
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(one->remote, "192.0.2.7");
  // Compared as parsed JSON, so spacing or key order in the stored text would make no difference.
  EXPECT_EQ(one->payload, event.payload);
  ASSERT_TRUE(tx([&](Tx& t) { return session::insert_auth_event(t, event); }).has_value());
  // Counts the whole table, so the test needs it to hold no events beforehand.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.auth_event_log"), "2");
}

// Creates two libraries, one with an owner and vDC links and one with neither, and uses their ids
// through the rest of the test. The table must start empty, since later checks count and index all
// rows.
TEST_F(Access, OsLibraries) {
  EXPECT_TRUE(tx([](Tx& t) { return lib::list_os_libraries(t); }).value().empty());
  EXPECT_FALSE(tx([](Tx& t) { return lib::find_os_library_by_id(t, 77); }).value().has_value());

  auto a = tx([](Tx& t) { return lib::create_os_library(t, "main", "https://a.example/", 5, {3, 4}); });
  ASSERT_TRUE(a.has_value()) << a.error().text();
  auto b = tx([](Tx& t) { return lib::create_os_library(t, "bare", "https://b.example/", std::nullopt, {}); });
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(tx([&](Tx& t) { return lib::list_library_vdc_links(t, *b); }).value().size(), 0u);
  // A repeated vDC rolls the whole creation back.
  auto bad = tx([](Tx& t) { return lib::create_os_library(t, "dup", "https://c.example/", 1, {7, 7}); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.os_library WHERE name = 'dup'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.link_library_vdc WHERE vdc_id = 7"), "0");

  auto listed = tx([](Tx& t) { return lib::list_os_libraries(t); }).value();
  ASSERT_EQ(listed.size(), 2u);
  // The list comes in ascending id order, so index 0 is "main" and index 1 is "bare"; the owner
  // checks below depend on that.
  EXPECT_LT(listed[0].id, listed[1].id);
  EXPECT_EQ(listed[0].owner, 5);
  EXPECT_FALSE(listed[1].owner.has_value());
  EXPECT_FALSE(listed[0].last_sync.has_value());

  EXPECT_TRUE(tx([&](Tx& t) { return lib::find_os_library_by_base_url(t, "https://a.example/", std::nullopt); })
                  .value()
                  .has_value());
  // The last argument names a library to skip. With its own id passed, "main" no longer counts as
  // a user of its URL, so the call finds only other libraries that share it.
  EXPECT_FALSE(
      tx([&](Tx& t) { return lib::find_os_library_by_base_url(t, "https://a.example/", *a); }).value().has_value());

  EXPECT_TRUE(tx([&](Tx& t) { return lib::update_os_library(t, *a, "renamed", "https://a2.example/"); }).value());
  EXPECT_FALSE(tx([](Tx& t) { return lib::update_os_library(t, 4242, "x", "y"); }).value());
  auto renamed = tx([&](Tx& t) { return lib::find_os_library_by_id(t, *a); }).value();
  EXPECT_EQ(renamed->name, "renamed");
  // Renaming must leave the vDC links as they were, so the pair given at creation is expected
  // again. It is sorted first because the check does not depend on the order of the rows.
  auto links = tx([&](Tx& t) { return lib::list_library_vdc_links(t, *a); }).value();
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::int32_t>{3, 4}));
  // The total is the two links of "main": "bare" has none, and the failed creation left none
  // behind.
  EXPECT_EQ(tx([](Tx& t) { return lib::list_all_library_vdc_links(t); }).value().size(), 2u);

  const Timestamp at = now_us();
  EXPECT_EQ(tx([&](Tx& t) { return lib::set_os_library_last_sync(t, *a, at); }).value(), 1u);
  EXPECT_EQ(tx([&](Tx& t) { return lib::set_os_library_last_sync(t, 4242, at); }).value(), 0u);
  EXPECT_EQ(tx([&](Tx& t) { return lib::find_os_library_by_id(t, *a); }).value()->last_sync, at);

  // No ids means no rows, not the links of all images.
  EXPECT_TRUE(tx([](Tx& t) { return lib::fetch_image_vdc_links(t, {}); }).value().empty());
  const auto image = ndd::core::Uuid::parse(scalar(
      "INSERT INTO vm.os_profile (name, os_name) VALUES ('img', 1) RETURNING id"));
  // Stops the test here if the returned id did not parse, because *image is used unchecked from
  // this point on.
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(tx([&](Tx& t) { return lib::insert_image_vdc_link(t, *image, 3); }).value(), 1u);
  // Granting the same link again changes no row and raises no error, so callers can repeat it.
  EXPECT_EQ(tx([&](Tx& t) { return lib::insert_image_vdc_link(t, *image, 3); }).value(), 0u);
  auto grants = tx([&](Tx& t) { return lib::fetch_image_vdc_links(t, {*image}); }).value();
  EXPECT_EQ(grants, (std::vector<lib::VmLinkImageVdcRow>{{*image, 3}}));

  // Without a vDC list there is no condition at all, which differs from a condition that matches
  // nothing.
  EXPECT_FALSE(lib::golden_image_vdc_scope_condition(std::nullopt, "p", 1).has_value());
  const auto cond = lib::golden_image_vdc_scope_condition(std::vector<std::int32_t>{3}, "p", 1);
  ASSERT_TRUE(cond.has_value());
  // The condition refers to the table by the alias p and to its list by the placeholder $1. The
  // query is run here as plain text with no parameters, so those two characters are replaced by
  // ARRAY[3] in a copy. One row matches: the image linked to vDC 3 above.
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.os_profile p WHERE " +
                   std::string(*cond).replace(cond->find("$1"), 2, "ARRAY[3]")),
            "1");
}

}  // namespace
