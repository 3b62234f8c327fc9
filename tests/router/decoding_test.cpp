// The one decoding rule of parameter records, as a table: absent/null, objects by key, arrays by
// position, scalars refused, records without fields, required and defaulted members, own readers.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "params/lenient.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"

namespace router_test {
namespace {

using nlohmann::json;
namespace params = ndd::params;

struct Listing {
  std::optional<json> objective;
  std::optional<std::int32_t> vdc;
  static constexpr auto kFields = params::record<Listing>("Listing", params::field("objective", &Listing::objective),
                                                          params::field("vdc", &Listing::vdc));
};

struct Keyed {
  std::int32_t id = 0;
  std::optional<std::string> name;
  bool all = false;
  std::optional<std::int32_t> lenient;
  std::vector<std::int64_t> list;
  static constexpr auto kFields = params::record<Keyed>(
      "Keyed", params::field("id", &Keyed::id), params::field("name", &Keyed::name),
      params::defaulted("all", &Keyed::all),
      params::field("lenient", &Keyed::lenient, &params::deserialize_opt_i32_from_number_or_string),
      params::defaulted("list", &Keyed::list));
};

struct Node {
  std::optional<std::int32_t> node_id;
  static constexpr auto kFields =
      params::record<Node>("Node", params::aliased("node_id", "nodeId", &Node::node_id));
};

struct Nothing {
  static constexpr auto kFields = params::record<Nothing>("Nothing");
};

// Two optional members that an array must give in full, or at least the first of.
struct Whole {
  std::optional<std::int32_t> a;
  std::optional<bool> b;
  static constexpr auto kFields =
      params::record<Whole>("Params", params::field("a", &Whole::a), params::field("b", &Whole::b))
          .positional_in_full();
};
struct Leading {
  std::optional<std::int32_t> a;
  std::optional<bool> b;
  static constexpr auto kFields =
      params::record<Leading>("Params", params::field("a", &Leading::a), params::field("b", &Leading::b))
          .positional_at_least(1);
};

// The decoded record as JSON, so one table covers every record; or the failure text.
template <class R>
std::string outcome(const std::optional<json>& p, json (*show)(const R&)) {
  auto r = params::decode_record<R>(p ? &*p : nullptr, R::kFields);
  return r ? show(*r).dump() : "error: " + r.error();
}
json show_listing(const Listing& r) {
  return {{"objective", r.objective.value_or(json("<absent>"))}, {"vdc", r.vdc ? json(*r.vdc) : json("<absent>")}};
}
json show_keyed(const Keyed& r) {
  return {{"id", r.id}, {"name", r.name ? json(*r.name) : json("<absent>")}, {"all", r.all},
          {"lenient", r.lenient ? json(*r.lenient) : json("<absent>")}, {"list", r.list}};
}
json show_nothing(const Nothing&) { return json::object(); }
json show_node(const Node& r) { return r.node_id ? json(*r.node_id) : json("<absent>"); }
template <class R>
json show_pair(const R& r) {
  return {{"a", r.a ? json(*r.a) : json("<absent>")}, {"b", r.b ? json(*r.b) : json("<absent>")}};
}

struct Case {
  const char* name;
  std::optional<json> params;  // nullopt: no params member at all
  std::string expected;
};

TEST(RecordDecoding, OptionalMembers) {
  const Case cases[] = {
      {"absent", std::nullopt, R"({"objective":"<absent>","vdc":"<absent>"})"},
      {"null", json(nullptr), R"({"objective":"<absent>","vdc":"<absent>"})"},
      {"object by key, unknown keys ignored", json{{"vdc", 5}, {"other", 1}, {"VDC", 9}},
       R"({"objective":"<absent>","vdc":5})"},
      {"null member is absent", json{{"objective", nullptr}, {"vdc", nullptr}},
       R"({"objective":"<absent>","vdc":"<absent>"})"},
      {"any value of an untyped member", json{{"objective", false}}, R"({"objective":false,"vdc":"<absent>"})"},
      {"array by position", json::array({true, 3}), R"({"objective":true,"vdc":3})"},
      {"short array: trailing members absent", json::array({0}), R"({"objective":0,"vdc":"<absent>"})"},
      {"empty array", json::array(), R"({"objective":"<absent>","vdc":"<absent>"})"},
      {"array too long", json::array({1, 2, 3}), "error: invalid length 3, expected fewer elements in array"},
      {"string", json("x"), R"(error: invalid type: string "x", expected struct Listing)"},
      {"number", json(5), "error: invalid type: integer `5`, expected struct Listing"},
      {"float", json(1.5), "error: invalid type: floating point `1.5`, expected struct Listing"},
      {"boolean", json(true), "error: invalid type: boolean `true`, expected struct Listing"},
      {"member of the wrong type", json{{"vdc", "5"}}, R"(error: invalid type: string "5", expected i32)"},
      {"member out of range", json{{"vdc", 4294967296LL}}, "error: invalid value: integer `4294967296`, expected i32"},
      {"member with a fraction", json{{"vdc", 2.5}}, "error: invalid type: floating point `2.5`, expected i32"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Listing>(c.params, show_listing), c.expected) << c.name;
}

TEST(RecordDecoding, RequiredDefaultedAndOwnReaders) {
  const Case cases[] = {
      {"absent: a required member is missing", std::nullopt, "error: missing field `id`"},
      {"only the required member", json{{"id", 4}},
       R"({"all":false,"id":4,"lenient":"<absent>","list":[],"name":"<absent>"})"},
      {"required member null", json{{"id", nullptr}}, "error: invalid type: null, expected i32"},
      {"defaulted boolean set", json{{"id", 1}, {"all", true}},
       R"({"all":true,"id":1,"lenient":"<absent>","list":[],"name":"<absent>"})"},
      {"defaulted boolean as a number", json{{"id", 1}, {"all", 1}}, "error: invalid type: integer `1`, expected a boolean"},
      {"own reader: a number as a string", json{{"id", 1}, {"lenient", " 12 "}},
       R"({"all":false,"id":1,"lenient":12,"list":[],"name":"<absent>"})"},
      {"own reader's failure", json{{"id", 1}, {"lenient", true}}, "error: expected number or string"},
      {"list member", json{{"id", 1}, {"list", {3, 4}}},
       R"({"all":false,"id":1,"lenient":"<absent>","list":[3,4],"name":"<absent>"})"},
      {"list element of the wrong type", json{{"id", 1}, {"list", {3, "4"}}},
       R"(error: invalid type: string "4", expected i64)"},
      {"array without the required element", json::array(), "error: invalid length 0, expected struct Keyed with 5 elements"},
      {"array by position", json::array({9, "n", true}),
       R"({"all":true,"id":9,"lenient":"<absent>","list":[],"name":"n"})"},
      {"first failure wins", json{{"name", 5}}, "error: missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Keyed>(c.params, show_keyed), c.expected) << c.name;
}

TEST(RecordDecoding, RecordWithoutFields) {
  const Case cases[] = {
      {"absent", std::nullopt, "{}"},
      {"null", json(nullptr), "{}"},
      {"any object", json{{"a", 1}, {"b", nullptr}}, "{}"},
      {"empty array", json::array(), "{}"},
      {"one-element array", json::array({1}), "error: invalid length 1, expected fewer elements in array"},
      {"string", json("s"), R"(error: invalid type: string "s", expected struct Nothing)"},
      {"number", json(0), "error: invalid type: integer `0`, expected struct Nothing"},
      {"boolean", json(false), "error: invalid type: boolean `false`, expected struct Nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Nothing>(c.params, show_nothing), c.expected) << c.name;
}

TEST(RecordDecoding, MemberWithTwoKeys) {
  const Case cases[] = {
      {"first key", json{{"node_id", 3}}, "3"},
      {"second key", json{{"nodeId", 3}}, "3"},
      {"both keys", json{{"node_id", 3}, {"nodeId", 3}}, "error: duplicate field `node_id`"},
      {"neither", json::object(), R"("<absent>")"},
      {"by position", json::array({4}), "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Node>(c.params, show_node), c.expected) << c.name;
}

// A record may want a minimum length by position; the length is checked before any element.
TEST(RecordDecoding, PositionalMinimum) {
  const struct {
    const char* name;
    json params;
    std::string whole;
    std::string leading;
  } cases[] = {
      {"empty array", json::array(), "error: invalid length 0, expected struct Params with 2 elements",
       "error: invalid length 0, expected struct Params with 2 elements"},
      {"one element", json::array({1}), "error: invalid length 1, expected struct Params with 2 elements",
       R"({"a":1,"b":"<absent>"})"},
      {"one element of the wrong type", json::array({"x"}),
       "error: invalid length 1, expected struct Params with 2 elements",
       R"(error: invalid type: string "x", expected i32)"},
      {"every element", json::array({1, nullptr}), R"({"a":1,"b":"<absent>"})", R"({"a":1,"b":"<absent>"})"},
      {"too many", json::array({1, true, 3}), "error: invalid length 3, expected fewer elements in array",
       "error: invalid length 3, expected fewer elements in array"},
      {"an object is read by key", json::object(), R"({"a":"<absent>","b":"<absent>"})",
       R"({"a":"<absent>","b":"<absent>"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Whole>(c.params, show_pair<Whole>), c.whole) << c.name;
    EXPECT_EQ(outcome<Leading>(c.params, show_pair<Leading>), c.leading) << c.name;
  }
}

TEST(RecordDecoding, FailuresBecomeValidationErrors) {
  auto request = ndd::jsonrpc::JsonRpcRequest::create("x", json("s"));
  auto r = params::parse_params<Nothing>(request);
  ASSERT_FALSE(r);
  const auto reply = r.error().to_jsonrpc_response(request.id);
  EXPECT_EQ(reply.code, -32602);
  EXPECT_EQ(reply.message, R"(invalid type: string "s", expected struct Nothing)");
}

// A record whose method refuses a key its body gives twice, with a nested record that refuses too
// and one that does not.
struct Inner {
  std::optional<std::int32_t> a;
  static constexpr auto kFields =
      params::record<Inner>("Inner", params::field("a", &Inner::a)).refusing_repeated_keys();
};
struct Lax {
  std::optional<std::int32_t> a;
  static constexpr auto kFields = params::record<Lax>("Lax", params::field("a", &Lax::a));
};
struct Strict {
  std::optional<std::int32_t> id;
  std::optional<Inner> inner;
  std::optional<Lax> lax;
  static constexpr auto kFields =
      params::record<Strict>("Strict", params::aliased("id", "Id", &Strict::id), params::field("inner", &Strict::inner),
                             params::field("lax", &Strict::lax))
          .refusing_repeated_keys();
};

// Strict's fields, refusing nothing itself (its members' records keep their own rule).
struct LaxStrict {
  std::optional<std::int32_t> id;
  std::optional<Lax> inner;
  std::optional<Lax> lax;
  static constexpr auto kFields =
      params::record<LaxStrict>("Strict", params::aliased("id", "Id", &LaxStrict::id),
                                params::field("inner", &LaxStrict::inner), params::field("lax", &LaxStrict::lax));
};

// The decoder's answer to a request body with these params: the id read, or the failure text.
template <class R>
std::string from_body(const std::string& params_text) {
  const auto request = ndd::jsonrpc::decode_request(
      R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m","params":)" + params_text + "}");
  if (!request) return "body: " + request.error().text;
  auto r = params::parse_params<R>(*request);
  if (!r) return "error: " + r.error().to_jsonrpc_response(request->id).message.value_or("");
  return r->id ? std::to_string(*r->id) : "-";
}

TEST(RecordDecoding, RepeatedKeysRefusedWhereTheRecordSaysSo) {
  const struct {
    const char* name;
    const char* params;
    std::string strict;
    std::string plain;    // LaxStrict: the last value of a key given twice
    std::string wrapped;  // LaxStrict refusing at its own level only
  } cases[] = {
      {"once each", R"({"id":1,"inner":{"a":1}})", "1", "1", "1"},
      {"a key twice", R"({"id":1,"id":2})", "error: duplicate field `id`", "2", "error: duplicate field `id`"},
      {"its alias twice", R"({"Id":1,"Id":2})", "error: duplicate field `Id`", "2", "error: duplicate field `Id`"},
      {"an unknown key twice", R"({"id":3,"x":1,"x":2})", "3", "3", "3"},
      {"twice in a refusing member", R"({"id":1,"inner":{"a":1,"a":2}})", "error: duplicate field `a`", "1", "1"},
      {"twice in it by position", R"([4,{"a":1,"a":2},null])", "error: duplicate field `a`", "4", "4"},
      {"twice in a lax member", R"({"id":5,"lax":{"a":1,"a":2}})", "5", "5", "5"},
      {"a deeper repeat", R"({"id":6,"inner":{"b":{"a":1,"a":2}}})", "6", "6", "6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_body<Strict>(c.params), c.strict) << c.name;
    EXPECT_EQ(from_body<LaxStrict>(c.params), c.plain) << c.name;
    EXPECT_EQ(from_body<params::RefusingRepeatedKeys<LaxStrict>>(c.params), c.wrapped) << c.name;
  }
}

}  // namespace
}  // namespace router_test
