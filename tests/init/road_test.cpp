// The whole road of a client request through the running service: the process is started as an
// operator starts it, a client on the real broker logs in on the authentication queue, calls
// methods on the dispatch queue with the cookie it got, and finds its requests in the journal;
// the gate's refusals, replayed requests and bodies that do not decode are answered on the way.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/uuid.hpp"
#include "road_support.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/process.hpp"
#include "support/tcp_proxy.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using road::kServing;
using road::publish;
using road::publish_text;
using road::request;

struct Call {
  const char* name;     // also the message's correlation id
  const char* method;
  const char* params = nullptr;  // JSON text; none: an empty object
  bool with_cookie = true;
  bool bad_cookie = false;
  bool same_id = false;          // the id of the first vm-list call
  const char* version = nullptr;
  const char* raw = nullptr;     // the whole body as it stands
  int error_code = 0;            // 0: a result; 1: any error; else that code
};

const Call kCalls[] = {
    {.name = "vm-statuses", .method = "vm-statuses"},
    {.name = "user-list", .method = "user-list"},
    {.name = "user-get", .method = "user-get", .params = R"({"id": 1})"},
    {.name = "role-list", .method = "role-list"},
    {.name = "role-get", .method = "role-get", .params = R"({"id": 1})"},
    {.name = "privilege-list", .method = "privilege-list"},
    {.name = "privilege-scopes", .method = "privilege-scopes"},
    {.name = "security-event-types", .method = "security-event-types"},
    {.name = "security-verification-statuses", .method = "security-verification-statuses"},
    {.name = "no cookie", .method = "vm-list", .with_cookie = false, .error_code = -9494},
    {.name = "unknown cookie", .method = "vm-list", .bad_cookie = true, .error_code = -11000},
    {.name = "replayed", .method = "vm-list", .same_id = true},
    {.name = "same id, other method", .method = "vm-statuses", .same_id = true, .error_code = 1},
    {.name = "wrong version", .method = "vm-list", .version = "1.0", .error_code = 1},
    {.name = "not JSON", .method = "", .raw = "{not json", .error_code = 1},
};

TEST(Road, ALoggedInClientIsAnsweredAndItsRequestJournaled) {
  if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
  nivaro_test::PgTestDatabase db("road");
  const fs::path dir = fs::temp_directory_path() / nivaro_test::unique_name("road");
  const std::string prefix = nivaro_test::unique_name("road") + "_";
  auto env = road::service_env(db.url(), dir, prefix);

  auto client = road::start_client("client");
  ASSERT_TRUE(client) << client.error();
  auto& inbox = **client;

  const std::string call_id = ndd::core::Uuid::random_v4().to_string();
  std::string failure;
  std::vector<nivaro_test::AgentMessage> got;
  auto outcome = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir / "work", env, kServing, [&] {
    // An administrator with a password, seeded once the service has migrated its database.
    auto logged_in = road::seed_and_log_in(db.url(), inbox, prefix);
    if (!logged_in) {
      failure = logged_in.error();
      return;
    }
    const std::string cookie = *logged_in;
    failure = publish(prefix + "dispatch", inbox.queue(), request(call_id, "vm-list", {{"auth", {{"cookie", cookie}}}}),
                      true);
    if (!failure.empty()) return;
    got = inbox.wait_for(2, 15s);
    if (got.size() < 2) return;

    // The rest, each with its own correlation id; the replies are matched by it.
    const json auth = {{"cookie", cookie}};
    for (const auto& c : kCalls) {
      std::string body;
      if (c.raw) {
        body = c.raw;
      } else {
        json params = c.params ? json::parse(c.params) : json::object();
        if (c.with_cookie) params["auth"] = c.bad_cookie ? json{{"cookie", "no-such-cookie"}} : auth;
        json message = request(c.same_id ? call_id : ndd::core::Uuid::random_v4().to_string(), c.method, params);
        if (c.version) message["jsonrpc"] = c.version;
        body = message.dump();
      }
      failure = publish_text(prefix + "dispatch", inbox.queue(), body, std::string(c.name));
      if (!failure.empty()) return;
    }
    got = inbox.wait_for(2 + std::size(kCalls), 20s);
  });
  ASSERT_TRUE(outcome.reached_marker) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  ASSERT_TRUE(failure.empty()) << failure << "\n" << outcome.output;
  ASSERT_EQ(got.size(), 2 + std::size(kCalls)) << outcome.output;
  const json& answer = got[1].json;
  EXPECT_EQ(answer.value("id", ""), call_id) << answer.dump();
  EXPECT_FALSE(answer.contains("error")) << answer.dump() << "\n" << outcome.output;
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  // The password reached no log line.
  EXPECT_EQ(outcome.output.find("Ada-pw-1"), std::string::npos);

  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    const nivaro_test::AgentMessage* reply = nullptr;
    for (const auto& m : got)
      if (m.properties.correlation_id == c.name) reply = &m;
    ASSERT_NE(reply, nullptr);
    if (c.error_code == 0) {
      EXPECT_TRUE(reply->json.contains("result")) << reply->json.dump();
    } else if (c.error_code == 1) {
      EXPECT_TRUE(reply->json.contains("error")) << reply->json.dump();
    } else {
      EXPECT_EQ(reply->json["error"].value("code", 0), c.error_code) << reply->json.dump();
    }
    if (c.same_id && c.error_code == 0) EXPECT_EQ(reply->json, answer) << "replayed from the stored outcome";
  }

  pqxx::connection c(db.url());
  pqxx::work w(c);
  auto row = w.exec_params("SELECT method, replied, params::text FROM management.api_request WHERE id = $1::uuid",
                           call_id);
  ASSERT_EQ(row.size(), 1u) << "the request is journaled";
  EXPECT_EQ(row[0][0].as<std::string>(), "vm-list");
  EXPECT_TRUE(row[0][1].as<bool>()) << "replied once the client had its answer";
  fs::remove_all(dir);
}

