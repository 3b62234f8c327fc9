/*
 * Prepares a service run and talks to the service as a client would: it builds the environment,
 * inserts an administrator, publishes JSON-RPC requests to the broker and polls an inbox for the
 * replies. start_client has to come before any publishing, since it adds the "mgmt_vhost" pool
 * that publish_text sends through. seed_admin needs the migrated tables, and log_in needs the row
 * it commits. Replies are matched by the JSON "id" of the request, not by the correlation id.
 */
#include "road_support.hpp"

#include <thread>

#include <pqxx/pqxx>

#include "auth/password.hpp"
#include "core/uuid.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "support/process.hpp"
#include "support/run.hpp"

namespace road {

namespace fs = std::filesystem;
namespace rmq = nivaro_rabbitmq;
using nlohmann::json;

// The broker counts as configured when AMQP_PORT is set and not empty; no connection to it is
// tried here.
bool services_configured() {
  return nivaro_test::PgTestDatabase::available() && !nivaro_test::env_or_empty("AMQP_PORT").empty();
}

std::map<std::string, std::string> service_env(const std::string& db_url, const fs::path& dir,
                                               const std::string& prefix) {
  fs::create_directories(dir / "work");
  // Starts from the test process's own environment, so the assignments below replace inherited
  // values and everything else passes through. Callers add or replace entries in the returned map
  // before starting the service.
  auto env = nivaro_test::current_environment();
  env["DATABASE_URL"] = db_url;
  env["SECURITY_DATABASE_URL"] = db_url;
  env["CLUSTER_NODE_QUANTITY"] = "1";
  env["CLUSTER_NODE_BASE"] = "1";
  env["TSC_FREQ"] = "2400000000";
  env["LOG_FORMAT"] = "compact";
  env["LOG_DIR"] = (dir / "log").string();
  env["SQLITE_DATABASE_URL"] = (dir / "sqlite" / "store.db").string();
  env["NIVARO_EXPORT_ROOT"] = (dir / "export").string();
  env["POSTGRES_MIGRATIONS_DIR"] = NIVARO_SOURCE_DIR "/migration/postgres_db/sql";
  env["SQLITE_MIGRATIONS_DIR"] = NIVARO_SOURCE_DIR "/migration/sqlite_db/sql";
  env["AMQP_QUEUE_PREFIX"] = prefix;
  env["CLUSTER_MANAGEMENT_IP"] = "127.0.0.1";
  return env;
}

std::string publish_text(const std::string& queue, const std::string& reply_to, std::string body,
                         std::optional<std::string> correlation, const std::string& remote) {
  rmq::Properties p;
  p.reply_to = reply_to;
  p.content_type = "application/json";
  p.headers = rmq::FieldTable{{"vhost", "mgmt_vhost"}, {"remote", remote}, {"sync", "1"}};
  p.correlation_id = std::move(correlation);
  // The empty exchange name is AMQP's default exchange, which routes by queue name. With mandatory
  // set, the broker returns a message that no queue takes instead of dropping it silently.
  auto sent = nivaro_test::run(
      rmq::RabbitPools::publish("mgmt_vhost", "", queue, std::move(p), std::move(body), {.mandatory = true}));
  if (!sent) return "publish failed: " + sent.error().to_string();
  return {};
}

std::string publish(const std::string& queue, const std::string& reply_to, const json& body, bool with_correlation) {
  return publish_text(queue, reply_to, body.dump(),
                      with_correlation ? std::optional(ndd::core::Uuid::random_v4().to_string()) : std::nullopt);
}

json request(const std::string& id, const std::string& method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

std::string seed_admin(const std::string& url) {
  auto hash = ndd::auth::hash_password("Ada-pw-1", 10);
  if (!hash) return hash.error();
  // Hashing comes first, so a failed hash leaves the database untouched. The three inserts commit
  // together or not at all; an SQL error is thrown by pqxx, not returned as text.
  pqxx::connection c(url);
  pqxx::work w(c);
  const auto uid = w.exec1("INSERT INTO management.an_user (name) VALUES ('ada') RETURNING id")[0].as<int>();
  w.exec_params("INSERT INTO auth_creds.asswords (user_id, assword) VALUES ($1, $2)", uid, *hash);
  w.exec_params("INSERT INTO management.user_role (user_id, role_id) VALUES ($1, 1)", uid);
  w.commit();
  return {};
}

std::expected<std::unique_ptr<nivaro_test::AgentSim>, std::string> start_client(const std::string& name) {
  auto login = nivaro_test::broker_login("mgmt_vhost");
  if (!login) return std::unexpected(login.error());
  auto added = nivaro_test::run(rmq::RabbitPools::add_pool("mgmt_vhost", *login, 2));
  // A second client in the same process finds the pool already there, which is fine. This is
  // recognised by the error's wording, so a changed message would make that second call fail.
  if (!added && added.error().find("already exists") == std::string::npos) return std::unexpected(added.error());
  return nivaro_test::AgentSim::start({.login = *login, .queue = nivaro_test::unique_name(name), .declare = true});
}

std::expected<std::string, std::string> seed_and_log_in(const std::string& url, nivaro_test::AgentSim& inbox,
                                                        const std::string& prefix) {
  if (auto failed = seed_admin(url); !failed.empty()) return std::unexpected(std::move(failed));
  return log_in(inbox, prefix);
}

std::expected<std::string, std::string> log_in(nivaro_test::AgentSim& inbox, const std::string& prefix) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  if (auto failed = publish(prefix + "auth_Q3", inbox.queue(),
                            request(id, "auth-login", {{"username", "ada"}, {"password", "Ada-pw-1"}}), false);
      !failed.empty())
    return std::unexpected(failed);
  // The login went out without a correlation id, so the reply is found by `id` alone.
  auto reply = wait_for_answer(inbox, id, std::chrono::seconds(15));
  if (!reply) return std::unexpected("no login reply");
  if (!reply->json.contains("result")) return std::unexpected("login refused: " + reply->json.dump());
  // A result that lacks this path throws a JSON exception instead of giving an unexpected.
  return reply->json["result"]["data"]["cookie"]["APIEndpoint00"].get<std::string>();
}

std::optional<nivaro_test::AgentMessage> wait_for_answer(const nivaro_test::AgentSim& inbox, const std::string& id,
                                                         std::chrono::seconds bound) {
  std::optional<nivaro_test::AgentMessage> found;
  eventually(
      [&] {
        // Non-objects are skipped because value() throws on them; a missing "id" reads as null and
        // never equals the string. If several messages match in one pass, the last is kept.
        for (auto& m : inbox.messages())
          if (m.json.is_object() && m.json.value("id", json()) == id) found = std::move(m);
        return found.has_value();
      },
      bound);
  return found;
}

// The condition is tested before the clock, so it runs at least once even with a zero bound. The
// last sleep may end past the deadline and is still followed by one more test, so the wait can
// exceed `bound` slightly.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace road
