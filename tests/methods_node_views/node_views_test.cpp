// node-list, node-software, node-config-map, node-hw-list, node-cpu-cores and portgroup-list
// end to end through the router: the permission gate, the decoders, the handlers over seeded rows,
// the cluster manager over ZeroMQ and the package database behind its fake; and the refusals.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/node/node_views.hpp"
#include "fixture.hpp"
#include "methods/node/node_config_map.hpp"
#include "methods/node/node_hw_list.hpp"
#include "methods/node/node_software.hpp"

namespace node_views_test {
namespace {

using nlohmann::json;
using Options = ndd::core::types::ClusterOptions;

// Whole seconds, rounded down. Taken before and after a call, two such values enclose a time the
// handler stamps in between, provided the comparison includes both ends.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- decoding --------------------------------------------------------------------------------

TEST_F(NodeViews, RecordsWithoutMembersTakeAnyObjectAndAnEmptyArray) {
  // The answer is shared by the suite and stays as the previous test left it, perhaps silent, so a
  // test that reaches the cluster manager sets its own.
  answer_cluster(zmq_test::Answer::text(R"({"response": []})"));
  for (const char* method : {"node-list", "node-software", "node-config-map"}) {
    SCOPED_TRACE(method);
    // An absent params member and an explicit null are different requests and both are covered.
    // Unknown keys are ignored rather than refused.
    for (const std::optional<json>& params :
         {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>(json::object()),
          std::optional<json>(json{{"unknown", 1}}), std::optional<json>(json::array())}) {
      EXPECT_TRUE(call(method, kUnrestricted, params)) << (params ? params->dump() : "absent");
    }
    // The record has no members, so an array may hold no elements at all: [] passes above and [1]
    // is already one too many.
    const Refusal refused[] = {
        {"one element", kUnrestricted, json::array({1}), -32602, "invalid length 1, expected fewer elements in array"},
        {"a text", kUnrestricted, json("x"), -32602, R"(invalid type: string "x", expected struct Params)"},
        {"a number", kUnrestricted, json(5), -32602, "invalid type: integer `5`, expected struct Params"},
    };
    expect_refusals(method, refused);
  }
}

// The three methods share one optional filter, so the same values and the same messages are run
// against each of them.
TEST_F(NodeViews, TheNodeFilterTakesZeroToNinetyNine) {
  for (const char* method : {"node-cpu-cores", "node-hw-list", "portgroup-list"}) {
    SCOPED_TRACE(method);
    // No filter can be written four ways: absent params, {}, [] and a null node_id. 0 and 99 are
    // the ends of the range and both belong to it. A node without rows still gives a successful
    // reply.
    for (const std::optional<json>& params :
         {std::optional<json>(), std::optional<json>(json::object()), std::optional<json>(json::array()),
          std::optional<json>(json{{"node_id", nullptr}}), std::optional<json>(json{{"node_id", 0}}),
          std::optional<json>(json{{"node_id", 99}}), std::optional<json>(json::array({7}))}) {
      EXPECT_TRUE(call(method, kUnrestricted, params)) << (params ? params->dump() : "absent");
    }
    // Two stages refuse here. A text, 5.5 and 2147483648, one more than an i32 can hold, fail
    // while the value is decoded. 100 and -1 decode well and are then refused by the range check,
    // whose message prints the bounds as floats and the value as an integer.
    const Refusal refused[] = {
        {"100", kUnrestricted, json{{"node_id", 100}}, -32602,
         R"(node_id: Validation error: range [{"max": Number(99.0), "min": Number(0.0), "value": Number(100)}])"},
        {"-1", kUnrestricted, json{{"node_id", -1}}, -32602,
         R"(node_id: Validation error: range [{"max": Number(99.0), "min": Number(0.0), "value": Number(-1)}])"},
        {"by position", kUnrestricted, json::array({100}), -32602,
         R"(node_id: Validation error: range [{"max": Number(99.0), "min": Number(0.0), "value": Number(100)}])"},
        {"two elements", kUnrestricted, json::array({5, 6}), -32602,
         "invalid length 2, expected fewer elements in array"},
        {"a text", kUnrestricted, json{{"node_id", "5"}}, -32602, R"(invalid type: string "5", expected i32)"},
        {"a float", kUnrestricted, json{{"node_id", 5.5}}, -32602, "invalid type: floating point `5.5`, expected i32"},
        {"beyond i32", kUnrestricted, json{{"node_id", 2147483648LL}}, -32602,
         "invalid value: integer `2147483648`, expected i32"},
    };
    expect_refusals(method, refused);
  }
}

// ---- node-list -------------------------------------------------------------------------------

TEST_F(NodeViews, NodeListPassesTheClusterManagersListThrough) {
  // The handler does not look at the shape of the response: an object or a bare number lands under
  // "nodes" just as a list does.
  const struct {
    const char* name;
    std::string answer;
    json nodes;
  } cases[] = {
      {"a list", R"({"response": [{"id": 1, "nodename": "nv1", "enabled": true, "state": "ONLINE"}, {"id": 2}]})",
       json::parse(R"([{"id": 1, "nodename": "nv1", "enabled": true, "state": "ONLINE"}, {"id": 2}])")},
      {"an empty list", R"({"response": []})", json::array()},
      {"an object", R"({"response": {"nv1": 3}})", json{{"nv1", 3}}},
      {"a number", R"({"response": 5})", json(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_cluster(zmq_test::Answer::text(c.answer));
    // The peer keeps the messages of earlier tests too, so the count is taken before the call. One
    // more afterwards proves that a single request was sent.
    const auto before = peer_->received().size();
    // The request is built here instead of through call() because its id is needed below: the
    // message to the cluster manager must carry that id as request_id.
    const auto request = ndd::jsonrpc::JsonRpcRequest::create("node-list", std::nullopt);
    const auto out = route(request, caller(kUnrestricted));
    EXPECT_EQ(data(out), (json{{"nodes", c.nodes}}));
    const auto received = peer_->received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(json::parse(received.back().frames.at(0)),
              (json{{"call", "node"}, {"cmd", "list"}, {"request_id", request.id.to_string()}}));
  }
}

TEST_F(NodeViews, NodeListRefusals) {
  // Sets the answer and then expects the refusal it leads to; the answer text doubles as the name
  // of the case.
  const auto zmq_failure = [](const char* answer, const char* message) {
    answer_cluster(zmq_test::Answer::text(answer));
    const Refusal refused[] = {{answer, kUnrestricted, std::nullopt, -2, message}};
    expect_refusals("node-list", refused);
  };
  // "error" decides even when a response is present, and it wins over "errorMessage". The next
  // case shows that "errorMessage" alone is enough to fail the call.
  zmq_failure(R"({"response": [], "error": "down", "errorMessage": "node 3 lost"})", "AMQP error: ZMQ error: down");
  zmq_failure(R"({"errorMessage": "node 3 lost"})", "AMQP error: ZMQ error: node 3 lost");
  // A null response and a missing one are both treated as empty, unlike [], which the previous
  // test passes through as a valid list.
  zmq_failure(R"({"response": null})", "AMQP error: ZMQ response is empty");
  zmq_failure(R"({})", "AMQP error: ZMQ response is empty");

  // A scoped caller is refused before anything is asked, whatever the cluster manager would say.
  answer_cluster(zmq_test::Answer::silent());
  // The unchanged message count is the proof: a permission check placed after the question would
  // add one message, even though no answer came.
  const auto before = peer_->received().size();
  const Refusal scoped[] = {{"scoped", kScoped, std::nullopt, -403, "Access denied"}};
  expect_refusals("node-list", scoped);
  EXPECT_EQ(peer_->received().size(), before);
}

// Shortens the receive timeout from the fixture's 10000 to 200 so that waiting for the silent peer
// ends soon.
TEST_F(NodeViews, NodeListOfASilentClusterManagerFails) {
  auto& cfg = services().config;
  const auto timeout = cfg.zmq_receive_timeout;
  cfg.zmq_receive_timeout = 200;
  answer_cluster(zmq_test::Answer::silent());
  auto out = call("node-list", kUnrestricted, std::nullopt);
  // Put back before the assertion, which would leave the function on failure and hand the short
  // timeout to the tests that follow.
  cfg.zmq_receive_timeout = timeout;
  ASSERT_FALSE(out);
  const auto reply = out.error().to_jsonrpc_response(ndd::core::Uuid());
  EXPECT_EQ(reply.code, -2);
  // Only a part of the message is compared, so the wording around it may vary.
  EXPECT_NE(reply.message.value_or("").find("ZMQ request failed"), std::string::npos) << reply.message.value_or("");
}

// ---- node-software ---------------------------------------------------------------------------

TEST_F(NodeViews, NodeSoftwareJoinsTheNodesReportsAndThisMachinesPackages) {
  // The fake is shared by the suite; clear() empties both the prepared outputs and the list of
  // packages asked for, which is compared further down.
  packages_->clear();
  // Blanks and line ends around a version are trimmed. A comma suffix such as ",1" is part of an
  // accepted version.
  packages_->set_output("Nivaro-web", "4.2.0\n");
  packages_->set_output("Nivaro-control-pane", "  4.2,1 ");
  const json both_installed{{"Nivaro-web", {{"version", "4.2.0"}}}, {"Nivaro-control-pane", {{"version", "4.2,1"}}}};
  // The time of the request stands in every package's last_seen.
  const auto check_cluster = [&](const json& cluster, std::int64_t from, std::int64_t to) {
    // The sizes are compared first so that an unexpected extra package is noticed; the loop itself
    // looks only at the expected names.
    ASSERT_EQ(cluster.size(), both_installed.size()) << cluster.dump();
    for (const auto& [name, entry] : both_installed.items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(cluster.at(name).at("version"), entry.at("version"));
      const auto seen = cluster.at(name).at("last_seen").get<std::int64_t>();
      EXPECT_GE(seen, from);
      EXPECT_LE(seen, to);
    }
  };

  // Runs before any rows are seeded. The closing now_seconds() is evaluated after the call has
  // returned, so the two times bracket the request.
  auto from = now_seconds();
  json empty = data(call("node-software", kUnrestricted, std::nullopt));
  check_cluster(empty.at("cluster"), from, now_seconds());
  EXPECT_EQ(empty.at("node"), json::object());
  // Each package is asked for once and in this order. The check stands before the second call,
  // which would add to the list.
  EXPECT_EQ(packages_->asked(), (std::vector<std::string>{"Nivaro-web", "Nivaro-control-pane"}));

  // Three kinds of node: 2 has a base version and no packages, 3 has packages and no base version,
  // 10 has both, with NULLs in its base row. The reply tells them apart: a missing row leaves its
  // keys out, while a NULL column shows as null.
  sql(R"(
    INSERT INTO node.pkg (id, name) VALUES (7391, 'openzfs'), (7392, 'bhyve-firmware');
    INSERT INTO node.base_version (node_id, kernvers, last_seen) VALUES (2, '14.1-RELEASE', to_timestamp(1700000000)),
      (10, NULL, NULL);
    INSERT INTO node.version_of_pkg (node_id, pkg_id, version, last_seen) VALUES
      (10, 7391, '2.2.4', to_timestamp(1700000100)), (3, 7392, '1.0_1', NULL), (10, 7392, '1.1', NULL);
  )");
  from = now_seconds();
  const json out = data(call("node-software", kUnrestricted, json::object()));
  check_cluster(out.at("cluster"), from, now_seconds());
  EXPECT_EQ(out.at("node"), json::parse(R"({
    "2": {"node_id": 2, "kernvers": "14.1-RELEASE", "last_seen": 1700000000},
    "10": {"node_id": 10, "kernvers": null, "last_seen": null,
           "pkg": {"openzfs": {"version": "2.2.4", "last_seen": 1700000100}, "bhyve-firmware": {"version": "1.1", "last_seen": null}}},
    "3": {"node_id": 3, "pkg": {"bhyve-firmware": {"version": "1.0_1", "last_seen": null}}}})"));
  // Comparing json objects ignores how keys are ordered in the text, so the order is checked on
  // the dump. Node ids are text keys there, and "10" sorts before "2".
  EXPECT_LT(out.dump().find(R"("10":)"), out.dump().find(R"("2":)")) << "keys in byte order";
  // The tests share one database, and a later one adds a package named openzfs again. Rows that
  // refer to packages are deleted before the packages.
  sql("DELETE FROM node.version_of_pkg; DELETE FROM node.base_version; DELETE FROM node.pkg WHERE id IN (7391, 7392);");
}

TEST_F(NodeViews, NodeSoftwareLeavesOutAPackageItCannotRead) {
  // Each package is judged by itself, and one that cannot be read is left out without failing the
  // call. Nothing printed, an underscore revision as in "1.2.3_1", a leading "v", broken UTF-8 and
  // a failed query all have that effect. "\xc3" opens a two-byte character that never ends.
  const struct {
    const char* name;
    std::optional<std::string> web;  // none: the query fails
    std::optional<std::string> control;
    json cluster_versions;
  } cases[] = {
      {"not installed: nothing printed", "", "7.0\n", json{{"Nivaro-control-pane", "7.0"}}},
      {"a port revision", "1.2.3_1\n", "1.2.3\n", json{{"Nivaro-control-pane", "1.2.3"}}},
      {"a query that cannot run", std::nullopt, "1.0", json{{"Nivaro-control-pane", "1.0"}}},
      {"the tool missing", std::nullopt, std::nullopt, json::object()},
      {"neither", std::nullopt, "v1.0\n", json::object()},
      {"invalid UTF-8", "1.0\xff", "1.0\xc3", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packages_->clear();
    if (c.web) packages_->set_output("Nivaro-web", *c.web);
    else packages_->fail("Nivaro-web", "No such file or directory");
    if (c.control) packages_->set_output("Nivaro-control-pane", *c.control);
    else packages_->fail("Nivaro-control-pane", "No such file or directory");
    const json cluster = data(call("node-software", kUnrestricted, std::nullopt)).at("cluster");
    // Reduces the entries to their versions, because last_seen changes with the time of the
    // request.
    json versions = json::object();
    for (const auto& [name, entry] : cluster.items()) versions[name] = entry.at("version");
    EXPECT_EQ(versions, c.cluster_versions);
  }
}

// Both refusals are checked against an empty list of asked packages, which is why the fake is
// cleared first.
TEST_F(NodeViews, NodeSoftwareRefusalsReadNothing) {
  packages_->clear();
  const Refusal scoped[] = {{"scoped", kScoped, std::nullopt, -403, "Access denied"}};
  expect_refusals("node-software", scoped);
  EXPECT_TRUE(packages_->asked().empty());

  // A failed read fails the call before the package database is asked.
  sql("ALTER TABLE node.pkg RENAME TO pkg_away");
  const Refusal broken[] = {{"no package table", kUnrestricted, std::nullopt, -32603, "Internal database error"}};
  expect_refusals("node-software", broken);
  // Renaming makes the read fail with a real database error yet keeps the rows and constraints, so
  // renaming back restores the table as it was.
  sql("ALTER TABLE node.pkg_away RENAME TO pkg");
  EXPECT_TRUE(packages_->asked().empty());
}

// ---- node-config-map -------------------------------------------------------------------------

TEST(NodeConfigValue, NumericItemsTurnNumbersIntoNumbers) {
  // A text turns into a number only if the whole of it reads as one: "1e", "12abc" and " 42" stay
  // text. Integers stay integers, and one too large for 64 bits becomes a float, as
  // 99999999999999999999 gives 1e20. JSON has no infinity or NaN, so those and the overflowing
  // "1e400" become null, while "1e-400" underflows to 0.0.
  const struct {
    std::optional<std::string> text;
    bool numeric;
    json expected;
  } cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"+5", true, 5},
      {"1.5", true, 1.5},
      {"1e3", true, 1000.0},
      {"-2.5E-1", true, -0.25},
      {".5", true, 0.5},
      {"5.", true, 5.0},
      {"99999999999999999999", true, 1e20},
      {"inf", true, nullptr},
      {"-Infinity", true, nullptr},
      {"NaN", true, nullptr},
      {"1e400", true, nullptr},
      {"1e-400", true, 0.0},
      {"12abc", true, "12abc"},
      {"", true, ""},
      {" 42", true, " 42"},
      {"1e", true, "1e"},
      {"0x1f", true, "0x1f"},
      {"nan(1)", true, "nan(1)"},
      {"42", false, "42"},
      {std::nullopt, true, nullptr},
      {std::nullopt, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(null)") + (c.numeric ? " numeric" : " text"));
    const json got = ndd::methods::node::config_value_json(c.text, c.numeric);
    EXPECT_EQ(got, c.expected);
    // Equality alone is not enough: json compares numbers by value, so 1000 and 1000.0 are equal.
    // The type check tells an integer from a float, and a signed integer from an unsigned one.
    EXPECT_EQ(got.type(), c.expected.type());
  }
}

TEST_F(NodeViews, NodeConfigMapGroupsByNodeItemAndClass) {
  // With no values seeded the "node" key is still there and holds an empty object.
  EXPECT_EQ(data(call("node-config-map", kUnrestricted, std::nullopt)), (json{{"node", json::object()}}));

  // Several rows are there to test the joins. Item 12 has a file but no value on any node. Item 9
  // has a value in class 7372 on node 3 but no file in that class. Neither appears in the reply.
  // Item 11 has two files in class 7371, and class 7372 has a file without a name; both classes
  // are still reported.
  sql(R"(
    INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (20, 'nv-twenty', '10.7.0.20'), (3, NULL, '10.7.0.3');
    INSERT INTO node.config_group (id, name) VALUES (7381, 'kern'), (7382, 'net');
    INSERT INTO node.config_class (id, name) VALUES (7371, 'running'), (7372, 'loader');
    INSERT INTO node.config_file (id, filename) VALUES (7361, '/boot/loader.conf'), (7362, '/etc/sysctl.conf'),
      (7363, NULL);
    INSERT INTO node.config_item (id, name, config_group, is_numeric, numeric_min_value, numeric_max_value) VALUES
      (11, 'kern.maxproc', 7381, true, 1, 100000), (9, 'net.inet.tcp.cc', 7382, false, NULL, NULL),
      (12, 'kern.unreported', 7381, true, NULL, NULL);
    INSERT INTO node.config_file_of_item (item_id, class_id, file_id) VALUES
      (11, 7371, 7361), (11, 7371, 7362), (11, 7372, 7363), (9, 7371, 7362), (12, 7371, 7362);
    INSERT INTO node.config_set (node_id, config_class_id, config_item_id, config_item_value, last_seen) VALUES
      (20, 7371, 11, '42', to_timestamp(1700000000)), (20, 7372, 11, '-7', NULL), (20, 7371, 9, '42', NULL),
      (3, 7371, 11, NULL, to_timestamp(1700000050)), (3, 7372, 9, 'cubic', NULL);
  )");
  const json out = data(call("node-config-map", kUnrestricted, std::nullopt));
  // The same stored text '42' becomes the number 42 for the numeric item 11 and stays "42" for
  // item 9. Item ids are keys beside "id" and "hostname", and class ids are keys beside the fields
  // of the item, so a reader must tell the fixed names from the ids.
  EXPECT_EQ(out, json::parse(R"({"node": {
    "20": {"id": 20, "hostname": "nv-twenty",
      "11": {"id": 11, "oid": "kern.maxproc", "group_id": 7381, "group_name": "kern", "is_numeric": true,
        "7371": {"value": 42, "last_seen": 1700000000, "class_id": 7371, "class_name": "running"},
        "7372": {"value": -7, "last_seen": null, "class_id": 7372, "class_name": "loader"}},
      "9": {"id": 9, "oid": "net.inet.tcp.cc", "group_id": 7382, "group_name": "net", "is_numeric": false,
        "7371": {"value": "42", "last_seen": null, "class_id": 7371, "class_name": "running"}}},
    "3": {"id": 3, "hostname": null,
      "11": {"id": 11, "oid": "kern.maxproc", "group_id": 7381, "group_name": "kern", "is_numeric": true,
        "7371": {"value": null, "last_seen": 1700000050, "class_id": 7371, "class_name": "running"}}}}})"))
      << out.dump(2);
}

TEST_F(NodeViews, NodeConfigMapRefusals) {
  {
    // The option goes back to its former value at the end of this block, so the checks after it
    // run with the feature on. Inside, the scoped caller gets -403 and not -23301: permission is
    // decided before the feature.
    OptionSwitch off(&Options::node_config_management, 0);
    const Refusal refused[] = {
        {"feature off", kUnrestricted, std::nullopt, -23301, "Node config management was not enabled"},
        {"scoped, feature off", kScoped, std::nullopt, -403, "Access denied"},
    };
    expect_refusals("node-config-map", refused);
  }
  const Refusal scoped[] = {{"scoped", kScoped, std::nullopt, -403, "Access denied"}};
  expect_refusals("node-config-map", scoped);
  sql("ALTER TABLE node.config_set RENAME TO config_set_away");
  const Refusal broken[] = {{"no value table", kUnrestricted, std::nullopt, -32603, "Internal database error"}};
  expect_refusals("node-config-map", broken);
  sql("ALTER TABLE node.config_set_away RENAME TO config_set");
}

// ---- node-hw-list ----------------------------------------------------------------------------

TEST(SmbiosValue, DigitsAloneAreAnInteger) {
  // Stricter than the config values above: only digits make a number, so "-5" and "1.5" stay text.
  // Leading zeros are lost, "0016" giving 16. 9223372036854775807 is the largest signed 64-bit
  // value; one more no longer fits and is kept as text.
  const struct {
    const char* text;
    json expected;
  } cases[] = {
      {"16384", 16384}, {"0016", 16}, {"16 GB", "16 GB"}, {"", ""}, {"-5", "-5"}, {"1.5", "1.5"},
      {"0x1f", "0x1f"}, {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json got = ndd::methods::node::smbios_value_json(c.text);
    EXPECT_EQ(got, c.expected);
    // The type is compared as well, so an integer cannot pass where a float or an unsigned number
    // came back.
    EXPECT_EQ(got.type(), c.expected.type());
  }
}

TEST_F(NodeViews, NodeHwListByNodeDeviceAndProperty) {
  // Rows go in unsorted. Node 7 has two devices, 7341 and 7342, that share serial 0, and node 12
  // holds texts that look like numbers but are not made of digits alone.
  sql(R"(
    INSERT INTO node.smbios_dev_type (id, name) VALUES (7341, 'memory device'), (7342, 'processor');
    INSERT INTO node.smbios_props (prop_id, prop_name) VALUES (7301, 'size'), (7302, 'locator'), (7303, 'speed'),
      (7304, 'serial');
    INSERT INTO node.smbios_values (node_id, dev_id, dev_serial, prop_id, prop_value) VALUES
      (7, 7342, 0, 7303, '0016'), (7, 7341, 0, 7302, 'DIMM 0'), (7, 7341, 0, 7301, '16384'),
      (7, 7341, 1, 7301, '16 GB'), (7, 7341, 1, 7304, ''),
      (12, 7342, 0, 7302, '0x1f'), (12, 7342, 0, 7303, '1.5');
  )");
  // Devices are keyed by dev_serial, not by dev_id. The properties of both devices with serial 0
  // therefore stand in one entry "0": it carries the id and name of 7341, and among its properties
  // the speed reported for 7342.
  const json node7 = json::parse(R"({
    "0": {"dev_id": 7341, "dev_name": "memory device", "dev_serial": 0,
      "7301": {"prop_id": 7301, "prop_name": "size", "prop_value": 16384},
      "7302": {"prop_id": 7302, "prop_name": "locator", "prop_value": "DIMM 0"},
      "7303": {"prop_id": 7303, "prop_name": "speed", "prop_value": 16}},
    "1": {"dev_id": 7341, "dev_name": "memory device", "dev_serial": 1,
      "7301": {"prop_id": 7301, "prop_name": "size", "prop_value": "16 GB"},
      "7304": {"prop_id": 7304, "prop_name": "serial", "prop_value": ""}}})");
  const json node12 = json::parse(R"({
    "0": {"dev_id": 7342, "dev_name": "processor", "dev_serial": 0,
      "7302": {"prop_id": 7302, "prop_name": "locator", "prop_value": "0x1f"},
      "7303": {"prop_id": 7303, "prop_name": "speed", "prop_value": "1.5"}}})");
  // Node 0 shows that zero is a real filter: it selects a node without records and gives {},
  // whereas an absent node_id returns every node.
  const struct {
    const char* name;
    std::optional<json> params;
    json expected;
  } cases[] = {
      {"every node", std::nullopt, json{{"7", node7}, {"12", node12}}},
      {"one node", json{{"node_id", 12}}, json{{"12", node12}}},
      {"by position", json::array({7}), json{{"7", node7}}},
      {"a node without records", json{{"node_id", 0}}, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data(call("node-hw-list", kUnrestricted, c.params)), c.expected);
  }
}

// ---- node-cpu-cores --------------------------------------------------------------------------

TEST_F(NodeViews, NodeCpuCoresOfTheLastTenMinutes) {
  // The rows at 9 and 11 minutes lie on either side of the ten-minute limit, a minute away from
  // it, so a slow run does not tip the nearer one over. The cores of node 3 are inserted as 2, 0,
  // 3, 1 to show that the reply sorts them.
  sql(R"(
    INSERT INTO node.node_cores (node_id, core_id, numa_domain, utilization, last_seen) VALUES
      (3, 2, 0, 40, now()), (3, 0, 0, 10, now()), (3, 3, 1, 55, now() - interval '9 minutes'), (3, 1, 0, 20, now()),
      (4, 1, -1, -5, now()),
      (5, 0, 0, 99, now() - interval '11 minutes');
  )");
  // The cores form an array, so unlike the keys of an object their order counts in the comparison.
  const json node3 = json::parse(R"([
    {"core_id": 0, "numa_domain": 0, "utilization": 10}, {"core_id": 1, "numa_domain": 0, "utilization": 20},
    {"core_id": 2, "numa_domain": 0, "utilization": 40}, {"core_id": 3, "numa_domain": 1, "utilization": 55}])");
  // Negative numbers are passed on as stored, for the domain as well as for the utilization.
  const json node4 = json::parse(R"([{"core_id": 1, "numa_domain": -1, "utilization": -5}])");
  // A node whose rows are all too old has no key at all, rather than a key with an empty array.
  // The first case confirms it, as node 5 is missing there too.
  const struct {
    const char* name;
    std::optional<json> params;
    json expected;
  } cases[] = {
      {"every node", std::nullopt, json{{"3", node3}, {"4", node4}}},
      {"one node", json{{"node_id", 3}}, json{{"3", node3}}},
      {"a node silent for eleven minutes", json{{"node_id", 5}}, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data(call("node-cpu-cores", kUnrestricted, c.params)), c.expected);
  }
}

// ---- portgroup-list --------------------------------------------------------------------------

TEST_F(NodeViews, PortgroupListByNodeGroupAndPort) {
  // A port is reported only if the same node has a physical link of that name. ix9 has none, and
  // the link named ix5 belongs to node 9, not 8, so both drop out. lagg1 has no other port and
  // disappears with ix5. lagg10 checks that a name beginning with lagg1 is not mixed up with it,
  // and lagg0 exists on both nodes to show that groups are kept apart by node.
  sql(R"(
    INSERT INTO network.lagg (node, name, mac, flags, opts, status, last_seen, lagghash, laggproto) VALUES
      (8, 'lagg0', '58:9c:fc:00:00:01', 'UP', '', 1, to_timestamp(1700000000), 'l2,l3', 'lacp'),
      (8, 'lagg1', '58:9c:fc:00:00:02', 'UP', '', 1, to_timestamp(1700000000), 'l2', 'failover'),
      (8, 'lagg10', '58:9c:fc:00:00:03', 'UP', '', 2, to_timestamp(1700000001), 'l3', 'lacp'),
      (9, 'lagg0', '58:9c:fc:00:00:04', 'UP', '', 1, to_timestamp(1700000002), 'l4', 'roundrobin');
    INSERT INTO network.lagg_port (node, lagg, name, flag_active, flag_collecting, flag_distributing, last_seen) VALUES
      (8, 'lagg0', 'ix0', true, true, false, to_timestamp(1700000050)),
      (8, 'lagg0', 'ix1', NULL, NULL, NULL, NULL),
      (8, 'lagg0', 'ix9', true, true, true, NULL),
      (8, 'lagg1', 'ix5', true, true, true, NULL),
      (8, 'lagg10', 'ix2', false, false, false, to_timestamp(1700000060)),
      (9, 'lagg0', 'em0', true, true, true, to_timestamp(1700000070));
    INSERT INTO network.physical_link (node, name, mac, flags, media, opts, status, last_seen) VALUES
      (8, 'ix0', '58:9c:fc:00:01:00', NULL, '10Gbase-SR', NULL, 1, to_timestamp(1700000080)),
      (8, 'ix1', '58:9c:fc:00:01:01', NULL, NULL, NULL, 2, NULL),
      (8, 'ix2', '58:9c:fc:00:01:02', NULL, 'autoselect', NULL, 1, to_timestamp(1700000090)),
      (9, 'em0', '58:9c:fc:00:01:03', NULL, '1000baseT', NULL, 1, to_timestamp(1700000095)),
      (9, 'ix5', '58:9c:fc:00:01:04', NULL, NULL, NULL, 1, NULL);
  )");
  // The two times of a port come from different tables: for ix0, port_last_seen 1700000080 is from
  // the physical link and port_flags_change_TS 1700000050 from the group's port row. On ix1, NULL
  // flags and media stay null but NULL times become 0, unlike node-software, which reports such a
  // time as null.
  const json node8 = json::parse(R"({
    "lagg0": {"node_id": 8, "portgroup_name": "lagg0", "portgroup_mac": "58:9c:fc:00:00:01", "portgroup_status": 1,
      "portgroup_hash": "l2,l3", "portgroup_proto": "lacp", "portgroup_last_seen": 1700000000,
      "ports": {
        "ix0": {"port_name": "ix0", "port_flag_active": true, "port_flag_collecting": true,
                "port_flag_distributing": false, "port_status": 1, "port_media": "10Gbase-SR",
                "port_last_seen": 1700000080, "port_flags_change_TS": 1700000050},
        "ix1": {"port_name": "ix1", "port_flag_active": null, "port_flag_collecting": null,
                "port_flag_distributing": null, "port_status": 2, "port_media": null,
                "port_last_seen": 0, "port_flags_change_TS": 0}}},
    "lagg10": {"node_id": 8, "portgroup_name": "lagg10", "portgroup_mac": "58:9c:fc:00:00:03", "portgroup_status": 2,
      "portgroup_hash": "l3", "portgroup_proto": "lacp", "portgroup_last_seen": 1700000001,
      "ports": {
        "ix2": {"port_name": "ix2", "port_flag_active": false, "port_flag_collecting": false,
                "port_flag_distributing": false, "port_status": 1, "port_media": "autoselect",
                "port_last_seen": 1700000090, "port_flags_change_TS": 1700000060}}}})");
  const json node9 = json::parse(R"({
    "lagg0": {"node_id": 9, "portgroup_name": "lagg0", "portgroup_mac": "58:9c:fc:00:00:04", "portgroup_status": 1,
      "portgroup_hash": "l4", "portgroup_proto": "roundrobin", "portgroup_last_seen": 1700000002,
      "ports": {
        "em0": {"port_name": "em0", "port_flag_active": true, "port_flag_collecting": true,
                "port_flag_distributing": true, "port_status": 1, "port_media": "1000baseT",
                "port_last_seen": 1700000095, "port_flags_change_TS": 1700000070}}}})");
  const struct {
    const char* name;
    std::optional<json> params;
    json expected;
  } cases[] = {
      {"every node", std::nullopt, json{{"8", node8}, {"9", node9}}},
      {"one node", json{{"node_id", 9}}, json{{"9", node9}}},
      {"a node without groups", json{{"node_id", 0}}, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data(call("portgroup-list", kUnrestricted, c.params)), c.expected);
  }
}