// Two dispatchers on one database and one broker share the dispatch queue. Under load every
// request is journaled and answered once; one of them killed and started again finalises only
// the requests it claimed itself, never those the other has in flight.
TEST(Road, TwoInstancesShareTheLoadAndARestartTouchesOnlyItsOwnRequests) {
  if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
  nivaro_test::PgTestDatabase db("road2");
  const std::string prefix = nivaro_test::unique_name("road2") + "_";
  const fs::path dir_a = fs::temp_directory_path() / nivaro_test::unique_name("road_a");
  const fs::path dir_b = fs::temp_directory_path() / nivaro_test::unique_name("road_b");
  auto env_a = road::service_env(db.url(), dir_a, prefix);
  auto env_b = road::service_env(db.url(), dir_b, prefix);
  env_a["DISPATCHER_INSTANCE"] = "road-a";
  env_b["DISPATCHER_INSTANCE"] = "road-b";

  auto client = road::start_client("client2");
  ASSERT_TRUE(client) << client.error();
  auto& inbox = **client;

  constexpr std::size_t kRequests = 300;
  // Requests each instance had in flight when A went down: an agent's answer still awaited.
  const std::string of_a = ndd::core::Uuid::random_v4().to_string();
  const std::string of_b = ndd::core::Uuid::random_v4().to_string();
  std::string failure;
  std::vector<nivaro_test::AgentMessage> got;
  std::vector<std::string> ids;
  std::string a_output, restart_output;
  const auto exec = [&](const std::string& sql) {
    pqxx::connection c(db.url());
    pqxx::work w(c);
    w.exec(sql);
    w.commit();
  };

  auto b = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir_b / "work", env_b, kServing, [&] {
    auto a = nivaro_test::run_while_serving(
        NIVARO_DISPATCHER_BINARY, dir_a / "work", env_a, kServing,
        [&] {
          auto logged_in = road::seed_and_log_in(db.url(), inbox, prefix);
          if (!logged_in) {
            failure = logged_in.error();
            return;
          }
          const std::string cookie = *logged_in;
          for (std::size_t i = 0; i < kRequests; ++i) {
            ids.push_back(ndd::core::Uuid::random_v4().to_string());
            failure = publish_text(prefix + "dispatch", inbox.queue(),
                                   request(ids.back(), "vm-statuses", {{"auth", {{"cookie", cookie}}}}).dump(),
                                   ids.back());
            if (!failure.empty()) return;
          }
          got = inbox.wait_for(1 + kRequests, 60s);
          // A second answer to any of them would come now.
          auto more = inbox.wait_for(2 + kRequests, 2s);
          if (more.size() > got.size()) got = std::move(more);
          exec("INSERT INTO management.api_request (id, ts, method, params, replied, sync_req, an_user) VALUES ('" +
               of_a + "', now(), 'vms-start', '{}', false, true, 1), ('" + of_b +
               "', now(), 'vms-start', '{}', false, true, 1);"
               "INSERT INTO management.api_request_claim (id, ts, instance, nonce) VALUES ('" + of_a +
               "', now(), 'road-a', gen_random_uuid()), ('" + of_b + "', now(), 'road-b', gen_random_uuid())");
        },
        std::chrono::seconds(120), SIGKILL);
    a_output = a.output;
    if (!a.reached_marker) {
      failure = "instance A never served";
      return;
    }
    // A starts again while B serves.
    auto again = nivaro_test::run_until_marker_then_term(NIVARO_DISPATCHER_BINARY, dir_a / "work", env_a, kServing);
    restart_output = again.output;
  });
  ASSERT_TRUE(b.reached_marker) << b.output;
  EXPECT_EQ(b.status, 0) << b.output;
  ASSERT_TRUE(failure.empty()) << failure << "\n" << a_output << "\n" << b.output;

  std::map<std::string, int> answers;
  for (const auto& m : got)
    if (m.properties.correlation_id) ++answers[*m.properties.correlation_id];
  for (const auto& id : ids) {
    EXPECT_EQ(answers[id], 1) << id;
  }
  pqxx::connection c(db.url());
  pqxx::nontransaction w(c);
  const auto count = [&](const std::string& sql) { return w.exec1(sql)[0].as<std::string>(); };
  EXPECT_EQ(count("SELECT count(*) FROM management.api_request WHERE method = 'vm-statuses' AND process_result = 200"),
            std::to_string(kRequests));
  EXPECT_EQ(count("SELECT count(*) FROM management.api_request_claim c JOIN management.api_request r USING (id) "
                  "WHERE r.method = 'vm-statuses' AND c.instance IN ('road-a', 'road-b')"),
            std::to_string(kRequests));
  EXPECT_EQ(count("SELECT coalesce(process_result::text, '-') FROM management.api_request WHERE id = '" + of_a + "'"),
            "-9706")
      << restart_output;
  EXPECT_EQ(count("SELECT coalesce(process_result::text, '-') || ' ' || replied::text FROM management.api_request "
                  "WHERE id = '" + of_b + "'"),
            "- false")
      << "the other instance's request in flight is left alone";
  fs::remove_all(dir_a);
  fs::remove_all(dir_b);
}

