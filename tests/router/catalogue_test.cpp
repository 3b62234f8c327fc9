// The method catalogue and the route table: names, keys, and a lookup that matches whole names
// only.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/route_table.hpp"
#include "support/catalogue.hpp"

namespace router_test {
namespace {

using namespace ndd::router;
using namespace nivaro_test;

TEST(MethodCatalogue, NamesAreDistinctAndWellFormed) {
  std::set<std::string_view> names;
  for (const MethodEntry& e : method_catalogue()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(find_catalogued(e.name), &e);
    const bool underscore = e.name.find('_') != std::string_view::npos;
    EXPECT_EQ(underscore, e.name == "vm-boot_media-list") << e.name;
    EXPECT_TRUE(e.module.starts_with("methods::")) << e.name;
  }
  EXPECT_EQ(names.size(), 207u);
  EXPECT_FALSE(find_catalogued("vms-stop-pool"));
  EXPECT_FALSE(find_catalogued("dataset-create"));
  EXPECT_EQ(find_catalogued("backup-dataset-create")->module, "methods::backup::dataset_create");
  EXPECT_EQ(find_catalogued("user-role-deassign")->record, "UserRoleAssignParams");
  EXPECT_EQ(find_catalogued("pools-get")->key_alias, "nodeId");
  const auto* suspend_pool = find_catalogued("vms-suspend-pool");
  EXPECT_EQ(std::vector<std::string_view>(suspend_pool->keys.begin(), suspend_pool->keys.end()),
            (std::vector<std::string_view>{"pool_name", "takeback-on-fail"}));
}

// A row whose decoder follows the record rule reads exactly the keys the client API lists for its
// method, in that order (hand-read decoders look their keys up one by one).
TEST(RouteTable, EveryRowIsCataloguedWithItsKeys) {
  ASSERT_FALSE(route_rows().empty());
  for (const RouteRow& row : route_rows()) {
    const MethodEntry* entry = find_catalogued(row.name);
    ASSERT_NE(entry, nullptr) << row.name;
    if (entry->decoding == Decoding::Common || entry->decoding == Decoding::Required) EXPECT_EQ(std::vector<std::string_view>(row.keys.begin(), row.keys.end()),
              std::vector<std::string_view>(entry->keys.begin(), entry->keys.end()))
        << row.name;
    EXPECT_EQ(find_route(row.name), &row);
  }
}

// The areas' lists merge into the built table, each name once.
TEST(RouteTable, AreasRouteEachNameOnce) {
  auto merged = merge_routes(area_routes());
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), route_rows().size());
  for (std::size_t i = 0; i < merged->size(); ++i) EXPECT_EQ((*merged)[i].name, route_rows()[i].name);
}

TEST(RouteTable, MergeOrdersForTheLookupAndRefusesANameTwice) {
  const std::vector<RouteRow> first = {{"role-get"}, {"user-list"}}, second = {{"vm-list"}, {"privilege-list"}},
                              third = {{"user-list"}}, twice = {{"vm-list"}, {"vm-list"}};
  const struct {
    const char* name;
    std::vector<std::span<const RouteRow>> lists;
    std::string expected;  // the names in lookup order, or the failure
  } cases[] = {
      {"none", {}, ""},
      {"one list", {first}, "role-get user-list "},
      {"two lists", {first, second}, "vm-list role-get user-list privilege-list "},
      {"a name in two lists", {first, second, third}, "error: route 'user-list' is listed twice"},
      {"a name twice in one list", {twice},
       "error: route 'vm-list' is listed twice"},
  };
  for (const auto& c : cases) {
    auto merged = merge_routes(c.lists);
    std::string names;
    if (merged)
      for (const auto& row : *merged) names += std::string(row.name) + " ";
    EXPECT_EQ(merged ? names : "error: " + merged.error(), c.expected) << c.name;
  }
}

TEST(RouteTable, NearNamesHaveNoRoute) {
  for (const MethodEntry& e : method_catalogue()) {
    const std::string name(e.name);
    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    std::string underscored = name;
    for (char& c : underscored) c = c == '-' ? '_' : c;
    std::string dashed = name;
    for (char& c : dashed) c = c == '_' ? '-' : c;
    const std::vector<std::string> near = {upper, name + " ", " " + name, name.substr(0, name.size() - 1), name + "s"};
    for (const auto& n : near) {
      if (find_catalogued(n)) continue;  // "user-role" + "s" is a method of its own
      EXPECT_EQ(find_route(n), nullptr) << '"' << n << '"';
    }
    if (underscored != name && !find_catalogued(underscored)) EXPECT_EQ(find_route(underscored), nullptr) << underscored;
    if (dashed != name) EXPECT_EQ(find_route(dashed), nullptr) << dashed;
  }
  EXPECT_EQ(find_route(""), nullptr);
}

TEST(VmMigrateKeys, WholeKeysSelectTheirField) {
  const struct {
    const char* key;
    std::optional<std::size_t> field;
  } cases[] = {{"vm_id", 0},         {"migration_type", 1}, {"target_node_id", 2}, {"target_pool_id", 3},
               {"timeout_sec", 4},   {"switchover_ms", 5},  {"VM_ID", std::nullopt}, {"timeout_sec ", std::nullopt},
               {"vm-id", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(match_vm_migrate_key(c.key), c.field) << c.key;
}

}  // namespace
}  // namespace router_test
