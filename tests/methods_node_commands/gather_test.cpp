// How the node-side replies of several nodes become one answer: a failed answer's error object,
// and the client's reply once every node answered.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/node/handlers/config.hpp"
#include "callbacks/node/handlers/gather.hpp"

namespace {

using nlohmann::json;
namespace handlers = ndd::callbacks::node::handlers;

TEST(NodesideGathering, AFailedAnswersErrorObject) {
  struct Case {
    const char* name;
    json body;
    json error;
  };
  const std::vector<Case> cases = {
      {"its error as it came", json{{"error", {{"code", -5}, {"message", "m"}, {"data", 1}}}},
       json{{"code", -5}, {"message", "m"}, {"data", 1}}},
      {"an error beside a result", json{{"result", {{"code", 0}}}, {"error", "text"}}, json("text")},
      {"a result code and message", json{{"result", {{"code", "0"}, {"message", "no"}}}}, json{{"code", 0}, {"message", "no"}}},
      {"a code that does not read", json{{"result", {{"code", 1.0}}}}, json{{"code", -1}, {"message", "nodeside operation failed"}}},
      {"neither", json::object(), json{{"code", -1}, {"message", "nodeside operation failed"}}},
      {"not an object", json::array(), json{{"code", -1}, {"message", "nodeside operation failed"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::answer_error(c.body), c.error) << c.name;
}

TEST(NodesideGathering, TheClientsReplyNamesEveryFailure) {
  const json success{{"code", 1}, {"data", {{"a", 1}}}};
  auto ok = handlers::gathered_answer("r", json::object(), 2, success, json::object());
  EXPECT_EQ(ok.reply, (json{{"id", "r"}, {"jsonrpc", "2.0"}, {"result", success}}));
  EXPECT_EQ(ok.process_result, 1);

  auto one = handlers::gathered_answer("r", json{{"h", {{"code", "7"}, {"message", "x"}}}}, 1, success, json::object());
  EXPECT_EQ(one.reply, (json{{"id", "r"}, {"jsonrpc", "2.0"}, {"error", {{"code", "7"}, {"message", "x"}}}}));
  EXPECT_EQ(one.process_result, 7);
  auto text = handlers::gathered_answer("r", json{{"h", "broken"}}, 1, success, json::object());
  EXPECT_EQ(text.reply.at("error"), json("broken"));
  EXPECT_EQ(text.process_result, 0);

  // Of two asked, one failed: still named, beside what succeeded.
  auto some = handlers::gathered_answer("r", json{{"b", json::object()}}, 2, success, json{{"a", 1}});
  EXPECT_EQ(some.reply.at("error"),
            (json{{"code", 0},
                  {"message", "1 of 2 nodes failed; b: nodeside operation failed"},
                  {"data", {{"failed", {{"b", json::object()}}}, {"succeeded", {{"a", 1}}}}}}));
  EXPECT_EQ(some.process_result, 0);
}

TEST(NodesideGathering, TheClientsCopyOfConfigurationData) {
  const json data{{"file", "loader.conf"},
                  {"oid", {{"a", "5"}, {"b", "-3"}, {"c", "+"}, {"d", "1.5"}, {"e", "99999999999999999999"}, {"f", true}}},
                  {"other", "7"}};
  EXPECT_EQ(handlers::config_data_for_client(data),
            (json{{"oid", {{"a", 5}, {"b", -3}, {"c", "+"}, {"d", "1.5"}, {"e", "99999999999999999999"}, {"f", true}}},
                  {"other", "7"}}));
  EXPECT_EQ(handlers::config_data_for_client(json("x")), json("x"));
}

}  // namespace
