// The router's frame against a migrated database: routing log, the permission gate and who skips
// it, the name lookup, decoding only after the gate, and the success reply.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/vm.hpp"
#include "params/record.hpp"
#include "nivaro_observability/testing.hpp"
#include "router_fixture.hpp"

namespace router_test {
namespace {

using ndd::frame::MethodResult;
using ndd::frame::RouteContext;
using ndd::jsonrpc::JsonRpcRequest;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;

// Both ids are repeated as literals in the rows that SetUpTestSuite inserts and in the expected
// log texts, so they have to change together. User 501 gets no user_role row; user 502 is linked
// to role 950 and through it to privilege 1101.
constexpr std::int32_t kNoRights = 501;     // a user without any role
constexpr std::int32_t kStatusReader = 502; // a role that opens vm-statuses and vm-get only

// The one field is optional, so a request without params still decodes. The record's name string
// appears in the decoder's error text, "expected struct NullParams", which the gate test compares
// word for word.
struct NullParams {
  std::optional<std::int32_t> n;
  static constexpr auto kFields = ndd::params::record<NullParams>("NullParams", ndd::params::field("n", &NullParams::n));
};
// Shared by the handler and the tests: SetUp zeroes it, and within one test it accumulates over
// the calls.
int handler_runs = 0;
boost::asio::awaitable<MethodResult> answer_null(RouteContext&, NullParams p) {
  ++handler_runs;
  // An absent n compares unequal to 7, so only an explicit 7 takes the error path. The counter has
  // already been raised by then, so a failing run counts as a run too.
  if (p.n == 7) co_return std::unexpected(ndd::error::VmError::GetVmNotFound(7));
  co_return json(nullptr);
}

// vm-statuses served by a handler of the test's own, so the frame is seen alone.
constexpr auto kTable = ndd::router::sorted_routes(std::array{
    ndd::router::route<&answer_null>("vm-statuses"),
});

class RouterFrame : public RouterDb {
 protected:
  // This static function hides the base's, so the base has to be called by hand to open the
  // database and the services before any rows are inserted.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    // Without a database sql() has nothing to run on. Returning here leaves the failure to SetUp,
    // which reports it for each test.
    if (!db_) return;
    sql(R"(
      INSERT INTO management.an_user (id, name, active) VALUES (501, 'nobody', true), (502, 'reader', true);
      INSERT INTO management.a_role (id, name) VALUES (950, 'status reader');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (950, 1101);
      INSERT INTO management.user_role (user_id, role_id) VALUES (502, 950);
    )");
  }
  // A failed assertion in the base returns from the base's SetUp only, so the counter is reset in
  // either case.
  void SetUp() override {
    RouterDb::SetUp();
    handler_runs = 0;
  }
};

// The capture holds the events of other targets too. The permission check logs one line under this
// target whether it grants or refuses, so the number of lines tells whether the check ran.
std::vector<std::string> authz_lines(const ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == "nivaro_dedezu_dispatcher::core::auth::authz") out.push_back(e.message);
  }
  return out;
}

