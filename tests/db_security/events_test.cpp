// The security event tables: the filtered count and page of the security methods, the row
// readers and the values they decode, against a migrated security schema.
#include <gtest/gtest.h>

#include "db/entities/security/events.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace {

namespace sec = ndd::db::entities::security;
using ndd::security_log::EventCategory;
using ndd::security_log::EventSeverity;
using ndd::security_log::SecurityEventType;
using nivaro_test::run;

constexpr std::int32_t kMe = 7;

// Five events: id, time, type, category, severity, user, result, address, details; user 7 (the
// requesting user) acknowledged event 1, user 8 acknowledged events 1 and 2.
constexpr const char* kSeed = R"sql(
  INSERT INTO security.security_event_log
    (id, event_uuid, ts, event_type, category_id, severity_id, user_id, username, object_type, object_id,
     object_name, result, details, remote_ip, request_id, record_hash) VALUES
    (1, '11111111-1111-4111-8111-111111111111', '2024-05-01 10:00:00+00', 'auth.login.success', 1, 6, 7, 'alice',
     NULL, NULL, NULL, 'success', NULL, NULL, NULL, 'h1'),
    (2, '22222222-2222-4222-8222-222222222222', '2024-05-01 10:00:00.5+00', 'vm.started', 2, 6, 8, 'bob',
     'vm', '42', 'web', 'success', NULL, NULL, NULL, 'h2'),
    (3, '33333333-3333-4333-8333-333333333333', '2024-05-02 00:00:00+00', 'role.created', 4, 5, 7, 'alice',
     NULL, NULL, NULL, 'failure', '{"b":1,"a":[true,null]}', '10.0.0.5', NULL, 'h3'),
    (4, '44444444-4444-4444-8444-444444444444', '2024-05-03 00:00:00+00', 'integrity.log_chain_broken', 6, 1, NULL,
     NULL, NULL, NULL, NULL, 'failure', '{"broken_at_id":3}', '::1', NULL, 'h4'),
    (5, '55555555-5555-4555-8555-555555555555', '2024-05-04 00:00:00+00', 'config.vdc_created', 3, 5, 9, 'carol',
     'vdc', '3', NULL, 'success', NULL, '192.168.1.0/24', '99999999-9999-4999-8999-999999999999', 'h5');
  INSERT INTO security.security_event_ack (user_id, event_id) VALUES (7, 1), (8, 1), (8, 2);
)sql";

std::vector<std::int64_t> ids(const std::vector<sec::SecurityEventListRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.event.id);
  return out;
}

std::vector<std::string> texts(const std::vector<ndd::db::Param>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.text().value_or("NULL"));
  return out;
}

class SecurityEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = nivaro_test::MigratedDatabase::open("sec_events");
    if (!db_) return;
    db_.value()->exec(kSeed);
    auto pool = run(ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 2}));
    if (pool) pool_.emplace(std::move(*pool));
  }
  static void TearDownTestSuite() {
    pool_.reset();
    if (db_) db_->reset();
  }
  void SetUp() override {
    ASSERT_TRUE(db_) << db_.error();
    ASSERT_TRUE(pool_);
  }

  template <class F>
  static auto tx(F fn) {
    return run(pool_->tx(std::move(fn)));
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  static inline std::optional<ndd::db::PgPool> pool_;
};