// PostgreSQL cut away longer than the request deadline: the requests sent meanwhile wait for it,
// unanswered; once it is back each is answered once with its handler's outcome, and a repeat of
// its id from the journal. The shared server is never stopped: the service reaches it through a
// relay the test cuts.
TEST(Road, RequestsSentWhileTheDatabaseIsCutAreAnsweredOnceItIsBack) {
  if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
  nivaro_test::PgTestDatabase db("road_cut");
  auto proxy = nivaro_test::TcpProxy::in_front_of(db.url(), 5432);
  const fs::path dir = fs::temp_directory_path() / nivaro_test::unique_name("road_cut");
  const std::string prefix = nivaro_test::unique_name("road_cut") + "_";
  auto env = road::service_env(db.url(), dir, prefix);
  env["DATABASE_URL"] = proxy->relayed(db.url());
  env["REQUEST_DEADLINE_SECS"] = "2";

  auto client = road::start_client("client_cut");
  ASSERT_TRUE(client) << client.error();
  auto& inbox = **client;

  // Half of them answered with a result, half with their handler's refusal.
  struct Sent {
    std::string id;
    const char* method;
    json params;
    int error_code;  // 0: a result
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back({ndd::core::Uuid::random_v4().to_string(), "vm-statuses", json::object(), 0});
    sent.push_back({ndd::core::Uuid::random_v4().to_string(), "user-get", {{"id", 424242}}, -22806});
  }
  const auto answers_to = [&](const std::string& id) {
    std::vector<json> out;
    for (const auto& m : inbox.messages())
      if (m.properties.correlation_id == id) out.push_back(m.json);
    return out;
  };
  std::string failure, cut_output;
  std::size_t answered_during_cut = 0;
  auto outcome = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir / "work", env, kServing, [&] {
    auto logged_in = road::seed_and_log_in(db.url(), inbox, prefix);
    if (!logged_in) {
      failure = logged_in.error();
      return;
    }
    const std::size_t before = inbox.messages().size();
    proxy->stop();
    for (auto& s : sent) {
      s.params["auth"] = {{"cookie", *logged_in}};
      failure = publish_text(prefix + "dispatch", inbox.queue(), request(s.id, s.method, s.params).dump(), s.id);
      if (!failure.empty()) return;
    }
    // Three request deadlines without the database.
    std::this_thread::sleep_for(6s);
    answered_during_cut = inbox.messages().size() - before;
    proxy->start();
    road::eventually([&] { return inbox.messages().size() >= before + sent.size(); }, 30s);
    // A second answer to any of them would come now.
    std::this_thread::sleep_for(2s);
    for (const auto& s : sent) {
      failure = publish_text(prefix + "dispatch", inbox.queue(), request(s.id, s.method, s.params).dump(),
                             "again-" + s.id);
      if (!failure.empty()) return;
    }
    road::eventually([&] { return inbox.messages().size() >= before + 2 * sent.size(); }, 30s);
  });
  ASSERT_TRUE(outcome.reached_marker) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  ASSERT_TRUE(failure.empty()) << failure << "\n" << outcome.output;
  EXPECT_EQ(answered_during_cut, 0u) << outcome.output;
  for (const auto& s : sent) {
    SCOPED_TRACE(std::string(s.method) + " " + s.id);
    const auto first = answers_to(s.id);
    ASSERT_EQ(first.size(), 1u) << outcome.output;
    if (s.error_code == 0)
      EXPECT_TRUE(first[0].contains("result")) << first[0].dump();
    else
      EXPECT_EQ(first[0]["error"].value("code", 0), s.error_code) << first[0].dump();
    const auto again = answers_to("again-" + s.id);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], first[0]) << "answered from the journal";
  }
  fs::remove_all(dir);
}

