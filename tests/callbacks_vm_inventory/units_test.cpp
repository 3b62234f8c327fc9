// The inventory reply's readers and writers on their own: which keys and statuses count, how
// replies merge into a report, what the answer and the follow-up steps read from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "callbacks/vm/handlers/inventory.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/inventory.hpp"

namespace {

using nlohmann::json;
namespace vm = ndd::callbacks::vm;
using vm::InventoryItem;

TEST(InventoryReaders, KeysAndStatuses) {
  const struct {
    const char* key;
    std::optional<std::int32_t> user_vm;
    std::optional<std::int32_t> any;
  } kKeys[] = {
      {"42", 42, 42},          {"+42", 42, 42},          {"30", 30, 30},   {"29", std::nullopt, 29},
      {"-1", std::nullopt, -1}, {"abc", std::nullopt, std::nullopt},     {"", std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},        {"2147483647", 2147483647, 2147483647},
      {"-2147483648", std::nullopt, -2147483647 - 1},    {"4 2", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
  };
  for (const auto& c : kKeys) {
    EXPECT_EQ(vm::inventory_vm_id(c.key), c.user_vm) << c.key;
    EXPECT_EQ(vm::inventory_key_id(c.key), c.any) << c.key;
  }
  const struct {
    const char* value;
    std::int32_t status;
  } kStatuses[] = {
      {"3", 3},        {"\"3\"", 3},        {"\"+3\"", 3}, {"\"-3\"", -3}, {"7.5", 0},   {"true", 0},
      {"null", 0},     {"{}", 0},           {"\"3a\"", 0}, {"\"\"", 0},    {"4294967299", 3},
      {"\"9223372036854775808\"", 0},        {"18446744073709551615", 0},
  };
  for (const auto& c : kStatuses) EXPECT_EQ(vm::inventory_status(json::parse(c.value)), c.status) << c.value;
}

TEST(InventoryReaders, ItemsOfAReply) {
  const json vm_reply = json::parse(R"({"result":{"code":1,"data":{"VMs":{"41":3,"+42":"1","29":3,"x":3}}}})");
  const json host_reply = json::parse(R"({"result":{"data":{
      "p1":{"state":"Consuming","VMs":{"40":3}},"localhost":{"VMs":{"40":1,"43":3}},"p2":"broken"}}})");
  const struct {
    const char* name;
    const char* method;
    std::int32_t hw_version;
    const json& reply;
    std::vector<InventoryItem> items;
  } kCases[] = {
      {"vm-inventory", "vm-inventory", 4, vm_reply, {{"+42", std::nullopt, 42, 1}, {"41", std::nullopt, 41, 3}}},
      {"a VM under two pools is two items", "host-inventory", 4, host_reply,
       {{"40", "localhost", 40, 1}, {"43", "localhost", 43, 3}, {"40", "p1", 40, 3}}},
      {"version 3", "vm-inventory", 3, vm_reply, {}},
      {"another method", "vms-start", 4, vm_reply, {}},
      {"no result", "vm-inventory", 4, json::parse(R"({"error":{"code":-1}})"), {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(vm::collect_inventory_items(c.method, c.hw_version, c.reply), c.items) << c.name;
}

// A "localhost" entry of a host report is never replaced; any other entry is, by a later one.
TEST(InventoryReport, MergeKeepsTheLocalhostEntry) {
  json data = json::object();
  vm::merge_inventory_items(data, {{"40", "p1", 40, 1}, {"41", "localhost", 41, 3}}, "host-inventory");
  vm::merge_inventory_items(data, {{"40", "localhost", 40, 3}, {"41", "p2", 41, 1}, {"41", "localhost", 41, 7}},
                            "host-inventory");
  vm::merge_inventory_items(data, {{"40", "p2", 40, 1}}, "host-inventory");
  EXPECT_EQ(data, json::parse(R"({"40":{"id":40,"pool":"localhost","status":3},
                                 "41":{"id":41,"pool":"localhost","status":3}})"));

  json vms = json::object();
  vm::merge_inventory_items(vms, {{"42", std::nullopt, 42, 1}, {"+42", std::nullopt, 42, 3}}, "vm-inventory");
  vm::merge_inventory_items(vms, {{"42", std::nullopt, 42, 5}}, "vm-inventory");
  EXPECT_EQ(vms, json::parse(R"({"42":{"id":42,"status":5},"+42":{"id":42,"status":3}})"));
}

TEST(InventoryReport, WhatTheFollowUpStepsRead) {
  const json report = json::parse(R"({"40":{"id":40,"pool":"localhost","status":3},"41":{"id":41,"status":"3"},
      "42":{"id":42,"status":1},"+43":{"id":43,"status":"+3"},"x":{"status":3},"44":{"status":3.0}})");
  EXPECT_EQ(vm::alive_vm_ids(report), (std::vector<std::int32_t>{43, 40, 41}));
  const json stored = json::parse(R"({"40":{"pool":"localhost","status":3},"41":{"pool":"localhost","status":"1"},
      "42":{"pool":"p1","status":1}})");
  EXPECT_EQ(vm::localhost_statuses(&stored, {{"42", "localhost", 42, 5}, {"40", "p1", 40, 1}}),
            (std::map<std::int32_t, std::int32_t>{{40, 3}, {42, 5}}));

  const struct {
    const char* params;
    std::vector<std::int32_t> ids;
  } kParams[] = {
      {R"({"online_node_ids":[1,"2",3.0,4]})", {1, 4}},
      {R"({"online_node_ids":[]})", {}},
      {R"({"online_node_ids":7})", {}},
      {R"({})", {}},
      {R"([1])", {}},
  };
  for (const auto& c : kParams) EXPECT_EQ(vm::requested_node_ids(json::parse(c.params)), c.ids) << c.params;
  EXPECT_TRUE(vm::requested_node_ids(std::nullopt).empty());
}

// An rpc_id that is no UUID gives the same round id for every reply; a UUID is its own.
TEST(InventoryReport, RoundIds) {
  const auto first = vm::inventory_round_id("inv-abc");
  EXPECT_EQ(first, vm::inventory_round_id("inv-abc"));
  EXPECT_EQ(first.version(), 5);
  EXPECT_NE(first, vm::inventory_round_id("inv-abd"));
  const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000abcd";
  EXPECT_EQ(vm::inventory_round_id(uuid).to_string(), uuid);
}

TEST(InventoryReport, Answers) {
  const json report = json::parse(R"({"40":{"id":40,"status":3},"+41":{"id":41,"status":1}})");
  const std::vector<ndd::db::entities::vm::InventoryMapRow> differences = {
      {5, std::nullopt}, {44, std::nullopt}, {std::nullopt, 77}};
  EXPECT_EQ(vm::inventory_response("r1", "vm-inventory", report, differences).dump(),
            R"({"id":"r1","jsonrpc":"2.0","result":{"code":1,"data":{"VMs":{"+41":1,"40":3},)"
            R"("discrepancy":[[44,null],[null,77]]}}})");
  EXPECT_EQ(vm::inventory_response("r1", "host-inventory", report, differences).dump(),
            R"({"id":"r1","jsonrpc":"2.0","result":{"code":1,"data":{}}})");
}

}  // namespace