TEST_F(SecurityEvents, FiltersSelectTheirEventsInCountAndPage) {
  struct Case {
    const char* name;
    sec::SecurityEventFilter filter;
    std::vector<std::int64_t> expected;
  };
  auto f = [](auto change) {
    sec::SecurityEventFilter filter;
    filter.requesting_user_id = kMe;
    change(filter);
    return filter;
  };
  const std::int64_t t = 1714557600;  // 2024-05-01T10:00:00Z
  const Case cases[] = {
      {"empty", f([](auto&) {}), {1, 2, 3, 4, 5}},
      {"one whole second, both bounds inclusive", f([&](auto& x) { x.date_from = t; x.date_to = t; }), {1}},
      {"from the next midnight on", f([&](auto& x) { x.date_from = t + 14 * 3600; }), {3, 4, 5}},
      {"categories vm and role", f([](auto& x) { x.category = {EventCategory::vm, EventCategory::role}; }), {2, 3}},
      {"severity info", f([](auto& x) { x.severity = {EventSeverity::info}; }), {1, 2}},
      {"severities alert and notice", f([](auto& x) { x.severity = {EventSeverity::alert, EventSeverity::notice}; }),
       {3, 4, 5}},
      {"user", f([](auto& x) { x.user_id = 7; }), {1, 3}},
      {"event type", f([](auto& x) { x.event_type = SecurityEventType::VmStarted; }), {2}},
      {"result", f([](auto& x) { x.result = "failure"; }), {3, 4}},
      {"acknowledged by me", f([](auto& x) { x.acknowledged = true; }), {1}},
      // Event 2 is acknowledged by another user only: still unacknowledged for me.
      {"not acknowledged by me", f([](auto& x) { x.acknowledged = false; }), {2, 3, 4, 5}},
      {"acknowledged by user 8", f([](auto& x) { x.requesting_user_id = 8; x.acknowledged = true; }), {1, 2}},
      {"all conditions AND-ed", f([](auto& x) { x.category = {EventCategory::auth}; x.acknowledged = false; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = tx([&](ndd::db::Tx& t) { return sec::count_security_events(t, c.filter); });
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, static_cast<std::int64_t>(c.expected.size()));
    auto page = tx([&](ndd::db::Tx& t) {
      return sec::list_security_events(t, c.filter, sec::SortDirection::Ascending, 100, 0);
    });
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(ids(*page), c.expected);
  }
}

TEST_F(SecurityEvents, PageOrderLimitOffsetAndRowContent) {
  sec::SecurityEventFilter filter;
  filter.requesting_user_id = kMe;
  auto desc = tx([&](ndd::db::Tx& t) { return sec::list_security_events(t, filter, sec::SortDirection::Descending, 2, 1); });
  ASSERT_TRUE(desc) << desc.error().text();
  EXPECT_EQ(ids(*desc), (std::vector<std::int64_t>{4, 3}));

  auto all = tx([&](ndd::db::Tx& t) { return sec::list_security_events(t, filter, sec::SortDirection::Ascending, 10, 0); });
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 5u);
  const auto& first = (*all)[0];
  EXPECT_TRUE(first.acknowledged);
  EXPECT_FALSE((*all)[1].acknowledged) << "acknowledged by user 8 only";
  EXPECT_EQ(first.event.event_uuid.to_string(), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(first.event.ts.time_since_epoch(), std::chrono::seconds(1714557600));
  EXPECT_EQ(first.event.username, "alice");
  EXPECT_FALSE(first.event.details.has_value());
  const auto& second = (*all)[1].event;
  EXPECT_EQ(second.ts.time_since_epoch(), std::chrono::microseconds(1714557600500000));
  EXPECT_EQ(second.object_type, "vm");
  EXPECT_EQ(second.object_id, "42");
  EXPECT_EQ(second.object_name, "web");
  const auto& third = (*all)[2].event;
  EXPECT_EQ(third.details, nlohmann::json::parse(R"({"a":[true,null],"b":1})"));
  ASSERT_TRUE(third.remote_ip);
  EXPECT_EQ(third.remote_ip->to_string(), "10.0.0.5/32");
  EXPECT_EQ((*all)[3].event.remote_ip->to_string(), "::1/128");
  EXPECT_FALSE((*all)[3].event.user_id.has_value());
  EXPECT_EQ((*all)[4].event.remote_ip->to_string(), "192.168.1.0/24");
  EXPECT_EQ((*all)[4].event.request_id->to_string(), "99999999-9999-4999-8999-999999999999");
  EXPECT_EQ((*all)[4].event.record_hash, "h5");
}

// The numbering continues after the values the caller holds, each placeholder the position of its
// value: the page's example binds the requesting user first.
TEST_F(SecurityEvents, PlaceholdersFollowTheValueList) {
  sec::SecurityEventFilter filter;
  filter.requesting_user_id = kMe;
  filter.date_from = 1714557600;
  filter.category = {EventCategory::auth};
  filter.acknowledged = false;
  std::vector<std::string> conditions;
  std::vector<ndd::db::Param> values{ndd::db::Param(kMe)};
  auto nothing = tx([&](ndd::db::Tx& t) { return sec::build_security_event_filters(t, filter, conditions, values); });
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(conditions, (std::vector<std::string>{
                            "sel.ts >= to_timestamp($2)::timestamptz",
                            "sel.category_id IN ($3)",
                            "NOT EXISTS (SELECT 1 FROM security.security_event_ack sea_f WHERE sea_f.event_id = sel.id "
                            "AND sea_f.user_id = $4)",
                        }));
  EXPECT_EQ(texts(values), (std::vector<std::string>{"7", "1714557600", "1", "7"}));

  sec::SecurityEventFilter rest;
  rest.requesting_user_id = kMe;
  rest.date_to = 5;
  rest.severity = {EventSeverity::info, EventSeverity::error};
  rest.user_id = 9;
  rest.event_type = SecurityEventType::FeatureGateDenied;
  rest.result = "success";
  rest.acknowledged = true;
  conditions.clear();
  values.clear();
  ASSERT_TRUE(tx([&](ndd::db::Tx& t) { return sec::build_security_event_filters(t, rest, conditions, values); }));
  EXPECT_EQ(conditions, (std::vector<std::string>{
                            "sel.ts <= to_timestamp($1)::timestamptz",
                            "sel.severity_id IN ($2, $3)",
                            "sel.user_id = $4",
                            "sel.event_type = $5",
                            "sel.result = $6",
                            "EXISTS (SELECT 1 FROM security.security_event_ack sea_f WHERE sea_f.event_id = sel.id AND "
                            "sea_f.user_id = $7)",
                        }));
  EXPECT_EQ(texts(values), (std::vector<std::string>{"5", "6", "3", "9", "feature.gate-denied", "success", "7"}));
}

// Codes without a row add nothing; when none of a list's codes has a row, nothing is read from
// the log at all (here the log is renamed away, so any statement on it would fail).
TEST(SecurityEventsMissingCodes, MatchNothingWithoutTouchingTheLog) {
  nivaro_test::MigratedDatabase db("sec_missing");
  db.exec(kSeed);
  db.exec(R"(
    DELETE FROM security.security_event_type WHERE category_id = 2;
    DELETE FROM security.event_category WHERE code = 'vm';
    DELETE FROM security.event_severity WHERE code = 'emergency';
  )");
  auto pool = run(ndd::db::open_pg_pool({.url = db.url(), .max_connections = 1}));
  ASSERT_TRUE(pool) << pool.error();

  sec::SecurityEventFilter partly;
  partly.requesting_user_id = kMe;
  partly.category = {EventCategory::vm, EventCategory::role};
  std::vector<std::string> conditions;
  std::vector<ndd::db::Param> values;
  auto built = run(pool->tx([&](ndd::db::Tx& t) { return sec::build_security_event_filters(t, partly, conditions, values); }));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_FALSE(*built);
  EXPECT_EQ(conditions, std::vector<std::string>{"sel.category_id IN ($1)"});

  db.exec("ALTER TABLE security.security_event_log RENAME TO moved_away");
  struct Case {
    const char* name;
    sec::SecurityEventFilter filter;
  };
  sec::SecurityEventFilter no_category = partly;
  no_category.category = {EventCategory::vm};
  sec::SecurityEventFilter no_severity;
  no_severity.requesting_user_id = kMe;
  no_severity.severity = {EventSeverity::emergency, EventSeverity::emergency};
  for (const auto& c : {Case{"category", no_category}, Case{"severity", no_severity}}) {
    SCOPED_TRACE(c.name);
    auto count = run(pool->tx([&](ndd::db::Tx& t) { return sec::count_security_events(t, c.filter); }));
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 0);
    auto page = run(pool->tx(
        [&](ndd::db::Tx& t) { return sec::list_security_events(t, c.filter, sec::SortDirection::Ascending, 10, 0); }));
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_TRUE(page->empty());
  }
  // A filter that needs the log does reach it.
  auto count = run(pool->tx([&](ndd::db::Tx& t) { return sec::count_security_events(t, partly); }));
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().text().find("security_event_log"), std::string::npos) << count.error().text();
}

