// The settings and verification tables of the security database.
#include <gtest/gtest.h>

#include "db/entities/security/settings.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace {

namespace sec = ndd::db::entities::security;
using nivaro_test::run;

class SecuritySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("sec_settings");
    auto pool = run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 1}));
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
  }

  template <class F>
  auto tx(F fn) {
    return run(pool_->tx(std::move(fn)));
  }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
};

TEST_F(SecuritySettings, TablesReadWholeWithExactKeys) {
  for (auto fetch : {&sec::fetch_archive_settings, &sec::fetch_email_settings}) {
    auto empty = tx([&](ndd::db::Tx& t) { return fetch(t); });
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());
  }
  db_->exec(R"(
    INSERT INTO security.email_settings (key, value) VALUES
      ('security_log_email_enabled', 'true'), ('Security_Log_Email_Enabled', 'false'),
      ('security_log_email_recipients', '["a@x.test"]');
    INSERT INTO security.archive_settings (key, value) VALUES ('security_log_archive_path', '/srv/a/');
  )");
  auto email = tx([](ndd::db::Tx& t) { return sec::fetch_email_settings(t); });
  ASSERT_TRUE(email) << email.error().text();
  EXPECT_EQ(*email, (sec::SettingsMap{{"security_log_email_enabled", "true"},
                                      {"Security_Log_Email_Enabled", "false"},
                                      {"security_log_email_recipients", "[\"a@x.test\"]"}}));
  auto archive = tx([](ndd::db::Tx& t) { return sec::fetch_archive_settings(t); });
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, (sec::SettingsMap{{"security_log_archive_path", "/srv/a/"}}));
  auto one = tx([](ndd::db::Tx& t) { return sec::fetch_archive_setting(t, "security_log_archive_path"); });
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "/srv/a/");
  auto none = tx([](ndd::db::Tx& t) { return sec::fetch_archive_setting(t, "security_log_chain_anchor_hash"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A NULL value fails the whole read.
  db_->exec("ALTER TABLE security.email_settings ALTER COLUMN value DROP NOT NULL;"
            "INSERT INTO security.email_settings (key, value) VALUES ('security_log_email_min_severity', NULL)");
  auto broken = tx([](ndd::db::Tx& t) { return sec::fetch_email_settings(t); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Type Error: A null value was encountered while decoding \"value\"");
}

TEST_F(SecuritySettings, VerificationRunRowsThroughTheirStates) {
  auto statuses = tx([](ndd::db::Tx& t) { return sec::fetch_verification_statuses(t); });
  ASSERT_TRUE(statuses) << statuses.error().text();
  std::map<std::int16_t, std::string> names;
  for (const auto& s : *statuses) names[s.id] = s.name;
  EXPECT_EQ(names.at(2), "running");
  EXPECT_EQ(names.at(5), "chain broken");

  auto inserted = tx([](ndd::db::Tx& t) {
    return sec::insert_chain_verification(t, {.initiator = 1, .started_by_name = "admin", .total_records = 1000,
                                              .num_workers = 2, .chunk_size = 500});
  });
  ASSERT_TRUE(inserted) << inserted.error().text();
  const auto id = inserted->id;
  EXPECT_GT(id, 0);
  EXPECT_EQ(inserted->status, sec::kVerificationRunning);
  EXPECT_EQ(inserted->checked_records, 0);
  EXPECT_FALSE(inserted->completed_at);
  EXPECT_EQ(inserted->initiator, 1);
  EXPECT_EQ(inserted->started_by_name, "admin");
  EXPECT_EQ(inserted->num_workers, 2);
  EXPECT_EQ(inserted->chunk_size, 500);
  auto running = tx([](ndd::db::Tx& t) { return sec::verification_running(t); });
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  auto listed = tx([](ndd::db::Tx& t) { return sec::fetch_running_verifications(t); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, id);

  struct Step {
    const char* name;
    std::function<ndd::Result<std::size_t, ndd::db::DbError>(ndd::db::Tx&)> apply;
    std::int16_t status;
    std::int64_t checked;
    std::optional<std::int64_t> broken_id;
    bool completed;
  };
  const Step steps[] = {
      {"progress", [&](ndd::db::Tx& t) { return sec::update_verification_progress(t, id, 300); }, 2, 300, {}, false},
      {"chain broken", [&](ndd::db::Tx& t) { return sec::mark_verification_broken(t, id, 400, 77); }, 5, 400, 77, true},
      {"completed clears broken_id", [&](ndd::db::Tx& t) { return sec::mark_verification_completed(t, id, 1000); }, 3,
       1000, {}, true},
      {"failed keeps the counts", [&](ndd::db::Tx& t) { return sec::mark_verification_status_failed(t, id); }, 4, 1000,
       {}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto changed = tx(step.apply);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 1u);
    auto row = tx([&](ndd::db::Tx& t) { return sec::fetch_chain_verification(t, id); });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, step.status);
    EXPECT_EQ((*row)->checked_records, step.checked);
    EXPECT_EQ((*row)->broken_id, step.broken_id);
    EXPECT_EQ((*row)->completed_at.has_value(), step.completed);
  }
  running = tx([](ndd::db::Tx& t) { return sec::verification_running(t); });
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  auto missing = tx([](ndd::db::Tx& t) { return sec::fetch_chain_verification(t, 999999); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
