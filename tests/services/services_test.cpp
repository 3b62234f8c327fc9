// The process-wide slot holds the whole services context; its readers keep the texts each
// resource has always answered with while the slot is empty.
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "services/services.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using nivaro_test::run;

// The slot belongs to the process, so the order matters: read it empty, fill it, try a second
// fill, then release it. The first checks need a process in which nothing has installed a context
// yet.
TEST(ServicesSlot, EmptyThenFilledOnce) {
  ASSERT_TRUE(nivaro_test::PgTestDatabase::available()) << "NIVARO_TEST_PG_ADMIN_URL is not set";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each error is turned into its own string here, before the slot is filled. The entries must
  // stay in the same order as the expected texts, since the two arrays are compared by index.
  const Case empty[] = {
      {"postgres", ndd::services::postgres_pool().error().to_string()},
      {"security", ndd::services::security_postgres_pool().error().to_string()},
      {"sqlite", ndd::services::sqlite_pool().error().to_string()},
      {"influx", ndd::services::influx_client().error().to_string()},
      {"export", ndd::services::export_area().error().to_string()},
  };
  const std::string expected[] = {
      "Database error: PostgreSQL pool not initialized", "Database error: Security PostgreSQL pool not initialized",
      "Database error: SQLite connection not initialized", "InfluxDB error: InfluxDB client not initialized",
      "Config error: ExportFs not initialized"};
  for (std::size_t i = 0; i < std::size(empty); ++i) EXPECT_EQ(empty[i].text, expected[i]) << empty[i].name;

  // Declared outside the coroutine, so the database outlives the pools opened on it.
  nivaro_test::PgTestDatabase db("services");
  const fs::path dir = fs::temp_directory_path() / nivaro_test::unique_name("services");
  fs::create_directories(dir);
  // Everything the context holds was made on this loop, and goes before it ends.
  run([&]() -> boost::asio::awaitable<void> {
    auto pg = co_await ndd::db::open_pg_pool({.url = db.url(), .max_connections = 2});
    auto sqlite = co_await ndd::db::sqlite::open_sqlite_pool({.url = (dir / "store.db").string()});
    EXPECT_TRUE(pg && sqlite);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so a failed open is
    // recorded with EXPECT and left by hand.
    if (!pg || !sqlite) co_return;
    auto context = std::make_shared<ndd::services::Services>(ndd::services::Services{
        .config = {},
        .cluster_options = {},
        .postgres = *pg,
        .security_postgres = *pg,
        .sqlite = *sqlite,
        .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
        .mailer = std::nullopt,
        .amqp = {},
        .export_area = ndd::export_fs::ExportFs({{(dir / "exports").string(), 60}}),
        .blocking = ndd::services::make_blocking_pools(),
        .tasks = std::make_shared<ndd::core::runtime::TaskGroup>(co_await boost::asio::this_coro::executor, "bg"),
    });
    EXPECT_TRUE(ndd::services::install_services(context));
    EXPECT_EQ(ndd::services::postgres_pool()->settings().url, db.url());
    EXPECT_EQ(ndd::services::export_area()->dirs().at(0).ttl_secs, 60u);
    EXPECT_EQ(ndd::services::installed_services()->get(), context.get());

    // A copy in a separate object, so the pointer comparison below can tell which of the two
    // contexts the slot holds.
    auto second = ndd::services::install_services(std::make_shared<ndd::services::Services>(*context));
    EXPECT_FALSE(second);
    // error() may only be read when there is no value, and EXPECT_FALSE does not stop the test.
    if (!second) EXPECT_EQ(second.error().to_string(), "Database error: PostgreSQL pool already set");
    EXPECT_EQ(ndd::services::installed_services()->get(), context.get()) << "the first context stays";

    // The process empties the slot before its loop ends; the readers answer as before the fill.
    EXPECT_EQ(ndd::services::release_installed_services().get(), context.get());
    EXPECT_EQ(ndd::services::postgres_pool().error().to_string(), expected[0]);
    // A second release finds the slot empty and returns null, so releasing twice does no harm.
    EXPECT_EQ(ndd::services::release_installed_services(), nullptr);
    // The pointer returned by the release was a temporary and is gone by now, which leaves the
    // local variable as the only owner.
    EXPECT_EQ(context.use_count(), 1) << "nothing else keeps the context";
  });
  // The coroutine's pools and context have ended by this point, so the store file is no longer in
  // use by them.
  fs::remove_all(dir);
}

}  // namespace