TEST(SecurityEventsNullResult, FailsTheWholePage) {
  nivaro_test::MigratedDatabase db("sec_nullres");
  db.exec(kSeed);
  db.exec("ALTER TABLE security.security_event_log ALTER COLUMN result DROP NOT NULL;"
          "UPDATE security.security_event_log SET result = NULL WHERE id = 4");
  auto pool = run(ndd::db::open_pg_pool({.url = db.url(), .max_connections = 1}));
  ASSERT_TRUE(pool) << pool.error();
  sec::SecurityEventFilter filter;
  filter.requesting_user_id = kMe;
  auto page = run(
      pool->tx([&](ndd::db::Tx& t) { return sec::list_security_events(t, filter, sec::SortDirection::Ascending, 10, 0); }));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Type Error: A null value was encountered while decoding \"result\"");
}

// The reads and the insert of the log's writer, on an empty log.
TEST(SecurityChainRows, HeadIdInsertAndCatalogue) {
  nivaro_test::MigratedDatabase db("sec_chain");
  auto pool = run(ndd::db::open_pg_pool({.url = db.url(), .max_connections = 1}));
  ASSERT_TRUE(pool) << pool.error();
  auto head = run(pool->tx([](ndd::db::Tx& t) { return sec::fetch_chain_head_hash(t); }));
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_FALSE(head->has_value()) << "empty log";

  sec::SecuritySecurityEventLogRow row;
  row.event_uuid = ndd::core::Uuid::random_v4();
  row.ts = ndd::db::entities::Timestamp(std::chrono::microseconds(1714558830123456));
  row.event_type = "vm.started";
  row.category_id = 2;
  row.severity_id = 6;
  row.user_id = 7;
  row.object_name = "a \"quoted\" name";
  row.result = "success";
  row.details = nlohmann::json{{"k", "v"}};
  row.remote_ip = sec::Inet{"10.0.0.5", 32};
  row.request_id = ndd::core::Uuid::random_v4();
  row.record_hash = "abc";
  auto stored = run(pool->tx([&](ndd::db::Tx& t) -> ndd::Result<sec::SecuritySecurityEventLogRow, ndd::db::DbError> {
    auto id = sec::next_security_event_id(t);
    if (!id) return std::unexpected(id.error());
    row.id = **id;
    return sec::insert_security_event(t, row);
  }));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->id, row.id);
  EXPECT_EQ(stored->ts, row.ts) << "stored to the microsecond";
  EXPECT_EQ(stored->details, row.details);
  EXPECT_EQ(stored->remote_ip, row.remote_ip);
  EXPECT_EQ(stored->request_id, row.request_id);
  EXPECT_EQ(stored->object_name, row.object_name);
  head = run(pool->tx([](ndd::db::Tx& t) { return sec::fetch_chain_head_hash(t); }));
  ASSERT_TRUE(head && *head && **head);
  EXPECT_EQ(***head, "abc");

  // A row without a hash is refused now.
  row.id += 1;
  row.record_hash.reset();
  auto refused = run(pool->tx([&](ndd::db::Tx& t) { return sec::insert_security_event(t, row); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate, "23502") << refused.error().text();

  auto type = run(pool->tx([](ndd::db::Tx& t) { return sec::find_security_event_type(t, "integrity.log_chain_broken"); }));
  ASSERT_TRUE(type && *type);
  EXPECT_EQ((*type)->category_id, 6);
  EXPECT_EQ((*type)->severity_id, 1);
  auto unknown = run(pool->tx([](ndd::db::Tx& t) { return sec::find_security_event_type(t, "no.such_type"); }));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto category = run(pool->tx([](ndd::db::Tx& t) { return sec::find_event_category_by_code(t, "integrity"); }));
  ASSERT_TRUE(category && *category);
  EXPECT_EQ((*category)->id, 6);
  auto severity = run(pool->tx([](ndd::db::Tx& t) { return sec::find_event_severity_by_id(t, 2); }));
  ASSERT_TRUE(severity && *severity);
  EXPECT_EQ((*severity)->code, "critical");
  auto all = run(pool->tx([](ndd::db::Tx& t) { return sec::fetch_event_severities(t); }));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);
}

