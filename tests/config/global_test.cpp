#include <thread>

#include "config/config.hpp"
#include "fixture.hpp"

namespace config_test {
namespace {

using ndd::config::Config;

TEST(ConfigGlobalDeathTest, ReadBeforeSetIsFatal) {
  // A fresh process: the slot of this one may already be filled by another test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Config::global(), "Config not initialized");
}

TEST(ConfigGlobal, FilledOnceAndKeepsTheFirstRecord) {
  Config first;
  first.cluster_id = 11;
  Config second;
  second.cluster_id = 22;
  ASSERT_TRUE(Config::set_global(first).has_value());
  auto again = Config::set_global(second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Config already set");

  // Every thread sees the published record.
  std::vector<std::uint16_t> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&seen, i] { seen[i] = Config::global().cluster_id; });
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen, std::vector<std::uint16_t>(4, 11));
  EXPECT_EQ(&Config::global(), &Config::global());
}

}  // namespace
}  // namespace config_test
