// What every reply area is handed by the dispatcher: the services context, the request stores,
// the per-request reply locks, the writer of client replies and, for tests, replacements of the
// orphan recorder and of the completion audit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/api_request/journal.hpp"
#include "error/dispatcher_error.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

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

// Starts a service VM (an edge router's) as the dispatcher's own command; the error when it could
// not be sent.
using ServiceVmStarter =
    std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(std::int32_t vm_id)>;

struct ReplyAreaContext {
  const services::Services& services;
  const stores::RequestStores& stores;
  ClientReplyPublisher publish_client_reply;
  // Empty: record_orphan_reply on the main pool.
  OrphanRecorder record_orphan = {};
  // Empty: completions are not audited.
  CompletionAuditor audit_completion = {};
  // The VM agents' area: how an edge router's VM is started once its edge is registered. Empty:
  // the start fails ("service VM start not available").
  ServiceVmStarter start_service_vm = {};
};

}  // namespace ndd::callbacks
