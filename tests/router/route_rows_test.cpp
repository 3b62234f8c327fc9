// A route row takes its decoder from its handler's record: the record's fields, its own `parse`,
// or, for a handler without one, a record without fields that is decoded and dropped.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatcher/route_row.hpp"
#include "error/user.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"

namespace router_test {
namespace {

using ndd::dispatcher::MethodResult;
using ndd::dispatcher::RouteContext;
using ndd::dispatcher::RouteRow;
using ndd::dispatcher::route;
using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

struct ByFields {
  std::int32_t id = 0;
  std::optional<std::string> name;
  static constexpr auto kFields = ndd::params::record<ByFields>(
      "Params", ndd::params::field("id", &ByFields::id), ndd::params::field("name", &ByFields::name));
};

struct ByHand {
  std::int32_t id = 0;
  static ndd::Result<ByHand, ndd::error::DispatcherError> parse(const JsonRpcRequest& request) {
    if (!request.params || !request.params->is_object() || !request.params->contains("id"))
      return std::unexpected(ndd::error::UserError::GetNoParamId());
    return ByHand{request.params->at("id").get<std::int32_t>()};
  }
};

struct Named {
  static constexpr auto kFields = ndd::params::record<Named>("Named");
};

boost::asio::awaitable<MethodResult> with_fields(RouteContext&, ByFields) { co_return json(); }
boost::asio::awaitable<MethodResult> with_const_ref(RouteContext&, const ByFields&) { co_return json(); }
boost::asio::awaitable<MethodResult> by_hand(RouteContext&, ByHand) { co_return json(); }
boost::asio::awaitable<MethodResult> without(RouteContext&) { co_return json(); }

constexpr RouteRow kRows[] = {
    route<&with_fields>("fields"),
    route<&with_const_ref>("const-ref"),
    route<&by_hand>("hand"),
    route<&without>("none"),
    route<&without, Named>("named"),
};

const RouteRow& row(std::string_view name) {
  for (const auto& r : kRows)
    if (r.name == name) return r;
  ADD_FAILURE() << name;
  return kRows[0];
}

// The decoder's outcome: the keys of the members it shows, or the error's reply text.
std::string outcome(const RouteRow& r, std::optional<json> params) {
  const auto request = JsonRpcRequest::create(std::string(r.name), std::move(params));
  auto members = r.decode(request);
  if (!members) return "error: " + members.error().to_jsonrpc_response(request.id).message.value_or("");
  std::string keys;
  for (const auto& m : *members) keys += std::string(m.key) + (m.value ? "=" + m.value->dump() : "") + ";";
  return keys;
}

TEST(RouteRows, DecoderFollowsTheHandlersRecord) {
  const struct {
    const char* row;
    std::optional<json> params;
    std::string expected;
  } cases[] = {
      {"fields", json{{"id", 4}}, "id=4;name;"},
      {"fields", json::array({4, "n"}), R"(id=4;name="n";)"},
      {"fields", std::nullopt, "error: missing field `id`"},
      {"const-ref", json{{"id", 5}}, "id=5;name;"},
      {"hand", json{{"id", 6}}, ""},
      {"hand", json::array({6}), "error: No param id"},
      {"none", json{{"any", 1}}, ""},
      {"none", json("x"), R"(error: invalid type: string "x", expected struct Params)"},
      {"none", json::array({1}), "error: invalid length 1, expected fewer elements in array"},
      {"named", json(1), "error: invalid type: integer `1`, expected struct Named"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(row(c.row), c.params), c.expected) << c.row;
}

TEST(RouteRows, KeysAreTheRecordsFields) {
  const struct {
    const char* row;
    std::vector<std::string_view> keys;
  } cases[] = {{"fields", {"id", "name"}}, {"const-ref", {"id", "name"}}, {"hand", {}}, {"none", {}}, {"named", {}}};
  for (const auto& c : cases) {
    const auto& r = row(c.row);
    EXPECT_EQ(std::vector<std::string_view>(r.keys.begin(), r.keys.end()), c.keys) << c.row;
    EXPECT_NE(r.run, nullptr) << c.row;
  }
}

}  // namespace
}  // namespace router_test
