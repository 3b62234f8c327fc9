// What every reply area is handed by the dispatcher, in place of the services context: the
// databases, the request stores (with the per-request reply locks), the configuration and cluster
// options, the agents as the frame reaches them, the security event log, the recovery pass, the
// task group, the writer of client replies, the replied marks and, for tests, replacements of the
// orphan recorder, the completion audit and the relay of the dispatcher's own commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/api_request/journal.hpp"
#include "error/dispatcher_error.hpp"
#include "db/pool.hpp"
#include "stores/request_stores.hpp"

namespace ndd::amqp {
class BrokerAccounts;
}
namespace ndd::completion {
class ReplyMarks;
}
namespace ndd::config {
struct Config;
}
namespace ndd::core::types {
struct ClusterOptions;
}
namespace ndd::core::runtime {
class TaskGroup;
}
namespace ndd::road {
class RecoveryPass;
}
namespace ndd::security_log {
class SecurityLog;
}
namespace ndd::frame {
class AgentPort;
struct AgentCommand;
}
namespace ndd::stores {
struct JobRecord;
struct ViRecord;
}
namespace ndd::background::image_import {
class ImportEventChannel;
}

namespace ndd::callbacks {

// Publishes one client reply (serialised JSON) to `reply_to` with `correlation_id` on the
// management reply channel.
using ClientReplyPublisher = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    std::string reply_to, std::string correlation_id, std::string body)>;

// Keeps a reply whose job is gone; given the rpc_id, the reply and the caller's situation.
using OrphanRecorder =
    std::function<boost::asio::awaitable<void>(std::string rpc_id, nlohmann::json reply, std::string context)>;

// Audits the outcome of a relayed request that an agent's reply completed.
using CompletionAuditor =
    std::function<boost::asio::awaitable<void>(db::entities::api_request::AuditSubject subject, bool success)>;

// Sends one command of the dispatcher's own with its records (stored first, removed again when
// it could not go out; none: records that exist already and stay); the error when it could not go out.
using CommandRelay = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    std::optional<stores::ViRecord> vi, std::optional<stores::JobRecord> job, const frame::AgentCommand& command)>;

struct ReplyAreaContext {
  // The main PostgreSQL pool (the flows reach it through AgentReply::db, bounded by the reply's deadline).
  db::PgPool postgres;
  const stores::RequestStores& stores;
  const config::Config& config;
  const core::types::ClusterOptions& cluster_options;
  // The agents and the cluster as the areas reach them: the follow-up commands of a completion.
  const frame::AgentPort& agents;
  ClientReplyPublisher publish_client_reply;
  // Empty: record_orphan_reply on the main pool.
  OrphanRecorder record_orphan = {};
  // Empty: completions are not audited.
  CompletionAuditor audit_completion = {};
  // Where the security events go; none: they are lost, and each emitter says so once.
  std::shared_ptr<security_log::SecurityLog> security_log = {};
  // The one recovery pass at a time; none: no pass is asked for or ended.
  std::shared_ptr<road::RecoveryPass> recovery = {};
  // Where work outside a reply runs (a stop's convergence); none: it runs on the consumer.
  std::shared_ptr<core::runtime::TaskGroup> tasks = {};
  // Empty: commands go out through `agents` (the relay core); tests put one of their own here.
  CommandRelay relay = {};
  // Where the replied marks of the answers are gathered; none: each is a statement of its own.
  std::shared_ptr<completion::ReplyMarks> reply_marks = {};
  // Counts a client reply that could not be published once the work was done; none: not counted.
  std::function<void()> count_reply_failure = {};
  // The bound of one reply from its delivery (REQUEST_DEADLINE_SECS): its database calls and the
  // tries of its client reply while the broker is away.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(30)};
  // The running image import's events (a receive a storage agent refused); none: dropped.
  background::image_import::ImportEventChannel* import_events = nullptr;
  // The edge routers' broker users, removed with their edge; none: an edge's user stays behind.
  std::shared_ptr<amqp::BrokerAccounts> broker_accounts = {};
};

}  // namespace ndd::callbacks
