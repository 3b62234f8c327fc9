// The configuration catalogue index and the check of the items a node-config-get or
// node-config-set names: name order, the file of the last item, the names-only and
// names-and-values modes, and the values that never reach an agent.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/node/config_catalog.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/node/config_oids.hpp"

namespace {

using nlohmann::json;
using ndd::db::entities::node::NodeConfigCatalogRow;
using ndd::methods::node::check_config_oids;
using ndd::methods::node::OidCheck;

NodeConfigCatalogRow row(std::int32_t id, std::string name, bool numeric, std::optional<std::int64_t> min,
                         std::optional<std::int64_t> max, std::int32_t cls, std::optional<std::string> file) {
  return {.ci_id = id,
          .ci_name = std::move(name),
          .is_numeric = numeric,
          .numeric_min_value = min,
          .numeric_max_value = max,
          .class_id = cls,
          .class_name = "c",
          .file_id = 1,
          .file_name = std::move(file)};
}

// Class 2: net.a and net.b in loader.conf, kern.c in sysctl.conf, nofile without a file name;
// class 3: net.a in rc.conf.
const std::vector<NodeConfigCatalogRow> kRows = {
    row(1, "net.a", true, 1, 100, 2, "loader.conf"), row(1, "net.a", false, std::nullopt, std::nullopt, 3, "rc.conf"),
    row(2, "net.b", false, std::nullopt, std::nullopt, 2, "loader.conf"),
    row(3, "kern.c", true, std::nullopt, std::nullopt, 2, "sysctl.conf"),
    row(4, "nofile", false, std::nullopt, std::nullopt, 2, std::nullopt)};

std::string error_of(const ndd::Result<ndd::methods::node::CheckedOids, ndd::error::NodeError>& r) {
  if (r) return "ok";
  const auto e = ndd::error::DispatcherError(r.error()).to_jsonrpc_response(std::nullopt);
  return std::to_string(e.code) + " " + e.message.value_or("");
}

TEST(ConfigCatalogIndex, TheFirstRowOfANameGivesItsKindAndEveryRowItsClass) {
  auto rows = kRows;
  rows.push_back(row(9, "net.b", true, 5, 6, 2, "other.conf"));  // same class again: the file is replaced
  const auto index = ndd::db::entities::node::build_config_catalog_index(rows);
  ASSERT_EQ(index.size(), 4u);
  const auto& a = index.at("net.a");
  EXPECT_EQ(a.ci_id, 1);
  EXPECT_TRUE(a.is_numeric);
  EXPECT_EQ(a.min, 1);
  EXPECT_EQ(a.max, 100);
  EXPECT_EQ(a.classes.at(2), "loader.conf");
  EXPECT_EQ(a.classes.at(3), "rc.conf");
  const auto& b = index.at("net.b");
  EXPECT_EQ(b.ci_id, 2);
  EXPECT_FALSE(b.is_numeric);
  EXPECT_FALSE(b.min);
  EXPECT_EQ(b.classes.at(2), "other.conf");
  EXPECT_FALSE(index.at("nofile").classes.at(2));
}

TEST(ConfigOidCheck, NamesOnlyLooksAtNamesClassesAndFiles) {
  const auto index = ndd::db::entities::node::build_config_catalog_index(kRows);
  struct Case {
    const char* name;
    json oid;
    std::int32_t cls;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"values not looked at", json{{"net.a", json::array()}, {"net.b", 1000}}, 2, "ok"},
      {"empty", json::object(), 2, "ok"},
      {"array", json::array(), 2, "-23108 oid param has wrong type"},
      {"text", json("net.a"), 2, "-23108 oid param has wrong type"},
      {"upper case", json{{"Net.a", 1}}, 2, "-23121 Bad oid name"},
      {"hyphen", json{{"net-a", 1}}, 2, "-23121 Bad oid name"},
      {"empty name", json{{"", 1}}, 2, "-23121 Bad oid name"},
      {"unknown", json{{"net.zz", 1}}, 2, "-23122 unsupported oid: net.zz"},
      {"other class", json{{"net.b", 1}}, 3, "-23123 oid net.b has no configuration class 3"},
      // In name order kern.c comes first; net.a lives in another file.
      {"two files", json{{"net.a", 1}, {"kern.c", 1}}, 2,
       "-23128 oids kern.c and net.a belong to different configuration files"},
      {"a named and a nameless file", json{{"net.b", 1}, {"nofile", 1}}, 2,
       "-23128 oids net.b and nofile belong to different configuration files"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_config_oids(c.oid, index, c.cls, OidCheck::NamesOnly)), c.outcome) << c.name;

