// The cluster manager messages as written and read: request bytes, the reply envelope and the
// node and service lists, including every way a reply is refused.
#include <gtest/gtest.h>

#include "jsonrpc/jsonrpc.hpp"
#include "zmq/commands.hpp"
#include "zmq/messages.hpp"

namespace {

using ndd::zmq::ClusterCommandRequest;
using ndd::zmq::ClusterRequest;
using ndd::zmq::ClusterResponse;
using ndd::zmq::NodeStatus;
using ndd::zmq::ServiceStatus;
using nlohmann::json;

// The output is compared as text, since parsing it would hide a changed key order. An option that
// is not set leaves its key out and is not written as null.
TEST(ClusterMessages, RequestsAreWrittenCompactInTheirKeyOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"status", to_json_text(ClusterRequest{"node", "status", "r-1"}),
       R"({"call":"node","cmd":"status","request_id":"r-1"})"},
      {"command without options", to_json_text(ClusterCommandRequest{"service", "stop", "r-2", {}, {}, {}}),
       R"({"call":"service","cmd":"stop","requestId":"r-2"})"},
      {"negative node id", to_json_text(ClusterCommandRequest{"node", "enable", "r-3", -5, {}, {}}),
       R"({"call":"node","cmd":"enable","requestId":"r-3","id":-5})"},
      {"every option", to_json_text(ClusterCommandRequest{"service", "start", "r-4", 1, 2, "zpool_tank"}),
       R"({"call":"service","cmd":"start","requestId":"r-4","id":1,"nodeId":2,"serviceName":"zpool_tank"})"},
      {"escapes, UTF-8 as it is",
       to_json_text(ClusterCommandRequest{"service", "stop", "r-5", {}, {}, "a\"b\\c\n\x01 é"}),
       R"({"call":"service","cmd":"stop","requestId":"r-5","serviceName":"a\"b\\c\n\u0001 é"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The node id arrives as text and must be a whole decimal number that fits, with an optional sign:
// "+3" is written as 3 and "-7" as -7. A leading space, a fraction, an empty text or a number
// beyond 32 bits is refused. Actions that send no node id do not look at it, so stopping a service
// succeeds with "x".
TEST(ClusterMessages, TheSixActionsAndTheirNodeIds) {
  using ndd::zmq::ClusterAction;
  struct Case {
    ClusterAction action;
    const char* node_id;
    const char* method;
    const char* expected;  // nullptr: "Bad node_ID param value" with `code`
    // Depends on the action, not on what is wrong with the text: -20122 for the two node actions,
    // -20522 for starting a service. Rows that succeed leave it at 0 and it is not read.
    int code;
  };
  const Case cases[] = {
      {ClusterAction::NodeEnable, "4", "cluster-node-enable", R"({"call":"node","cmd":"enable","requestId":"rid","id":4})"},
      {ClusterAction::NodeDisable, "-7", "cluster-node-disable",
       R"({"call":"node","cmd":"disable","requestId":"rid","id":-7})"},
      {ClusterAction::ServiceStart, "+3", "cluster-service-start",
       R"({"call":"service","cmd":"start","requestId":"rid","nodeId":3,"serviceName":"svc"})"},
      {ClusterAction::ServiceStop, "x", "cluster-service-stop",
       R"({"call":"service","cmd":"stop","requestId":"rid","serviceName":"svc"})"},
      {ClusterAction::ServiceEnable, "", "cluster-service-enable",
       R"({"call":"service","cmd":"enable","requestId":"rid","serviceName":"svc"})"},
      {ClusterAction::ServiceDisable, "", "cluster-service-disable",
       R"({"call":"service","cmd":"disable","requestId":"rid","serviceName":"svc"})"},
      {ClusterAction::NodeEnable, "4294967296", "cluster-node-enable", nullptr, -20122},
      {ClusterAction::NodeDisable, " 4", "cluster-node-disable", nullptr, -20122},
      {ClusterAction::NodeEnable, "", "cluster-node-enable", nullptr, -20122},
      {ClusterAction::ServiceStart, "4.0", "cluster-service-start", nullptr, -20522},
  };
  for (const auto& c : cases) {
    // Several rows share a method, so the node id is needed to tell them apart in a failure.
    SCOPED_TRACE(std::string(c.method) + " " + c.node_id);
    EXPECT_EQ(ndd::zmq::cluster_action_method(c.action), c.method);
    auto r = ndd::zmq::cluster_action_request(c.action, "rid", c.node_id, "svc");
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(to_json_text(*r), c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Bad node_ID param value");
      EXPECT_EQ(r.error().to_jsonrpc_response(std::nullopt).code, c.code);
    }
  }
}

// No frames and two frames are refused with the same text; a single frame must also be valid
// UTF-8.
TEST(ClusterMessages, AReplyIsOneFrameOfUtf8) {
  EXPECT_EQ(*ndd::zmq::reply_text({"{}"}), "{}");
  EXPECT_EQ(ndd::zmq::reply_text({"{}", "{}"}).error(), "Message must have only 1 frame to convert to String");
  EXPECT_EQ(ndd::zmq::reply_text({}).error(), "Message must have only 1 frame to convert to String");
  // The byte 0xff cannot occur anywhere in UTF-8, so one character is enough to fail the check.
  EXPECT_EQ(ndd::zmq::reply_text({"\xff"}).error(), "Could not parse string from message");
}

// The reader tells an absent text from an empty one: null and a missing key both become nullopt,
// while "" stays present. The callers depend on this, since an empty error still counts as a
// failure.
TEST(ClusterMessages, ReadingTheEnvelope) {
  struct Case {
    const char* name;
    // A std::string and not a literal, because the deeply nested row is assembled at run time.
    std::string text;
    std::optional<ClusterResponse> expected;  // nullopt: refused
    // Left empty in rows that are read, where it is not looked at.
    const char* error_has;                    // a piece of the reader's text
  };
  // The array form goes by position, response, error, errorMessage, and needs all three, so
  // [[1],null,"m"] has no error. A known key given twice is refused while an unknown one may
  // repeat. Numbers are built as json(5) with parentheses, as braces would make the array [5].
  const Case cases[] = {
      {"nulls and an empty list, keys in any order", R"({"errorMessage":null,"response":[],"error":null})",
       ClusterResponse{json::array(), std::nullopt, std::nullopt}, ""},
      {"empty error is present", R"({"error":""})", ClusterResponse{std::nullopt, "", std::nullopt}, ""},
      {"both texts and a payload", R"({"error":"e","errorMessage":"m","response":5})",
       ClusterResponse{json(5), "e", "m"}, ""},
      {"null response is absent", R"({"response":null})", ClusterResponse{}, ""},
      {"unknown keys skipped, even repeated", R"({"request_id":"x","request_id":"y","response":{}})",
       ClusterResponse{json::object(), std::nullopt, std::nullopt}, ""},
      {"trailing line feed", "{\"response\":1}\n", ClusterResponse{json(1), std::nullopt, std::nullopt}, ""},
      {"array form", R"([[1],null,"m"])", ClusterResponse{json::array({1}), std::nullopt, "m"}, ""},
      {"array of two", R"([null,null])", std::nullopt, "invalid length 2, expected struct ClusterResponse with 3 elements"},
      {"array of four", R"([null,null,null,null])", std::nullopt, "expected struct ClusterResponse with 3 elements"},
      {"error true", R"({"error":true})", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {"errorMessage a number", R"({"errorMessage":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {"repeated error", R"({"error":"a","error":"b"})", std::nullopt, "duplicate field `error`"},
      {"second value", R"({"response":1} {"response":2})", std::nullopt, "parse error"},
      {"not JSON", "nope", std::nullopt, "parse error"},
      {"a string", R"("x")", std::nullopt, "invalid type: string \"x\", expected struct ClusterResponse"},
      // 100,000 levels: copying the response out would run out of stack.
      {"a response nested past the limit", R"({"response":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       std::nullopt, "recursion limit exceeded: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ndd::zmq::read_cluster_response(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      // Searches for a piece and not the whole text, so a row such as "parse error" can leave out
      // the details that follow.
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    }
  }
}

// A list is read whole or refused whole: two good nodes do not help when the third lacks its
// state. Fields are looked for in the order id, nodename, enabled, state, so {"enabled":true} is
// reported for its missing id although more is absent.
TEST(ClusterMessages, ReadingTheNodeList) {
  struct Case {
    const char* name;
    const char* response;
    std::vector<NodeStatus> expected;
    const char* error;  // nullptr: read
  };
  // The id must be an integer in JSON and fit 32 signed bits: 3000000000 is above 2147483647, and
  // 1.0 is refused for its type although its value is whole. Text is not converted to a boolean
  // either.
  const Case cases[] = {
      {"empty", "[]", {}, nullptr},
      {"objects and arrays, other keys ignored, every state kept",
       R"([{"id":1,"nodename":"n1","enabled":true,"state":"ONLINE","x":0},[-2,"n2",false,"online"]])",
       {{1, "n1", true, "ONLINE"}, {-2, "n2", false, "online"}},
       nullptr},
      {"third lacks state",
       R"([{"id":1,"nodename":"a","enabled":true,"state":"ONLINE"},{"id":2,"nodename":"b","enabled":true,"state":"ONLINE"},{"id":3,"nodename":"c","enabled":true}])",
       {}, "missing field `state`"},
      {"first missing field named", R"([{"enabled":true}])", {}, "missing field `id`"},
      {"id beyond i32", R"([{"id":3000000000,"nodename":"a","enabled":true,"state":"ONLINE"}])", {},
       "invalid value: integer `3000000000`, expected i32"},
      {"id with a fraction", R"([{"id":1.0,"nodename":"a","enabled":true,"state":"ONLINE"}])", {},
       "invalid type: floating point `1.0`, expected i32"},
      {"enabled as text", R"([{"id":1,"nodename":"a","enabled":"true","state":"ONLINE"}])", {},
       "invalid type: string \"true\", expected a boolean"},
      {"three values", R"([[1,"a",true]])", {}, "invalid length 3, expected struct NodeStatus with 4 elements"},
      {"element a number", "[5]", {}, "invalid type: integer `5`, expected struct NodeStatus"},
      {"not a list", R"({"id":1})", {}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed first, as this reader takes a JSON value and not text. The parser keeps 1.0 as a
    // floating point number, which the row with a fraction needs.
    auto r = ndd::zmq::read_node_list(json::parse(c.response));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      // Here the full text is compared, unlike in the envelope test.
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Reading keeps any state, and this separate check decides: the node must be enabled and its
  // state exactly ONLINE. Each line below changes one thing, the flag, the case or a trailing
  // space, and each is enough to refuse the node.
  EXPECT_TRUE(ndd::zmq::is_usable({1, "n", true, "ONLINE"}));
  EXPECT_FALSE(ndd::zmq::is_usable({1, "n", false, "ONLINE"}));
  EXPECT_FALSE(ndd::zmq::is_usable({1, "n", true, "online"}));
  EXPECT_FALSE(ndd::zmq::is_usable({1, "n", true, "ONLINE "}));
}

// Only run_node may be missing, and only in the object form. The array form always needs four
// values, so a service without a run node has to carry null in the last place, and ["c",true,"up"]
// is refused for its length.
TEST(ClusterMessages, ReadingTheServiceList) {
  struct Case {
    const char* name;
    const char* response;
    std::vector<ServiceStatus> expected;
    const char* error;
  };
  // Absent and null both read as nullopt. The digits "4" in quotes are refused and not converted,
  // as a run node must be a JSON integer.
  const Case cases[] = {
      {"run node absent, null or set",
       R"([{"name":"a","enabled":true,"state":"up"},{"name":"b","enabled":false,"state":"down","run_node":null},["c",true,"up",4]])",
       {{"a", true, "up", std::nullopt}, {"b", false, "down", std::nullopt}, {"c", true, "up", 4}},
       nullptr},
      {"array with null run node", R"([["c",true,"up",null]])", {{"c", true, "up", std::nullopt}}, nullptr},
      {"run node as digits", R"([{"name":"a","enabled":true,"state":"up","run_node":"4"}])", {},
       "invalid type: string \"4\", expected i32"},
      {"missing state", R"([{"name":"a","enabled":true}])", {}, "missing field `state`"},
      {"array of three", R"([["c",true,"up"]])", {}, "invalid length 3, expected struct ServiceStatus with 4 elements"},
      {"element null", "[null]", {}, "invalid type: null, expected struct ServiceStatus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ndd::zmq::read_service_list(json::parse(c.response));
    // A null error marks a row that must be read; in the other rows the expected list stays empty
    // and unused.
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
