// What the suites that drive the running service share: the environment it is started with, a
// client on the management host of the real broker (its own reply queue), the administrator it
// logs in as, and the requests it publishes. Library: nivaro_test_road.
//
//   auto client = road::start_client("client");
//   auto env = road::service_env(db.url(), dir, prefix);
//   nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, dir / "work", env, road::kServing, [&] {
//     ... road::seed_admin(db.url()); auto cookie = road::log_in(**client, prefix); ...
//   });
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/agent_sim.hpp"

namespace road {

// The line the service writes once it serves.
inline constexpr std::string_view kServing = "Dispatcher initialized and running";

// Whether PostgreSQL and the broker of the local services are configured.
bool services_configured();

// What the service is started with: the database at `db_url` (main and security), queues of its
// own (`prefix`), files under `dir` (its working directory is `dir`/work).
std::map<std::string, std::string> service_env(const std::string& db_url, const std::filesystem::path& dir,
                                               const std::string& prefix);

// Publishes one client message to `queue` of the management virtual host, with `correlation` as
// its correlation id when given and `remote` as its "remote" header; the failure, or "".
std::string publish_text(const std::string& queue, const std::string& reply_to, std::string body,
                         std::optional<std::string> correlation, const std::string& remote = "10.0.0.9");
std::string publish(const std::string& queue, const std::string& reply_to, const nlohmann::json& body,
                    bool with_correlation);

// A JSON-RPC 2.0 request.
nlohmann::json request(const std::string& id, const std::string& method, nlohmann::json params);

// The administrator "ada" with the password "Ada-pw-1", once the service has migrated the
// database at `url`; the failure, or "".
std::string seed_admin(const std::string& url);

// A client's inbox on the management host: a queue of its own named after `name` (the pool of
// the management host is added once per process).
std::expected<std::unique_ptr<nivaro_test::AgentSim>, std::string> start_client(const std::string& name);

// Logs "ada" in on the authentication queue of the service with queue prefix `prefix`; the
// cookie, or why not.
std::expected<std::string, std::string> log_in(nivaro_test::AgentSim& inbox, const std::string& prefix);

// seed_admin, then log_in: the cookie, or the failure of either.
std::expected<std::string, std::string> seed_and_log_in(const std::string& url, nivaro_test::AgentSim& inbox,
                                                        const std::string& prefix);

// The answer of `inbox` to the request `id` (its JSON "id"), once it arrived (at most `bound`).
std::optional<nivaro_test::AgentMessage> wait_for_answer(const nivaro_test::AgentSim& inbox, const std::string& id,
                                                         std::chrono::seconds bound = std::chrono::seconds(30));

// Polls `holds` until it is true or `bound` passed; whether it came true.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds bound = std::chrono::seconds(30));

}  // namespace road