  const json oid{{"net.b", "x"}, {"net.a", "y"}};
  auto one_file = check_config_oids(oid, index, 2, OidCheck::NamesOnly);
  ASSERT_TRUE(one_file);
  EXPECT_EQ(one_file->file, "loader.conf");
  EXPECT_EQ(one_file->oid, oid);
  auto nameless = check_config_oids(json{{"nofile", 1}}, index, 2, OidCheck::NamesOnly);
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(nameless->file);
  EXPECT_FALSE(check_config_oids(json::object(), index, 2, OidCheck::NamesOnly)->file);
}

TEST(ConfigOidCheck, NamesAndValuesSendsOnlyValuesTheItemTakes) {
  const auto index = ndd::db::entities::node::build_config_catalog_index(kRows);
  struct Case {
    const char* name;
    json oid;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"in bounds", json{{"net.a", 50}}, "ok"},
      {"text digits", json{{"net.a", "+50"}}, "ok"},
      {"below", json{{"net.a", 0}}, "-23124 numeric value of oid net.a (0) below minimum (1)"},
      {"above", json{{"net.a", "101"}}, "-23125 numeric value of oid net.a (101) above maximum (100)"},
      {"not digits", json{{"net.a", "abc"}}, "-23126 numeric value of oid net.a is not an integer"},
      {"float", json{{"net.a", 7.5}}, "-23126 numeric value of oid net.a is not an integer"},
      {"boolean", json{{"net.a", true}}, "-23126 numeric value of oid net.a is not an integer"},
      {"unbounded item, not an integer", json{{"kern.c", "1e3"}}, "-23126 numeric value of oid kern.c is not an integer"},
      {"beyond 64 bits", json{{"kern.c", "9223372036854775808"}}, "-23126 numeric value of oid kern.c is not an integer"},
      {"unsigned beyond 64 bits", json{{"kern.c", 18446744073709551615ULL}},
       "-23126 numeric value of oid kern.c is not an integer"},
      {"lowest", json{{"kern.c", "-9223372036854775808"}}, "ok"},
      {"spaces", json{{"kern.c", " 5"}}, "-23126 numeric value of oid kern.c is not an integer"},
      {"array", json{{"net.zz", json::array()}}, "-23120 oid param net.zz is not scalar"},
      {"null before the name", json{{"BAD", nullptr}}, "-23120 oid param BAD is not scalar"},
      {"object", json{{"net.b", json::object()}}, "-23120 oid param net.b is not scalar"},
      {"plain text", json{{"net.b", "on; off"}}, "ok"},
      {"new line", json{{"net.b", "1\nkern.evil=1"}}, "-23127 value of oid net.b holds a control character"},
      {"carriage return", json{{"net.b", "1\r"}}, "-23127 value of oid net.b holds a control character"},
      {"tab", json{{"net.b", "a\tb"}}, "-23127 value of oid net.b holds a control character"},
      {"delete", json{{"net.b", "a\x7f"}}, "-23127 value of oid net.b holds a control character"},
      {"next line", json{{"net.b", "a\xc2\x85"}}, "-23127 value of oid net.b holds a control character"},
      {"line separator", json{{"net.b", "a\xe2\x80\xa8"}}, "-23127 value of oid net.b holds a control character"},
      {"other letters", json{{"net.b", "caf\xc3\xa9"}}, "ok"},
      {"boolean text item", json{{"net.b", false}}, "ok"},
      {"a later unknown name after valid ones", json{{"net.a", 5}, {"net.b", "x"}, {"net.zz", 1}}, "-23122 unsupported oid: net.zz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(check_config_oids(c.oid, index, 2, OidCheck::NamesAndValues)), c.outcome) << c.name;

  auto checked = check_config_oids(json{{"net.a", "+050"}, {"net.b", "10"}}, index, 2, OidCheck::NamesAndValues);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->oid, (json{{"net.a", 50}, {"net.b", "10"}}));
  EXPECT_EQ(checked->file, "loader.conf");
}

}  // namespace
