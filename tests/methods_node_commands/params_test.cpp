// The parameter records of node-config-get/-set, node-inventory and node-software-inventory:
// object and array forms, the decoder's and the validator's texts.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonrpc/jsonrpc.hpp"
#include "methods/node/node_config_get.hpp"
#include "methods/node/node_config_set.hpp"
#include "methods/node/node_inventory.hpp"
#include "methods/node/node_software_inventory.hpp"
#include "params/record.hpp"

namespace {

using nlohmann::json;
namespace node = ndd::methods::node;

// One row of the tables both tests below use; `name` is printed with a failing comparison, since
// the rows run in a loop and would otherwise look alike.
struct Case {
  const char* name;
  // std::nullopt builds a request without params, which is a different input from an empty object
  // or an array of nulls.
  std::optional<json> params;
  // Empty: decodes.
  std::string failure;
};

// Decodes and validates `params` as record P and flattens the outcome to one text: empty when the
// record decoded, otherwise the message a client would read. An error of another kind is reported
// here but its text is still returned, so the caller's comparison runs too.
template <class P>
std::string failure_of(const std::optional<json>& params) {
  auto r = ndd::params::parse_params<P>(ndd::jsonrpc::JsonRpcRequest::create("m", params));
  if (r) return {};
  EXPECT_EQ(r.error().kind(), ndd::error::DispatcherError::Kind::JsonRpcValidationError);
  return r.error().to_jsonrpc_response(std::nullopt).message.value_or("");
}

// The expected text comes from the library's own formatter with the minimum fixed at 1, so these
// rows check which field and value are refused, not the wording.
std::string range(const char* field, std::int64_t value) { return ndd::params::range_failure(field, 1, value); }

// One table serves both records because they must decode alike. A missing field or wrong type
// gives a single text, while range failures are gathered: class 0 with node_id -1 gives two texts
// joined by a line break, class first.
TEST(NodeCommandParams, NodeConfigRecordsReadObjectsAndArraysOfThree) {
  const std::vector<Case> cases = {
      {"object", json{{"class", 2}, {"oid", {{"a", 1}}}, {"node_id", 3}, {"other", true}}, ""},
      {"null oid is given", json{{"class", 1}, {"oid", nullptr}}, ""},
      {"missing class first", json::object(), "missing field `class`"},
      {"missing oid", json{{"class", 1}}, "missing field `oid`"},
      {"class as text", json{{"class", "1"}, {"oid", json::object()}}, "invalid type: string \"1\", expected i32"},
      {"class beyond i32", json{{"class", 4294967296LL}, {"oid", json::object()}},
       "invalid value: integer `4294967296`, expected i32"},
      {"class 0", json{{"class", 0}, {"oid", json::object()}}, range("class", 0)},
      {"both out of range", json{{"class", 0}, {"oid", json::object()}, {"node_id", -1}},
       range("class", 0) + "\n" + range("node_id", -1)},
      {"array of three, trailing null", json::array({1, json::object(), nullptr}), ""},
      {"array of two", json::array({1, "net.x"}), "invalid length 2, expected struct Params with 3 elements"},
      {"array of four", json::array({1, json::object(), nullptr, 5}), "invalid length 4, expected fewer elements in array"},
      {"a text", json("x"), "invalid type: string \"x\", expected struct Params"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of<node::NodeConfigGetParams>(c.params), c.failure) << c.name;
    EXPECT_EQ(failure_of<node::NodeConfigSetParams>(c.params), c.failure) << c.name;
  }
  // Array elements fill class, oid and node_id by position; the trailing null leaves node_id
  // unset.
  auto decoded = ndd::params::parse_params<node::NodeConfigGetParams>(
      ndd::jsonrpc::JsonRpcRequest::create("m", json::array({4, json{{"b", 2}}, nullptr})));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->class_id, 4);
  EXPECT_EQ(decoded->oid, (json{{"b", 2}}));
  EXPECT_FALSE(decoded->node_id);
}

TEST(NodeCommandParams, InventoryRecordsTakeTheirArraysInFull) {
  const std::vector<Case> inventory = {
      {"absent", std::nullopt, ""},
      {"nulls", json::array({nullptr, nullptr}), ""},
      {"one element", json::array({3}), "invalid length 1, expected struct Params with 2 elements"},
      {"node 0", json::array({0, nullptr}), range("node_id", 0)},
      {"dev_type a number", json{{"dev_type", 5}}, "invalid type: integer `5`, expected a string"},
      {"node_id as text", json{{"node_id", "7"}}, "invalid type: string \"7\", expected i32"},
      {"node_id as float", json{{"node_id", 5.0}}, "invalid type: floating point `5.0`, expected i32"},
  };
  for (const auto& c : inventory) EXPECT_EQ(failure_of<node::NodeInventoryParams>(c.params), c.failure) << c.name;

  // With a single field the array form takes exactly one element, so [] is too short and [5, 6]
  // too long, while {} leaves the field unset.
  const std::vector<Case> software = {
      {"empty object", json::object(), ""},
      {"one null", json::array({nullptr}), ""},
      {"empty array", json::array(), "invalid length 0, expected struct Params with 1 element"},
      {"two", json::array({5, 6}), "invalid length 2, expected fewer elements in array"},
      {"node 0", json{{"node_id", 0}}, range("node_id", 0)},
  };
  for (const auto& c : software) EXPECT_EQ(failure_of<node::NodeSoftwareInventoryParams>(c.params), c.failure) << c.name;
}

}  // namespace
