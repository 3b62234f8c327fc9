#include <gtest/gtest.h>

#include "core/types/cluster_options.hpp"

namespace {

using ndd::core::types::ClusterOptions;

// One test: the once-slot is process-wide, so the order of the steps matters.
TEST(ClusterOptionsGlobal, FilledOnceThenReadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ClusterOptions::global(), "ClusterOptions not initialized");

  auto first = ClusterOptions::from_option_rows({{"vcpu_max", "32"}});
  ASSERT_TRUE(ClusterOptions::set_global(first).has_value());

  auto second = ClusterOptions::from_option_rows({{"vcpu_max", "64"}});
  const auto refused = ClusterOptions::set_global(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ClusterOptions already set");

  EXPECT_EQ(ClusterOptions::global().vcpu_max, 32u);
  EXPECT_EQ(&ClusterOptions::global(), &ClusterOptions::global());
}

}  // namespace
