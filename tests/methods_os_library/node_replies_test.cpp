// What the storage agents answer about a golden image: pools and clones, the dependency verdict
// of a removal, each node's removal outcome, and the image event details.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/os_image/node_replies.hpp"
#include "support/grants.hpp"

namespace {

using namespace ndd::domain::os_image;
using nlohmann::json;

NodeReply answered(std::int32_t node, json reply) {
  const bool ok = !reply.contains("error");
  return {node, ndd::stores::CallbackOutcome{std::move(reply), ok}};
}

TEST(GoldenImageReplies, LenientIntegers) {
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {5, 5},           {-7, -7},          {"+5", 5},   {"-0", 0},          {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"9223372036854775808", std::nullopt},
      {json(9223372036854775808ull), std::nullopt}, {1.5, std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(lenient_i64(value), want) << value.dump();
}

TEST(GoldenImageReplies, PoolsAndClones) {
  const json reply = {{"result",
                       {{"data",
                         {{"pools",
                           {{"A", {{"clones", {{"vm-1", {{"vm_id", 1}}}}}}},
                            {"B", {{"error", "pool offline"}}},
                            {"C", {{"clones", nullptr}, {"error", 3}}}}}}}}}};
  EXPECT_EQ(parse_pool_clones(reply),
            json({{"A", {{"clones", {{"vm-1", {{"vm_id", 1}}}}}}},
                  {"B", {{"clones", json::object()}, {"error", "pool offline"}}},
                  {"C", {{"clones", nullptr}}}}));
  // Without "pools" the data object is the map; its own members are no pools.
  const json flat = {{"data", {{"code", 0}, {"name", "img"}, {"node_id", 2}, {"message", "m"}, {"P", json::object()}}}};
  EXPECT_EQ(parse_pool_clones(flat), json({{"P", {{"clones", json::object()}}}, {"message", {{"clones", json::object()}}}}));
  EXPECT_EQ(classify_remove_reply(answered(2, flat)).pools, std::vector<std::string>{"P"});
  EXPECT_FALSE(parse_pool_clones(json{{"result", {{"data", {{"pools", json::array()}}}}}}));
  EXPECT_FALSE(parse_pool_clones(json{{"result", {{"code", 0}}}}));
}

TEST(GoldenImageReplies, RemovalOutcomes) {
  struct Case {
    const char* name;
    json reply;
    NodeRemoveStatus want;
  };
  const Case cases[] = {
      {"code as text", {{"result", {{"code", "0"}}}}, RemoveRemoved{0}},
      {"internal", {{"result", {{"code", -3}}}}, RemoveInternal{-3}},
      {"consumer gone",
       {{"error", {{"code", -32603}, {"message", "reply consumer exited before completion"}}}},
       RemoveFailed{"reply consumer exited before completion"}},
      {"no code", {{"result", {{"message", "odd"}}}}, RemoveFailed{"odd"}},
      {"no code, no message", json::object(), RemoveFailed{""}},
      {"fraction falls back to the error code", {{"result", {{"code", 1.5}}}, {"error", {{"code", 0}}}}, RemoveRemoved{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_remove_reply(answered(4, c.reply)).status.index(), c.want.index());
    auto got = classify_remove_reply(answered(4, c.reply)).status;
    if (auto* f = std::get_if<RemoveFailed>(&got)) EXPECT_EQ(f->message, std::get<RemoveFailed>(c.want).message);
  }
  auto silent = classify_remove_replies({NodeReply{9, std::nullopt}});
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RemoveNoReply>(silent[0].status));
}

TEST(GoldenImageReplies, ARemovalRefusesWhatItCannotCheck) {
  const json none = {{"result", {{"data", {{"pools", {{"A", {{"clones", json::object()}}}}}}}}}};
  const json one = {{"result", {{"data", {{"pools", {{"A", {{"clones", {{"c", 1}}}}}}}}}}}};
  struct Case {
    const char* name;
    std::vector<NodeReply> replies;
    json vms;
    DependencyVerdict want;
  };
  const Case cases[] = {
      {"every node answered without clones", {answered(1, none), answered(2, none)}, json::array(), DependencyVerdict::Free},
      {"a clone", {answered(1, none), answered(2, one)}, json::array(), DependencyVerdict::HasDependencies},
      {"a VM", {answered(1, none)}, json::array({{{"vm_id", 5}}}), DependencyVerdict::HasDependencies},
      {"a silent node", {answered(1, none), NodeReply{2, std::nullopt}}, json::array(), DependencyVerdict::Unknown},
      {"an error answer", {answered(1, none), answered(2, {{"error", {{"code", -1}}}})}, json::array(),
       DependencyVerdict::Unknown},
      {"an answer without pools", {answered(1, {{"result", {{"code", 0}}}})}, json::array(), DependencyVerdict::Unknown},
      {"no node asked", {}, json::array(), DependencyVerdict::Unknown},
      {"a clone beside a silent node", {answered(1, one), NodeReply{2, std::nullopt}}, json::array(),
       DependencyVerdict::HasDependencies},
  };
  for (const auto& c : cases) EXPECT_EQ(removal_dependencies(c.replies, c.vms), c.want) << c.name;
  EXPECT_FALSE(has_any_clones(json{{"1", {{"A", {{"clones", json::object()}}}}}}, json::array()));
  EXPECT_TRUE(has_any_clones(json::object(), json::array({1})));
}

TEST(GoldenImageReplies, EventDetailsAndOwnerScope) {
  EXPECT_EQ(image_event_details("vdc", false, {3, 7}, json{{"reason", "x"}}).dump(),
            R"({"is_cluster_shared":false,"reason":"x","scope":"vdc","vdc_ids":[3,7]})");
  EXPECT_EQ(image_event_details("vdc", true, {}, json{{"scope", "global"}})["scope"], "global");
  EXPECT_EQ(image_event_details("system", true, {}, json::array({1})).size(), 3u);

  const auto global = nivaro_test::global_grants();
  const auto scoped = nivaro_test::vdc_grants({3});
  EXPECT_FALSE(owner_vdc_denied(global, {std::nullopt}));
  EXPECT_FALSE(owner_vdc_denied(scoped, {}));
  EXPECT_FALSE(owner_vdc_denied(scoped, {3}));
  EXPECT_TRUE(owner_vdc_denied(scoped, {3, 4}));
  EXPECT_TRUE(owner_vdc_denied(scoped, {std::nullopt}));
}

}  // namespace