// Times after 2038 do not fit 32 bits: the views read them whole.
TEST_F(NodeViews, TimesAfter2038ReadWhole) {
  // A signed 32-bit integer ends at 2147483647, so this value is beyond it.
  constexpr std::int64_t k2040 = 2208988800;  // 2040-01-01
  // The five times are one second apart, from k2040 to k2040 + 4, so a field read from the wrong
  // column shows up as a wrong number.
  sql(R"(
    INSERT INTO node.pkg (id, name) VALUES (7393, 'openzfs');
    INSERT INTO node.base_version (node_id, kernvers, last_seen) VALUES (4, '15.0-RELEASE', to_timestamp(2208988800));
    INSERT INTO node.version_of_pkg (node_id, pkg_id, version, last_seen) VALUES (4, 7393, '2.3', to_timestamp(2208988801));
    INSERT INTO network.lagg (node, name, mac, flags, opts, status, last_seen, lagghash, laggproto) VALUES
      (7, 'lagg0', '58:9c:fc:00:00:07', 'UP', '', 1, to_timestamp(2208988802), 'l2', 'lacp');
    INSERT INTO network.lagg_port (node, lagg, name, flag_active, flag_collecting, flag_distributing, last_seen) VALUES
      (7, 'lagg0', 'ix7', true, true, true, to_timestamp(2208988803));
    INSERT INTO network.physical_link (node, name, mac, flags, media, opts, status, last_seen) VALUES
      (7, 'ix7', '58:9c:fc:00:01:07', NULL, NULL, NULL, 1, to_timestamp(2208988804));
  )");
  const json software = data(call("node-software", kUnrestricted, json::object())).at("node").at("4");
  EXPECT_EQ(software.at("last_seen"), k2040);
  EXPECT_EQ(software.at("pkg").at("openzfs").at("last_seen"), k2040 + 1);
  const json group = data(call("portgroup-list", kUnrestricted, json{{"node_id", 7}})).at("7").at("lagg0");
  EXPECT_EQ(group.at("portgroup_last_seen"), k2040 + 2);
  EXPECT_EQ(group.at("ports").at("ix7").at("port_flags_change_TS"), k2040 + 3);
  EXPECT_EQ(group.at("ports").at("ix7").at("port_last_seen"), k2040 + 4);
  // Other tests compare the reply for every node as a whole, where a left-over node 7 would be an
  // extra key. The package name openzfs is also used elsewhere in the suite.
  sql("DELETE FROM node.version_of_pkg; DELETE FROM node.base_version; DELETE FROM node.pkg WHERE id = 7393; "
      "DELETE FROM network.lagg_port WHERE node = 7; DELETE FROM network.lagg WHERE node = 7; "
      "DELETE FROM network.physical_link WHERE node = 7;");
}