// The two cases with params "x" belong together: user 501 gets -403 and user 502 gets -32602 for
// the same request, which shows that decoding comes after the gate. In the same way vm-get passes
// the gate for 502 and then fails with -32601, because kTable holds vm-statuses alone.
TEST_F(RouterFrame, GateRefusesBeforeLookupAndDecoding) {
  const struct {
    const char* name;
    std::int32_t uid;
    bool temp_token;
    const char* method;
    json params;
    int code;
    std::string message;
    bool checked;  // the permission query ran
  } cases[] = {
      {"ordinary caller, name without route", kNoRights, false, "no-such-method", json(), -403, "Access denied", true},
      {"no right, malformed params: the decoder never runs", kNoRights, false, "vm-statuses", "x", -403,
       "Access denied", true},
      {"right, malformed params", kStatusReader, false, "vm-statuses", "x", -32602,
       "invalid type: string \"x\", expected struct NullParams", true},
      {"catalogued and granted, no handler built", kStatusReader, false, "vm-get", json(), -32601,
       "Method 'vm-get' not found", true},
      {"temporary token, name without route", kNoRights, true, "no-such-method", json(), -32601,
       "Method 'no-such-method' not found", false},
      {"auth-logout skips the check for anyone", kNoRights, false, "auth-logout", json(), -32601,
       "Method 'auth-logout' not found", false},
      {"capitalised auth-logout is checked", kNoRights, false, "Auth-logout", json(), -403, "Access denied", true},
      {"auth_logout is checked", kNoRights, false, "auth_logout", json(), -403, "Access denied", true},
      {"auth-logout with a blank is checked", kNoRights, false, "auth-logout ", json(), -403, "Access denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps the authz lines of earlier cases out of the count.
    ScopedCapture capture(Level::Trace);
    // A null in the table stands for a request with no params at all, not for one that carries a
    // JSON null.
    auto request = JsonRpcRequest::create(c.method, c.params.is_null() ? std::nullopt : std::optional<json>(c.params));
    auto out = route(request, caller(c.uid, c.temp_token), kTable);
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(handler_runs, 0);
    EXPECT_EQ(authz_lines(capture).size(), c.checked ? 1u : 0u);
  }
}

TEST_F(RouterFrame, SuccessReplyWrapsHandlerValueAndEchoesId) {
  for (const bool temp_token : {false, true}) {
    SCOPED_TRACE(temp_token ? "temporary token" : "granted caller");
    ScopedCapture capture(Level::Trace);
    auto request = JsonRpcRequest::create("vm-statuses");
    // The token call uses the user without rights on purpose: it can succeed only because a
    // temporary token skips the check, and so no authz line is expected for it.
    auto out = route(request, caller(temp_token ? kNoRights : kStatusReader, temp_token), kTable);
    ASSERT_TRUE(out) << out.error().debug_string();
    EXPECT_EQ(out->id, request.id);
    EXPECT_FALSE(out->error_object);
    // Compared as text, so the order of the keys counts, and a null from the handler has to appear
    // as "data":null instead of being left out.
    EXPECT_EQ(out->to_json_text(),
              R"({"jsonrpc":"2.0","id":")" + request.id.to_string() + R"(","result":{"code":1,"data":null}})");
    EXPECT_EQ(authz_lines(capture),
              temp_token ? std::vector<std::string>{}
                         : std::vector<std::string>{fmt::format(
                               "authz: granted, rpc_id={}, uid=502, method=vm-statuses, privileges=1, scopes=1, "
                               "is_global=true",
                               request.id.to_string())});
  }
  EXPECT_EQ(handler_runs, 2);
}

TEST_F(RouterFrame, HandlerErrorPassesUnchanged) {
  auto request = JsonRpcRequest::create("vm-statuses", json{{"n", 7}});
  // The n of 7 is what makes answer_null return its error; the router has to hand it on without
  // wrapping it.
  auto out = route(request, caller(kStatusReader), kTable);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().debug_string(), "Vm(GetVmNotFound(7))");
}

// The first request is refused by the gate and still has its routing line. Default headers print
// sync=false and <NULL> for vhost and remote; the second call fills all three.
TEST_F(RouterFrame, RoutingLogPrecedesTheGate) {
  ScopedCapture capture(Level::Trace);
  ndd::amqp::MessageHeaders headers;
  auto request = JsonRpcRequest::create("no-such-method");
  (void)route(request, caller(kNoRights), kTable, headers);
  headers = {.vhost = "mgmt_vhost", .remote = "10.1.2.3", .sync = true};
  (void)route(JsonRpcRequest::create("vm-statuses"), caller(kStatusReader), kTable, headers);
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    // At Trace level the capture also contains the authz lines, so the target picks out the
    // router's own.
    if (e.target == "nivaro_dedezu_dispatcher::dispatcher::router") {
      EXPECT_EQ(e.level, Level::Debug);
      lines.push_back(e.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Routing request: method=no-such-method, uid=501, sync=false, vhost=<NULL>, remote=<NULL>",
                       "Routing request: method=vm-statuses, uid=502, sync=true, vhost=mgmt_vhost, remote=10.1.2.3",
                   }));
}

}  // namespace
}  // namespace router_test
