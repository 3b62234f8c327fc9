// edge-deploy-rules and edge-get-pfloggs end to end: the command an edge router gets on its own
// queue of Edge_vhost, the job that waits for its answer, which only that edge may give and which
// answers the client once, the refusals of an edge that cannot take a command now, and a router
// that never answers.
#include <gtest/gtest.h>

#include "amqp/reply_queues.hpp"
#include "background/async_timeout.hpp"
#include "db/entities/api_request/journal.hpp"
#include "nivaro_observability/testing.hpp"
#include "rules_stand.hpp"
#include "support/run.hpp"

namespace edge_rules_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Fixture for the commands sent to a router. Each test makes its rows with make_edge and add_port
// and sends a request with call. Where a router is needed, router_of is taken before the call,
// since a command finds no queue without it, and router_commands then reads what arrived. The
// reply goes back in through answer, and client_replies, job and journal show its effect. The
// rpc_id that call returns ties all of these together.
class EdgeRouter : public EdgeRulesStand {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so what the base sets up is
  // shared by the tests below. A test must therefore make its own edges and not count on a fresh
  // database.
  static void SetUpTestSuite() { EdgeRulesStand::SetUpTestSuite(); }

  // The router's own reply differs from what the client is to get: it carries code 0 and a
  // hostname, while the client is later expected to see code 1 and the message alone. A reply
  // passed on as it came would fail that check.
  static json deployed(const std::string& edge_id) {
    return {{"jsonrpc", "2.0"},
            {"result", {{"code", 0}, {"data", {{"hostname", edge_id + ".local"}, {"message", "Deploy rules done"}}}}}};
  }
  // Gives the database's text, "t" or "f", not a bool. It tells a fresh stamp from the older one
  // make_edge leaves by comparing with the start of 2024. In SQL a NULL deploy_ts compares to
  // NULL, so this suits only edges that already have a stamp.
  static std::string deploy_ts_is_set(const std::string& edge_id) {
    return scalar(fmt::format("SELECT deploy_ts > '2024-01-01 00:00:00+00' FROM network.an_edge WHERE id = '{}'", edge_id));
  }
  // The reply as the edge reply consumer hands it over, from the broker user `user`.
  static void answer(const std::string& rpc_id, const json& reply, const std::string& user) {
    // True is expected even for an answer that is then ignored, such as one from another edge or
    // one that comes too late. So this proves nothing about the effect, and the caller has to
    // check the job, the client and deploy_ts itself. A failed assertion leaves only this helper,
    // not the test.
    ASSERT_TRUE(deliver(rpc_id, reply, {.area = &ndd::callbacks::edge::kArea, .user_id = user}));
  }
  // Checks the envelope, not the body, which each test compares by itself. The edge id is the
  // routing key, and the rpc_id has to be both the correlation id and a header. The caller must
  // first make sure that the message exists.
  static void expect_command_message(const nivaro_test::AgentMessage& sent, const std::string& rpc_id,
                                     const std::string& edge_id) {
    EXPECT_EQ(sent.exchange, "ctrl");
    EXPECT_EQ(sent.routing_key, edge_id);
    EXPECT_EQ(sent.properties.correlation_id, rpc_id);
    // The queue name is worked out from the same configuration the services run with, so the check
    // holds whatever that configuration says.
    EXPECT_EQ(sent.properties.reply_to, ndd::amqp::reply_queue(services().config, ndd::amqp::ReplyPool::Edge));
    EXPECT_EQ(sent.properties.content_type, "application/json");
    // In AMQP delivery mode 2 marks a message as persistent.
    EXPECT_EQ(sent.properties.delivery_mode, 2);
    EXPECT_EQ(sent.header("rpc_id"), rpc_id);
  }
  // Holds only between the command and its answer, since the answer takes the job away. It also
  // needs the request to have been made with uid 7, as that number is compared below.
  static void expect_job(const std::string& rpc_id, const char* method, const std::string& edge_id) {
    const auto waiting = job(rpc_id);
    // Stops here when there is no job, because the lines below read through the optional.
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->method, method);
    EXPECT_EQ(waiting->reply_to, client().queue());
    // One answer is awaited and none has been counted yet, so the first one accepted completes the
    // job.
    EXPECT_EQ(waiting->required, 1);
    EXPECT_EQ(waiting->processed, 0);
    EXPECT_EQ(waiting->edge_id, edge_id);
    EXPECT_EQ(waiting->uid, 7);
    EXPECT_FALSE(waiting->parent);
    EXPECT_FALSE(waiting->service_id);
    EXPECT_FALSE(waiting->internal);
    EXPECT_FALSE(waiting->vm_id);
  }
};