// Control characters a client sends, in a method name or in the "remote" header of a request
// refused for its session, reach the console and the log file as visible escapes: no line of
// theirs is forged.
TEST(Road, NewlinesFromClientsForgeNoLogLines) {
  if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
  nivaro_test::PgTestDatabase db("road_forge");
  const fs::path dir = fs::temp_directory_path() / nivaro_test::unique_name("road_forge");
  const std::string prefix = nivaro_test::unique_name("road_forge") + "_";
  auto env = road::service_env(db.url(), dir, prefix);  // compact lines on the console and in the file

  auto client = road::start_client("client_forge");
  ASSERT_TRUE(client) << client.error();
  auto& inbox = **client;
  const std::string forged = "2099-01-01T00:00:00.000000Z ERROR forged";
  std::string failure;
  auto outcome = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir / "work", env, kServing, [&] {
    auto logged_in = road::seed_and_log_in(db.url(), inbox, prefix);
    if (!logged_in) {
      failure = logged_in.error();
      return;
    }
    const std::size_t before = inbox.messages().size();
    const json by_method = request(ndd::core::Uuid::random_v4().to_string(), "vm-list\n" + forged + " by method",
                                   {{"auth", {{"cookie", *logged_in}}}});
    const json by_remote = request(ndd::core::Uuid::random_v4().to_string(), "vm-list",
                                   {{"auth", {{"cookie", "no-such-cookie"}}}});
    failure = publish_text(prefix + "dispatch", inbox.queue(), by_method.dump(), "by-method");
    if (failure.empty())
      failure = publish_text(prefix + "dispatch", inbox.queue(), by_remote.dump(), "by-remote",
                             "10.0.0.9\n" + forged + " by remote");
    if (failure.empty() && !road::eventually([&] { return inbox.messages().size() >= before + 2; }, 20s))
      failure = "no answers";
  });
  ASSERT_TRUE(outcome.reached_marker) << outcome.output;
  ASSERT_TRUE(failure.empty()) << failure << "\n" << outcome.output;

  std::string files;
  for (const auto& entry : fs::directory_iterator(dir / "log")) {
    std::ifstream in(entry.path());
    files += std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto* what : {"console", "file"}) {
    SCOPED_TRACE(what);
    const std::string& text = std::string_view(what) == "console" ? outcome.output : files;
    for (const auto* by : {" by method", " by remote"}) {
      EXPECT_NE(text.find("\\n" + forged + by), std::string::npos) << by << " escaped\n" << text;
      EXPECT_EQ(text.find("\n" + forged + by), std::string::npos) << by << " on a line of its own\n" << text;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