// ---- refusals of the inventory views ---------------------------------------------------------

TEST_F(NodeViews, InventoryViewsRefuseScopedCallersThenAFeatureThatIsOff) {
  // One row per view, so the same sequence runs for each. The option is held as a pointer to
  // member, which lets the loop switch it off. Two views depend on the same option and show the
  // same message, but answer with different codes, -26001 and -26101.
  const struct {
    const char* method;
    std::int32_t Options::*feature;
    int code;
    const char* message;
    const char* schema;  // of the table read, renamed away to make the read fail
    const char* table;
  } views[] = {
      {"node-hw-list", &Options::hardware_inventory, -26001, "The hardware inventory feature was not enabled", "node",
       "smbios_values"},
      {"node-cpu-cores", &Options::hardware_inventory, -26101, "The hardware inventory feature was not enabled", "node",
       "node_cores"},
      {"portgroup-list", &Options::network_ports_management, -25001, "Network ports management was not enabled",
       "network", "lagg_port"},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.method);
    {
      const Refusal scoped[] = {{"scoped", kScoped, std::nullopt, -403, "Access denied"}};
      expect_refusals(v.method, scoped);
    }
    // The new name is given without a schema, as PostgreSQL requires; the table stays in the
    // schema it was in. The feature is still on at this point, so the call gets as far as the
    // read.
    sql(fmt::format("ALTER TABLE {}.{} RENAME TO {}_away", v.schema, v.table, v.table));
    const Refusal broken[] = {{"the table cannot be read", kUnrestricted, std::nullopt, -32603,
                               "Internal database error"}};
    expect_refusals(v.method, broken);
    sql(fmt::format("ALTER TABLE {}.{}_away RENAME TO {}", v.schema, v.table, v.table));
    // Switched off after the table is back, so the refusals below cannot stem from a failed read.
    // The option returns at the end of the iteration, and the next view starts with its feature
    // on.
    OptionSwitch off(v.feature, 0);
    // With the feature off, the other checks still come first: a node id out of range gives -32602
    // and a scoped caller -403. Only a valid request from the unrestricted caller reaches the
    // feature's own code.
    const Refusal refused[] = {
        {"feature off", kUnrestricted, json{{"node_id", 3}}, v.code, v.message},
        {"scoped, feature off", kScoped, std::nullopt, -403, "Access denied"},
        {"bad node id before the feature", kUnrestricted, json{{"node_id", 100}}, -32602,
         R"(node_id: Validation error: range [{"max": Number(99.0), "min": Number(0.0), "value": Number(100)}])"},
    };
    expect_refusals(v.method, refused);
  }
}

}  // namespace
}  // namespace node_views_test