TEST_F(EdgeRouter, TheWholeRuleSetGoesToTheEdgeWhoseOwnAnswerStampsItAndAnswersTheClientOnce) {
  const Made edge = make_edge();
  // The second edge serves twice: its port is the target of a rule that must not be sent, and its
  // id is the sender of an answer that must not count.
  const Made other = make_edge();
  const std::int32_t first = add_port(edge.vm, 5);
  // The port in slot 5 is expected as vtnet0 and the one in slot 6 as vtnet1, so the two rules
  // that name them show that the interface follows the port and not the order of the rules.
  const std::int32_t second = add_port(edge.vm, 6, kOtherNetwork);
  const std::int32_t foreign = add_port(other.vm, 5);
  // The rows go straight into the tables, because edge-add-fw-rule refuses a port of another edge
  // and rule 152 could not be made through it. In the text {0} is the edge, {1} its first port,
  // {2} its second and {3} the foreign one, so rule 150 sits on the second port and rule 151 on
  // the first.
  exec(fmt::format(R"(
    INSERT INTO network.edge_filter_rules (edge_id, rule_number, rule_action, rule_direction, rule_ifname, rule_proto,
                                           rule_from_host, rule_from_port, rule_dst_host, rule_dst_port, rule_log)
        VALUES ('{0}', 150, 1, 1, {2}, 2, '10.0.0.0/8', 1024, '10.38.70.5/32', 443, true),
               ('{0}', 151, 2, 2, {1}, 1, '0.0.0.0/0', 0, '10.38.71.0/24', 0, NULL),
               ('{0}', 152, 2, 2, {3}, 1, '0.0.0.0/0', 0, '0.0.0.0/0', 0, NULL);
    INSERT INTO network.edge_nat_rules (edge_id, rule_number, rule_action, rule_ifname, rule_proto, rule_from_host,
                                        rule_dst_host, rule_dst_port, rule_nat_host, rule_nat_port)
        VALUES ('{0}', 120, 1, {1}, 3, '0.0.0.0/0', '10.38.70.1/32', 8080, '10.38.70.9', 80),
               ('{0}', 121, 2, {1}, 2, '10.38.70.0/24', '0.0.0.0/0', 8080, '10.9.9.9', 80);
  )",
                   edge.edge_id, first, second, foreign));
  auto router = router_of(edge.edge_id);
  ASSERT_TRUE(router);
  // Opened after the set-up and just before the call, so that the counts of one below concern this
  // request alone.
  ScopedCapture capture(Level::Debug);
  const auto called = call("edge-deploy-rules", json{{"edge_id", edge.edge_id}}, {.uid = 7});
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  // Relayed means that the call itself holds no answer for the client. It comes later, through the
  // reply of the edge.
  EXPECT_TRUE(called.result->relayed());
  const std::string& rpc_id = called.rpc_id;
  EXPECT_EQ(capture.with_message(fmt::format("edge-deploy-rules: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
  EXPECT_EQ(capture.with_message(fmt::format("EDGE_CTRL request rpc_id={} edge_id={}", rpc_id, edge.edge_id)).size(),
            1u);
  EXPECT_EQ(capture.with_message(fmt::format("edge-deploy-rules: rpc_id={} edge_id={} → relayed", rpc_id, edge.edge_id))
                .size(),
            1u);

  const auto sent = router_commands(*router, rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  expect_command_message(sent[0], rpc_id, edge.edge_id);
  // The common shape of the fixed rules, made by a lambda called on the spot. Rule 10 is this
  // value unchanged, and the other four are copies with some keys replaced.
  const json rule = [](const char* action, const char* direction, const char* iface, const char* from, const char* to,
                       int port) {
    return json{{"action", action}, {"direction", direction}, {"from", from},
                {"iface", iface},   {"rule_dst_port", port},  {"to", to}};
  }("block", "in", "vtnet4", "any", "any", 0);
  json fixed = {{"10", rule}, {"11", rule}, {"15", rule}, {"16", rule}, {"17", rule}};
  fixed["11"]["direction"] = "out";
  // update overwrites the keys it names and adds the missing ones. Rule 15 thus gains a proto,
  // turns from block to pass and gets port 222, but keeps the direction "in" and the interface of
  // the common shape.
  fixed["15"].update({{"action", "pass"}, {"proto", "tcp"}, {"from", "0.9.0.250"}, {"rule_dst_port", 222}});
  fixed["16"].update({{"action", "pass"}, {"direction", "out"}, {"proto", "tcp"}, {"to", "0.9.0.250"}, {"rule_dst_port", 5672}});
  fixed["17"].update({{"action", "pass"}, {"direction", "out"}, {"proto", "tcp"}, {"to", "0.9.0.250"}, {"rule_dst_port", 443}});
  // The stored rules join the fixed ones in a single object keyed by number. Since
  // edge-add-fw-rule takes no number below 100, a client's rule cannot replace one of the fixed
  // keys 10 to 17.
  json fw = fixed;
  // The rule on another edge's port stays behind; "ip" is sent as no protocol, NULL as no log.
  fw["150"] = {{"action", "pass"}, {"direction", "in"}, {"from", "10.0.0.0/8"}, {"iface", "vtnet1"}, {"log", true},
               {"proto", "tcp"}, {"rule_dst_port", 443}, {"to", "10.38.70.5/32"}};
  fw["151"] = {{"action", "block"}, {"direction", "out"}, {"from", "0.0.0.0/0"}, {"iface", "vtnet0"}, {"log", false},
               {"rule_dst_port", 0}, {"to", "10.38.71.0/24"}};
  // Rule 121 has ports 8080 and 80 in its row, yet neither is expected here: only the RDR rule
  // carries dst_port and nat_port. The stored action 1 comes out as RDR and 2 as NAT.
  const json nat = {{"120",
                     {{"action", "RDR"}, {"dst_port", 8080}, {"from", "0.0.0.0/0"}, {"iface", "vtnet0"},
                      {"nat_at", "10.38.70.9"}, {"nat_port", 80}, {"proto", "udp"}, {"to", "10.38.70.1/32"}}},
                    {"121",
                     {{"action", "NAT"}, {"from", "10.38.70.0/24"}, {"iface", "vtnet0"}, {"nat_at", "10.9.9.9"},
                      {"proto", "tcp"}, {"to", "0.0.0.0/0"}}}};
  // 1700000000.26 s: 17000000002.6 tenths, rounded by the database.
  EXPECT_EQ(sent[0].json, (json{{"id", rpc_id},
                                {"jsonrpc", "2.0"},
                                {"method", "edge-deploy-rules"},
                                {"params", {{"data", {{"fw", fw}, {"incarnation", 17000000003LL}, {"nat", nat}}}}}}));
  expect_job(rpc_id, "edge-deploy-rules", edge.edge_id);
  // Sending the command must not answer the client, or the router's reply would be a second
  // answer.
  EXPECT_TRUE(no_client_reply(rpc_id));

  // Another edge's answer is not this command's: it changes nothing.
  answer(rpc_id, deployed(edge.edge_id), other.edge_id);
  // The job has to survive the foreign answer, otherwise the right edge's reply below would find
  // nothing to complete.
  EXPECT_TRUE(job(rpc_id));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(deploy_ts_is_set(edge.edge_id), "f");

  // The same body as before, with only the broker user changed, so the sender alone decides
  // whether the answer counts.
  answer(rpc_id, deployed(edge.edge_id), edge.edge_id);
  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The edge's code 0 has become 1 and the hostname is gone, so this result is built anew and not
  // copied from the reply.
  EXPECT_EQ(answers[0]["result"], (json{{"code", 1}, {"data", {{"message", "Deploy rules done"}}}}));
  // The journal keeps the code the client got, 1, and not the router's 0.
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(deploy_ts_is_set(edge.edge_id), "t");
  EXPECT_FALSE(job(rpc_id));
  EXPECT_EQ(deploy_ts_is_set(other.edge_id), "f");
}

// Without stored rules the command is still sent, since the fixed rules have to reach the router
// in any case.
TEST_F(EdgeRouter, AnEdgeWithoutRulesGetsTheFixedOnesAlone) {
  const Made edge = make_edge();
  add_port(edge.vm, 5);
  auto router = router_of(edge.edge_id);
  ASSERT_TRUE(router);
  // The array form holds the id alone.
  const auto called = call("edge-deploy-rules", json::array({edge.edge_id}));
  ASSERT_TRUE(called.result) << called.result.error().to_string();
  const auto sent = router_commands(*router, called.rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  const json& data = sent[0].json["params"]["data"];
  // With no NAT rules the key is still there and holds an empty object, neither null nor left out.
  EXPECT_EQ(data["nat"], json::object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : data["fw"].items()) keys.push_back(key);
  // Comparing the whole list of keys also catches an extra rule, which looking up the five numbers
  // one by one would miss.
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "11", "15", "16", "17"}));
}

// Unlike a deployment, a log request passes the router's result to the client as it is. The cases
// share one edge and one router queue, and the rpc_id keeps their messages apart.
TEST_F(EdgeRouter, PacketFilterLogsAreAskedOfTheEdgeWhoseAnswerIsTheClients) {
  const Made edge = make_edge();
  add_port(edge.vm, 5);
  auto router = router_of(edge.edge_id);
  ASSERT_TRUE(router);
  // Each case pairs the request's params with the params the router must see and with the piece of
  // the log line that shows them. The edge id is absent from the sent params, as the routing key
  // already names the edge.
  const struct Case {
    json params;
    json sent;
    const char* line;
  } cases[] = {
      {json{{"edge_id", edge.edge_id}, {"limit", 9999}, {"ts_start", 1672531200}, {"ts_finish", 1672531200}},
       {{"limit", 9999}, {"ts_finish", 1672531200}, {"ts_start", 1672531200}},
       "limit=9999 ts_start=1672531200 ts_finish=1672531200"},
      // Not given is 0; a period that ends at 0 takes any start.
      {json::array({edge.edge_id}), {{"limit", 0}, {"ts_finish", 0}, {"ts_start", 0}}, "limit=0 ts_start=0 ts_finish=0"},
      {json{{"edge_id", edge.edge_id}, {"ts_start", 1700000000}, {"limit", nullptr}},
       {{"limit", 0}, {"ts_finish", 0}, {"ts_start", 1700000000}}, "limit=0 ts_start=1700000000 ts_finish=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // A new capture for each case, because the line that names only the uid and the edge is the
    // same in all three and would otherwise be counted again.
    ScopedCapture capture(Level::Debug);
    const auto called = call("edge-get-pfloggs", c.params, {.uid = 7});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    EXPECT_TRUE(called.result->relayed());
    const std::string& rpc_id = called.rpc_id;
    EXPECT_EQ(capture.with_message(fmt::format("edge-get-pfloggs: uid=7, edge_id={}", edge.edge_id)).size(), 1u);
    EXPECT_EQ(capture.with_message(fmt::format("edge-get-pfloggs: rpc_id={} edge_id={} {} → relayed", rpc_id,
                                               edge.edge_id, c.line))
                  .size(),
              1u);
    const auto sent = router_commands(*router, rpc_id);
    ASSERT_EQ(sent.size(), 1u);
    expect_command_message(sent[0], rpc_id, edge.edge_id);
    EXPECT_EQ(sent[0].json,
              (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "edge-get-pfloggs"}, {"params", c.sent}}));
    expect_job(rpc_id, "edge-get-pfloggs", edge.edge_id);

    const json logs = {{"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", {{"log", json::array({"pass in"})}}}}}};
    // The reply comes from the broker user "edge_ctrl" and not from the edge's own id, and it is
    // accepted too.
    answer(rpc_id, logs, "edge_ctrl");
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    // The result must equal the router's in full, code included, with no rewriting as for
    // edge-deploy-rules.
    EXPECT_EQ(answers[0]["result"], logs["result"]);
    EXPECT_FALSE(job(rpc_id));
  }
}

