// The grants kept by (user, method): given out only for the generation they were read at.
#include <gtest/gtest.h>

#include "auth/grants_cache.hpp"

namespace {

using ndd::auth::GrantsCache;
using ndd::auth::MethodGrantRow;

std::vector<MethodGrantRow> rows_of(std::int32_t privilege) { return {{.role_id = 1, .privilege_id = privilege}}; }

std::optional<std::int32_t> privilege(const GrantsCache& cache, std::int32_t uid, std::string_view method,
                                      std::int64_t generation) {
  auto rows = cache.find(uid, method, generation);
  if (!rows) return std::nullopt;
  return rows->empty() ? 0 : rows->front().privilege_id;
}

TEST(GrantsCache, GivesRowsOnlyForTheGenerationTheyWereReadAt) {
  GrantsCache cache(3);
  cache.keep(7, "vm-list", 5, rows_of(100));
  cache.keep(7, "vm-start", 5, rows_of(101));
  cache.keep(8, "vm-list", 5, {});
  EXPECT_EQ(privilege(cache, 7, "vm-list", 5), 100);
  EXPECT_EQ(privilege(cache, 7, "vm-start", 5), 101);
  EXPECT_EQ(privilege(cache, 8, "vm-list", 5), 0);  // "nothing granted" is kept too
  EXPECT_EQ(privilege(cache, 7, "vm-list", 4), std::nullopt);
  EXPECT_EQ(privilege(cache, 7, "vm-list", 6), std::nullopt);
  EXPECT_EQ(privilege(cache, 9, "vm-list", 5), std::nullopt);

  // Rows read again replace the old ones.
  cache.keep(7, "vm-list", 5, rows_of(102));
  EXPECT_EQ(privilege(cache, 7, "vm-list", 5), 102);

  // Rows of an older generation than the newest seen are not kept; a newer one drops the rest.
  cache.keep(9, "vm-list", 4, rows_of(103));
  EXPECT_EQ(privilege(cache, 9, "vm-list", 4), std::nullopt);
  cache.keep(9, "vm-list", 6, rows_of(104));
  EXPECT_EQ(privilege(cache, 9, "vm-list", 6), 104);
  EXPECT_EQ(privilege(cache, 7, "vm-start", 6), std::nullopt);
  EXPECT_EQ(privilege(cache, 7, "vm-start", 5), std::nullopt);

  // Beyond its capacity the cache starts again empty.
  cache.keep(1, "a", 6, rows_of(1));
  cache.keep(2, "b", 6, rows_of(2));
  cache.keep(3, "c", 6, rows_of(3));
  EXPECT_EQ(privilege(cache, 3, "c", 6), 3);
  EXPECT_EQ(privilege(cache, 9, "vm-list", 6), std::nullopt);
}

}  // namespace
