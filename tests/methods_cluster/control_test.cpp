// The six node and service commands through the router to a cluster manager played over ZeroMQ:
// the command each sends (members and their order), the manager's answer as the method's value
// or its failure (an `error` or an `errorMessage` alike), and the refusals of their params.
#include "methods_cluster/control_stand.hpp"

namespace cluster_test {
namespace {

class ClusterCommands : public ControlStand {};

// Each row runs one method and compares the command as raw text, so a changed member order fails
// as well as a changed value. node_ID arrives as a string and leaves as a number: "3" becomes 3
// and "007" becomes 7. An unknown member such as extra is dropped without an error.
TEST_F(ClusterCommands, EachSendsItsCommandAndAnswersTheManagersResponse) {
  const struct {
    const char* name;
    // Params given by position follow the method's own field order, not the command's:
    // cluster-service-start takes the name and then the node, while its command carries nodeId
    // before serviceName.
    const char* method;
    json params;
    std::string command;  // "{id}" is the request's id
  } cases[] = {
      {"node enable",
       "cluster-node-enable",
       {{"node_ID", "3"}, {"extra", 1}},
       R"({"call":"node","cmd":"enable","requestId":"{id}","id":3})"},
      {"node enable by position", "cluster-node-enable", json::array({"3"}),
       R"({"call":"node","cmd":"enable","requestId":"{id}","id":3})"},
      {"node disable, leading zeros",
       "cluster-node-disable",
       {{"node_ID", "007"}},
       R"({"call":"node","cmd":"disable","requestId":"{id}","id":7})"},
      {"service start",
       "cluster-service-start",
       {{"node_ID", "4"}, {"service_name", "svc_a"}},
       R"({"call":"service","cmd":"start","requestId":"{id}","nodeId":4,"serviceName":"svc_a"})"},
      {"service start by position: the name first", "cluster-service-start", json::array({"svc_a", "4"}),
       R"({"call":"service","cmd":"start","requestId":"{id}","nodeId":4,"serviceName":"svc_a"})"},
      {"service stop",
       "cluster-service-stop",
       {{"service_name", "svc_plain"}},
       R"({"call":"service","cmd":"stop","requestId":"{id}","serviceName":"svc_plain"})"},
      {"service enable",
       "cluster-service-enable",
       {{"service_name", "zpool_cd_tank"}},
       R"({"call":"service","cmd":"enable","requestId":"{id}","serviceName":"zpool_cd_tank"})"},
      {"service disable", "cluster-service-disable", json::array({"Svc_9"}),
       R"({"call":"service","cmd":"disable","requestId":"{id}","serviceName":"Svc_9"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = call(c.method, c.params);
    EXPECT_EQ(data(called.routed), json({{"done", true}}));
    std::string expected = c.command;
    // The id is known only after the call, so it is filled in here. The 4 is the length of "{id}";
    // a row without that marker would make replace throw, since find would return npos.
    expected.replace(expected.find("{id}"), 4, called.rpc_id);
    // Comparing with a list of one also proves that nothing else was sent under this request id.
    // The stop row uses svc_plain because a name starting with zpool_ can set off a drain of the
    // pool's VMs first.
    EXPECT_EQ(cluster_command_texts(called.rpc_id), std::vector<std::string>{expected});
  }
}

// Rows with data expect success and leave code and message at their defaults; rows with nullopt
// expect a refusal. An error or errorMessage that is present and not null decides for failure,
// even when it is empty or a response stands beside it. A missing or null response becomes an
// empty object.
TEST_F(ClusterCommands, TheManagersAnswer) {
  const struct {
    const char* name;
    std::string answer;
    std::optional<json> data;  // else the error
    std::int32_t code;
    // The text is built as "Error: ", the error, "; " and the errorMessage, with an absent part
    // left blank, hence "Error: EBUSY; " with its trailing blank. An empty message here means that
    // the text is not compared, as in the row whose answer is no JSON.
    std::string message;
  } cases[] = {
      {"a response object", R"({"response":{"state":"enabled","node":3}})", json{{"state", "enabled"}, {"node", 3}}},
      {"a response that is no object", R"({"response":[1,2]})", json::array({1, 2})},
      {"no response", R"({})", json::object()},
      {"a null response", R"({"response":null,"error":null})", json::object()},
      {"error and errorMessage", R"({"error":"EBUSY","errorMessage":"node 3 is draining"})", std::nullopt, -713,
       "Error: EBUSY; node 3 is draining"},
      {"error alone", R"({"error":"EBUSY"})", std::nullopt, -713, "Error: EBUSY; "},
      {"errorMessage alone fails too", R"({"errorMessage":"no such node","response":{}})", std::nullopt, -713,
       "Error: ; no such node"},
      {"an empty error", R"({"error":""})", std::nullopt, -713, "Error: ; "},
      {"no JSON", "not json", std::nullopt, -32603, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_cluster(cluster_answering(kServices, c.answer));
    // One node command and one service command take the same answer, so both kinds have to turn it
    // into the same value or the same failure.
    for (const char* method : {"cluster-node-enable", "cluster-service-stop"}) {
      SCOPED_TRACE(method);
      const json params =
          std::string(method) == "cluster-node-enable" ? json{{"node_ID", "3"}} : json{{"service_name", "svc_plain"}};
      const auto called = call(method, params);
      if (c.data) {
        EXPECT_EQ(data(called.routed), *c.data);
        continue;
      }
      const auto got = refusal(called.routed);
      EXPECT_EQ(got.code, c.code);
      if (!c.message.empty()) EXPECT_EQ(got.message, c.message);
      EXPECT_EQ(got.data, std::nullopt);
    }
  }
}

TEST_F(ClusterCommands, ASilentManager) {
  answer_cluster([](const zmq_test::Received&) { return zmq_test::Answer::silent(); });
  // The shorter timeout keeps the wait for the silent manager brief. It sits in the configuration
  // that services() hands out, so it is set back straight after the call, before any check.
  services().config.zmq_receive_timeout = 300;
  const auto got = refusal(call("cluster-service-enable", json{{"service_name", "svc_a"}}).routed);
  services().config.zmq_receive_timeout = 10000;
  EXPECT_EQ(got.code, -32603);
  // Only the start of the message is fixed here; the rest is printed if the check fails.
  EXPECT_TRUE(got.message.starts_with("ZMQ request failed")) << got.message;
}

// Three layers refuse in turn: the shape of params (-32602, a missing field or wrong type), the
// pattern of each field (-32602, the regex text), and the conversion of node_ID to a number. The
// last has a code per command family, -20122 for the node commands and -20522 for service start.
// "abc" and "x_1" pass the pattern and fail only there, as does 2147483648, one more than a signed
// 32-bit integer holds.
TEST_F(ClusterCommands, Refusals) {
  const auto regex = [](const char* field, const char* value) {
    // Doubled braces are literal ones for fmt, so node_id with -1 gives node_id: Validation error:
    // regex [{"value": String("-1")}]. The message says node_id although the param is spelled
    // node_ID. The value appears escaped, which is why the row with a quote passes a backslash
    // before it. Two bad fields give two such lines, service_name first.
    return fmt::format(R"({}: Validation error: regex [{{"value": String("{}")}}])", field, value);
  };
  const struct {
    const char* name;
    const char* method;
    std::optional<json> params;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {"node id past 32 bits", "cluster-node-enable", json{{"node_ID", "2147483648"}}, -20122,
       "Bad node_ID param value"},
      {"node id of letters", "cluster-node-disable", json{{"node_ID", "abc"}}, -20122, "Bad node_ID param value"},
      {"service start: node id of letters", "cluster-service-start", json{{"service_name", "s"}, {"node_ID", "x_1"}},
       -20522, "Bad node_ID param value"},
      {"service start: node id past 32 bits", "cluster-service-start", json::array({"s", "99999999999"}), -20522,
       "Bad node_ID param value"},
      {"a negative node id", "cluster-node-enable", json{{"node_ID", "-1"}}, -32602, regex("node_id", "-1")},
      {"an empty node id", "cluster-node-enable", json{{"node_ID", ""}}, -32602, regex("node_id", "")},
      {"a node id with a blank", "cluster-node-enable", json{{"node_ID", "1 2"}}, -32602, regex("node_id", "1 2")},
      {"a node id that is a number", "cluster-node-enable", json{{"node_ID", 3}}, -32602,
       "invalid type: integer `3`, expected a string"},
      {"params absent", "cluster-node-enable", std::nullopt, -32602, "missing field `node_ID`"},
      {"params empty", "cluster-service-stop", json::object(), -32602, "missing field `service_name`"},
      {"params a string", "cluster-service-stop", json("svc"), -32602,
       R"(invalid type: string "svc", expected struct Params)"},
      {"no element", "cluster-service-disable", json::array(), -32602,
       "invalid length 0, expected struct Params with 1 element"},
      {"one element of two", "cluster-service-start", json::array({"s"}), -32602,
       "invalid length 1, expected struct Params with 2 elements"},
      {"an element too many", "cluster-node-enable", json::array({"1", "2"}), -32602,
       "invalid length 2, expected fewer elements in array"},
      {"a service name with a hyphen", "cluster-service-enable", json{{"service_name", "zpool-x"}}, -32602,
       regex("service_name", "zpool-x")},
      {"a service name with a quote", "cluster-service-stop", json{{"service_name", "a\"b"}}, -32602,
       regex("service_name", "a\\\"b")},
      {"both fields", "cluster-service-start", json{{"service_name", "a;b"}, {"node_ID", "-"}}, -32602,
       regex("service_name", "a;b") + "\n" + regex("node_id", "-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = call(c.method, c.params);
    // The whole refusal is compared, so a refusal that carries data would fail here too.
    EXPECT_EQ(refusal(called.routed), (Refusal{c.code, c.message, std::nullopt}));
    // A refusal has to come before the manager is contacted, otherwise a rejected request could
    // still change a node or service.
    EXPECT_TRUE(cluster_commands(called.rpc_id).empty()) << "nothing sent";
  }
}

}  // namespace
}  // namespace cluster_test