// Every refusal sends nothing and leaves no job.
TEST_F(EdgeRouter, RefusalsSendNothing) {
  // The running edge passes the checks on its state, so the cases that use it fail only by the
  // caller or the feature switch. Each edge after it differs in one respect, which ties every
  // expected error to one cause.
  const Made running = make_edge();
  add_port(running.vm, 5);
  const Made stopped = make_edge({.status = 1});
  add_port(stopped.vm, 5);
  const Made starting = make_edge({.progress = 90});
  add_port(starting.vm, 5);
  // A missing progress counts as a start still going on and gets the same answer as 90.
  const Made no_progress = make_edge({.progress = std::nullopt});
  add_port(no_progress.vm, 5);
  // The timestamps are given as SQL text, hence the inner quotes here and the bare NULL below.
  // This oper_ts makes the edge newer than its deployment, so its rules can no longer be taken as
  // loaded.
  const Made restarted = make_edge({.oper_ts = "'2024-01-01 00:01:40+00'"});
  add_port(restarted.vm, 5);
  const Made never_deployed = make_edge({.deploy_ts = "NULL"});
  add_port(never_deployed.vm, 5);
  // The only port is in slot 9, the management slot, which does not count as a port of the edge.
  // The edge is then answered like one whose object cannot be read.
  const Made management_only = make_edge();
  add_port(management_only.vm, 9);
  const Made no_status = make_edge({.status_row = false});
  add_port(no_status.vm, 5);
  const std::string unknown = "e3870000-0000-4000-8000-999999999999";
  // Digits in upper case are refused by the id's pattern, before an edge is looked for, so the
  // answer is -32602 and not "doesn't exist".
  const std::string upper = "E3870000-0000-4000-8000-999999999999";
  // Both methods run with the same params and the same caller. Apart from the shared decoding,
  // feature and access errors, their codes differ only in the series, such as -14005 against
  // -25005.
  const struct Case {
    const char* name;
    json params;
    std::string deploy;   // edge-deploy-rules' answer
    std::string pfloggs;  // edge-get-pfloggs' answer with the same params
    Caller who = {};
  } cases[] = {
      {"no params", json(nullptr), "-32602 missing field `edge_id`", "-32602 missing field `edge_id`"},
      {"an empty array", json::array(), "-32602 invalid length 0, expected struct Params with 1 element",
       "-32602 invalid length 0, expected struct Params with 4 elements"},
      {"upper-case digits", json{{"edge_id", upper}},
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"" + upper + "\")}]",
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"" + upper + "\")}]"},
      {"the feature off", json{{"edge_id", running.edge_id}}, "-25030 The edge feature has not been enabled",
       "-25030 The edge feature has not been enabled", {.edge_on = false}},
      {"no such edge", json{{"edge_id", unknown}}, fmt::format("-14010 Edge id {} doesn't exist", unknown),
       fmt::format("-25010 Edge id {} doesn't exist", unknown)},
      {"another vDC's caller", json{{"edge_id", running.edge_id}}, "-403 Access denied", "-403 Access denied",
       {.grants = scoped(1, kOtherVdc), .uid = 38702}},
      {"stopped", json{{"edge_id", stopped.edge_id}}, "-14005 The edge isn't running", "-25005 The edge isn't running"},
      {"starting", json{{"edge_id", starting.edge_id}}, "-14006 The edge start in progress",
       "-25006 The edge start in progress"},
      {"no progress", json{{"edge_id", no_progress.edge_id}}, "-14006 The edge start in progress",
       "-25006 The edge start in progress"},
      {"restarted after its deployment", json{{"edge_id", restarted.edge_id}},
       "-14007 The edge bootstrap has not been completed yet", "-25007 The edge bootstrap has not been completed yet"},
      {"never deployed", json{{"edge_id", never_deployed.edge_id}},
       "-14007 The edge bootstrap has not been completed yet", "-25007 The edge bootstrap has not been completed yet"},
      {"only a management port", json{{"edge_id", management_only.edge_id}}, "-14004 Can't get the edge object",
       "-25004 Can't get the edge object"},
      {"no VM status", json{{"edge_id", no_status.edge_id}}, "-14004 Can't get the edge object",
       "-25004 Can't get the edge object"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"edge-deploy-rules", "edge-get-pfloggs"}) {
      SCOPED_TRACE(fmt::format("{}: {}", method, c.name));
      const auto called = call(method, c.params, c.who);
      // No router is bound in this test, so a command that got past the checks would come back as
      // a failure to publish, with another text. The method is turned into a std::string because
      // comparing two char pointers would compare addresses.
      EXPECT_EQ(error_text(called), std::string(method) == "edge-deploy-rules" ? c.deploy : c.pfloggs);
      EXPECT_FALSE(job(called.rpc_id));
    }
  }
}