TEST(SecurityValues, TimestamptzAndInetText) {
  struct Ts {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  const Ts stamps[] = {
      {"2024-05-01 10:20:30+00", 1714558830000000},
      {"2024-05-01 10:20:30.123456+00", 1714558830123456},
      {"2024-05-01 10:20:30.5+00", 1714558830500000},
      {"2024-05-01 15:50:30.5+05:30", 1714558830500000},
      {"2024-05-01 07:20:30-03", 1714558830000000},
      {"1970-01-01 00:00:00+00", 0},
      {"infinity", ndd::db::entities::Timestamp::max().time_since_epoch().count()},  // the far end
      {"2024-05-01", std::nullopt},
      {"2024-02-30 10:20:30+00", std::nullopt},
      {"2024-05-01 10:20:30.1234567+00", std::nullopt},
  };
  for (const auto& c : stamps) {
    SCOPED_TRACE(c.text);
    auto ts = ndd::db::entities::parse_timestamptz(c.text);
    ASSERT_EQ(ts.has_value(), c.micros.has_value());
    if (!ts) continue;
    EXPECT_EQ(ts->time_since_epoch().count(), *c.micros);
    if (*ts == ndd::db::entities::Timestamp::max()) continue;
    EXPECT_EQ(ndd::db::entities::parse_timestamptz(ndd::db::entities::format_timestamptz(*ts)), ts) << "round trip";
  }
  struct Ip {
    const char* text;
    std::optional<std::string> shown;
  };
  const Ip ips[] = {
      {"10.0.0.5", "10.0.0.5/32"}, {"10.0.0.0/24", "10.0.0.0/24"}, {"::1", "::1/128"},
      {"fe80::/64", "fe80::/64"},  {"10.0.0.5/33", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : ips) {
    SCOPED_TRACE(c.text);
    auto ip = sec::Inet::parse_inet(c.text);
    ASSERT_EQ(ip.has_value(), c.shown.has_value());
    if (ip) EXPECT_EQ(ip->to_string(), *c.shown);
  }
}

}  // namespace
