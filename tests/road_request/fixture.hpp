// What the request-road suites share: a migrated database, a client reply queue on the real
// broker, a fake router that records what reaches it, and a core whose replies go to the broker
// and whose security events are kept.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/security/security_event.hpp"
#include "frame/caller.hpp"
#include "background/counters.hpp"
#include "road/delivery_progress.hpp"
#include "amqp/message_context.hpp"
#include "road/request_core.hpp"
#include "frame/route_context.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "services/services.hpp"
#include "support/agent_sim.hpp"
#include "support/migrated_db.hpp"

namespace ndd::db {
class PgPipeline;
}

namespace request_test {

struct Routed {
  nlohmann::json request;  // the request as the router got it
  ndd::frame::AuthenticatedCaller caller;
  std::optional<ndd::road::AdmittedGrants> grants;  // what the admission read, when it did
};

// The handler outcome a method gets from the fake router.
using Outcome = ndd::frame::MethodResult;

class Road {
 public:
  // Empty on success, else why the services are missing.
  static std::string open(Road& road, const std::string& prefix);

  ndd::road::RequestCore& core() { return *core_; }
  ndd::services::Services& services() { return *services_; }
  nivaro_test::MigratedDatabase& db() { return *db_; }
  const std::string& reply_queue() const { return client_->queue(); }

  // What the fake router answers per method: {"code":1,"data":...} around the value, or the error.
  void answer(const std::string& method, Outcome outcome);
  std::vector<Routed> routed() const;
  std::vector<ndd::core::security::SecurityEvent> events() const;
  // The publisher fails (as a dead reply channel would) while set.
  void fail_publishes(bool fail) { fail_publish_ = fail; }
  // Pipelined connections to `url` on the suite's own event loop, as the core's admission uses
  // (the core starts with one to the suite's database).
  std::shared_ptr<ndd::db::PgPipeline> pipeline_for(const std::string& url);
  Road();
  ~Road();

  // A delivery of `body` with the usual headers (vhost mgmt_vhost, remote 10.1.2.3) and our reply queue.
  ndd::amqp::MessageContext delivery(const std::string& body, bool sync = true) const;
  // Runs process_request on it, labelled with `rpc_id`, with the delivery's progress mark.
  ndd::Result<void, ndd::error::DispatcherError> process(const ndd::amqp::MessageContext& context,
                                                        const std::string& rpc_id = "corr-1",
                                                        ndd::road::DeliveryProgress progress = {});
  // The replies on the client queue whose correlation id is `rpc_id`, once `count` arrived (or
  // after `bound`).
  std::vector<nlohmann::json> replies(const std::string& rpc_id, std::size_t count = 1,
                                      std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

 private:
  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::shared_ptr<ndd::services::Services> services_;
  std::unique_ptr<nivaro_test::AgentSim> client_;
  ndd::background::ApiRequestCounters counters_;
  std::unique_ptr<ndd::road::RequestCore> core_;
  mutable std::mutex mutex_;
  std::map<std::string, Outcome> answers_;
  std::vector<Routed> routed_;
  std::vector<ndd::core::security::SecurityEvent> events_;
  bool fail_publish_ = false;
};

// A JSON-RPC request body with a fresh id (or `id`).
nlohmann::json request(const std::string& method, nlohmann::json params = nullptr, std::string id = {});

// Seeds a user with a live session; returns its uid. The cookie is "cookie-<name>" (stored as its digest).
std::int32_t seed_session_user(nivaro_test::MigratedDatabase& db, const std::string& name);

}  // namespace request_test