// Refusals only edge-get-pfloggs has, most of them just past a limit: 10000 against the highest
// limit 9999, and a start of 1672531199, one second before the 1672531200 accepted above. A start
// of 1 is too low although 0 passes, since 0 stands for not given. Two bad fields are reported
// together, one on each line.
TEST_F(EdgeRouter, PacketFilterLogRefusals) {
  const Made edge = make_edge();
  add_port(edge.vm, 5);
  const std::string& id = edge.edge_id;
  const struct Case {
    const char* name;
    json params;
    std::string error;
    Caller who = {};
  } cases[] = {
      {"five positions", json::array({id, 1, 2, 3, 4}), "-32602 invalid length 5, expected fewer elements in array"},
      {"limit 10000", json{{"edge_id", id}, {"limit", 10000}},
       "-32602 limit: Validation error: range [{\"max\": Number(9999.0), \"min\": Number(0.0), \"value\": Number(10000)}]"},
      {"limit -1", json{{"edge_id", id}, {"limit", -1}},
       "-32602 limit: Validation error: range [{\"max\": Number(9999.0), \"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"a negative start and finish", json{{"edge_id", id}, {"ts_start", -1}, {"ts_finish", -2}},
       "-32602 ts_start: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]\n"
       "ts_finish: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-2)}]"},
      {"log_pcap off", json{{"edge_id", id}}, "-25025 The edge_log_pcap feature has not been enabled", {.log_pcap = 0}},
      {"a start of 1", json{{"edge_id", id}, {"ts_start", 1}}, "-25023 ts_start param value is too low"},
      {"a start in 2022", json{{"edge_id", id}, {"ts_start", 1672531199}}, "-25023 ts_start param value is too low"},
      {"a finish before the start", json{{"edge_id", id}, {"ts_start", 1700000000}, {"ts_finish", 1699999999}},
       "-25024 ts_finish param value is less then ts_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto called = call("edge-get-pfloggs", c.params, c.who);
    EXPECT_EQ(error_text(called), c.error);
    EXPECT_FALSE(job(called.rpc_id));
  }
}

// A command no queue takes (no router bound to the edge), or no channel for it: the client hears
// the publisher's words and no job stays.
TEST_F(EdgeRouter, ACommandThatCannotGoOutLeavesNoJob) {
  // router_of is left out on purpose: with no queue bound for this edge the broker has nowhere to
  // put the command.
  const Made edge = make_edge();
  add_port(edge.vm, 5);
  for (const char* method : {"edge-deploy-rules", "edge-get-pfloggs"}) {
    SCOPED_TRACE(method);
    // This is also the code of "Can't get the edge object", so the code alone does not tell the
    // cases apart and the text has to be checked too.
    const int code = std::string(method) == "edge-deploy-rules" ? -14004 : -25004;
    const auto unrouted = call(method, json{{"edge_id", edge.edge_id}});
    ASSERT_FALSE(unrouted.result);
    EXPECT_EQ(code_of(unrouted.result.error()), code);
    // Only the beginning is compared, as the rest is the publisher's own wording.
    EXPECT_TRUE(message_of(unrouted.result.error()).starts_with("AMQP error: Failed to publish to Edge: "))
        << message_of(unrouted.result.error());
    EXPECT_FALSE(job(unrouted.rpc_id));

    // The error is already the result of the call, so nothing more may arrive on the client's
    // queue.
    EXPECT_TRUE(no_client_reply(unrouted.rpc_id));

    // A pool name that does not exist makes the step before publishing fail, which shows in the
    // other text, "Failed to get Edge channel".
    const auto no_channel = call(method, json{{"edge_id", edge.edge_id}}, {.edge_pool = "edgerl_no_such_pool"});
    ASSERT_FALSE(no_channel.result);
    EXPECT_EQ(code_of(no_channel.result.error()), code);
    EXPECT_TRUE(message_of(no_channel.result.error()).starts_with("AMQP error: Failed to get Edge channel: "))
        << message_of(no_channel.result.error());
    EXPECT_FALSE(job(no_channel.rpc_id));
  }
}

// A router that never answers: the request's time-out finishes it and takes the job, and an answer
// coming after that changes nothing and answers nobody.
TEST_F(EdgeRouter, ARouterThatNeverAnswersLeavesNothingAndALateAnswerChangesNothing) {
  // The finalizer gets its database through a function that returns a Result, so the real services
  // are wrapped in one here.
  ndd::background::FinalizeDeps deps{
      .postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return services().postgres; },
      .stores = stores(),
  };
  for (const char* method : {"edge-deploy-rules", "edge-get-pfloggs"}) {
    SCOPED_TRACE(method);
    // A new edge for each method, so that each starts with its own queue and an old deploy_ts.
    const Made edge = make_edge();
    add_port(edge.vm, 5);
    auto router = router_of(edge.edge_id);
    ASSERT_TRUE(router);
    const auto called = call(method, json{{"edge_id", edge.edge_id}});
    ASSERT_TRUE(called.result) << called.result.error().to_string();
    // The command must have reached the router before the time-out is played, or the test would
    // cover a request that was never sent.
    ASSERT_EQ(router_commands(*router, called.rpc_id).size(), 1u);
    ASSERT_TRUE(job(called.rpc_id));
    // The row is put together by hand, so that the finalizer can be called at once instead of
    // waiting for the request to grow stale.
    ndd::db::entities::api_request::UnrepliedRequest row{
        .id = *ndd::core::Uuid::parse(called.rpc_id), .method = method, .params = std::nullopt, .sync_req = false,
        .ts = {}};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, services().postgres, row,
                                                              ndd::background::FinalizeReason::AgentTimeout));
    // The time-out leaves its own code in the journal, and the same value is read again below to
    // show that the late answer did not overwrite it.
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
    EXPECT_FALSE(job(called.rpc_id));

    // This answer comes from the right edge with a good body, so the only thing that can stop it
    // is that the job is gone.
    answer(called.rpc_id, deployed(edge.edge_id), edge.edge_id);
    EXPECT_TRUE(no_client_reply(called.rpc_id));
    EXPECT_EQ(journal(called.rpc_id, "process_result"), "-9706");
    EXPECT_EQ(deploy_ts_is_set(edge.edge_id), "f");
  }
}

}  // namespace
}  // namespace edge_rules_test
