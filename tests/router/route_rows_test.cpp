// A route row takes its decoder from its handler's record: the record's fields, its own `parse`,
// or, for a handler without one, a record without fields that is decoded and dropped.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/route_row.hpp"
#include "error/user.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"
#include "router/route_table.hpp"

namespace router_test {
namespace {

using ndd::frame::MethodResult;
using ndd::frame::RouteContext;
using ndd::frame::RouteRow;
using ndd::frame::route;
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

// The methods whose params refuse a key the body gives twice, and some that take its last value;
// each body is valid but for the repeat. What the decoder answers.
TEST(RouteRows, RepeatedKeysRefusedByTheMethodsThatSaySo) {
  const std::string secrets = R"([{"user":"u1","secret":"s3cr3t-1"}])";
  const struct {
    const char* method;
    std::string params;
    std::string refused;  // the repeated key; empty when the body decodes
  } cases[] = {
      {"vdc-storage-enable", R"({"vdc":1,"vdc":2,"name":"a","pool_guid":"9"})", "vdc"},
      {"vdc-create-volume", R"({"vdc":1,"name":"a","name":"b","size_gb":1})", "name"},
      {"vdc-volume-delete", R"({"vdc_id":1,"volume_id":2,"volume_id":2})", "volume_id"},
      {"vdc-storage-get", R"({"vdc":1,"vdc":1})", "vdc"},
      {"vdc-storage-get", R"({"vdc":1,"other":1,"other":2})", ""},
      {"vdc-storage-list", R"({"objective":1,"objective":null})", "objective"},
      {"vdc-list-volumes", R"({"vdc_id":1,"vdc_id":1})", "vdc_id"},
      {"vdc-volume-get", R"({"vdc_id":1,"volume_id":1,"vdc_id":1})", "vdc_id"},
      {"iscsi-initiator-group-create",
       R"({"vdc_id":1,"name":"g","name":"g","initiators":["iqn.2020-01.com.x:a"],"networks":["10.0.0.0/24"]})", "name"},
      {"iscsi-initiator-group-set", R"({"id":1,"id":1})", "id"},
      {"iscsi-initiator-group-list", R"({"vdc_id":1,"vdc_id":1})", "vdc_id"},
      {"iscsi-auth-group-create", R"({"vdc_id":1,"name":"g","secrets":)" + secrets + R"(,"secrets":)" + secrets + "}",
       "secrets"},
      {"iscsi-auth-group-set", R"({"vdc_id":1,"auth_group_id":1,"auth_group_id":1,"name":null,"secrets":)" + secrets + "}",
       "auth_group_id"},
      {"iscsi-auth-group-get", R"({"vdc_id":1,"auth_group_id":1,"vdc_id":1})", "vdc_id"},
      {"iscsi-target-set-auth", R"({"vdc_id":1,"auth_group_id":1,"auth_group_id":2})", "auth_group_id"},
      {"cluster-list-volumes", R"({"page":1,"page":2})", "page"},
      {"cluster-list-volumes", R"({"filters":{"vdc_id":1,"vdc_id":2}})", "vdc_id"},
      {"cluster-list-volumes", R"([null,{"mapped":true,"mapped":false},null,null])", "mapped"},
      {"node-hw-list", R"({"node_id":1,"node_id":2})", "node_id"},
      {"node-cpu-cores", R"({"node_id":1,"node_id":1})", "node_id"},
      {"portgroup-list", R"({"node_id":null,"node_id":3})", "node_id"},
      {"node-perfdata", R"({"metric":"cpu","nodename":"a","metric":"mem"})", "metric"},
      {"node-perfdata", R"({"metric":"cpu","nodename":"a","slice":"5m","slice":"1m"})", "slice"},
      {"node-perfdata", R"({"metric":"cpu","nodename":"a","other":1,"other":2})", ""},
      // Their Parts take the last value.
      {"vdc-delete", R"({"id":1,"id":2})", ""},
      {"vdc-assign-network", R"({"vdc_id":1,"network_id":2,"vdc_id":3})", ""},
      {"vdc-storage-iscsi-get", R"({"vdc_id":1,"vdc_id":2})", ""},
      {"vdc-volume-map",
       R"({"vdc_id":1,"volume_id":1,"volume_id":1,"protocol":"iscsi","lun_id":0,"portal_group_id":1,"initiator_group_id":1})",
       ""},
      {"iscsi-auth-group-delete", R"({"vdc_id":1,"auth_group_id":1,"auth_group_id":2})", ""},
      {"iscsi-auth-group-list", R"({"vdc_id":1,"vdc_id":2})", ""},
      {"iscsi-initiator-group-delete", R"({"id":1,"id":2})", ""},
      {"iscsi-portal-group-get", R"({"id":1,"id":2})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const auto* row = ndd::router::find_route(c.method);
    ASSERT_NE(row, nullptr);
    auto request = ndd::jsonrpc::decode_request(R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":")" +
                                                std::string(c.method) + R"(","params":)" + c.params + "}");
    ASSERT_TRUE(request) << request.error().text;
    auto members = row->decode(*request);
    if (c.refused.empty()) {
      EXPECT_TRUE(members) << members.error().to_string();
      continue;
    }
    ASSERT_FALSE(members);
    const auto reply = members.error().to_jsonrpc_response(request->id);
    EXPECT_EQ(reply.code, -32602);
    EXPECT_EQ(reply.message, "duplicate field `" + c.refused + "`");
  }
}

}  // namespace
}  // namespace router_test
