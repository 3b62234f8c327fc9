/*
 * Reads a storage agent's answer to an image receive, logs it and, on an error, sends a
 * ReceiverFailed event to the import job named in the request's stored params. The completion is
 * the same for success and failure and only drops the record, so the event is what carries a
 * failure onward.
 */
#include "callbacks/storage/handlers/os_image_import.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "background/image_import/events.hpp"
#include "callbacks/shared/context.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/vi.hpp"

namespace ndd::callbacks::storage::handlers {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::os_image_import";

// Gives an empty text when the record, its params or a string under the key is missing; the
// handler tests for empty before it sends an event.
std::string param_text(const AgentReply& in, const char* key) {
  if (in.vi == nullptr || !in.vi->params || !in.vi->params->is_object()) return {};
  auto it = in.vi->params->find(key);
  return it != in.vi->params->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<Completion> handle_os_image_import_reply(const AgentReply& in) {
  const std::string job = param_text(in, "job_rpc_id");
  const std::string pool = param_text(in, "pool");
  Completion done = Completion::leave({});
  done.remove_record = true;
  // A body that is no object counts as success, while an "error" member counts as failure even
  // when it is null.
  if (!in.body.is_object() || !in.body.contains("error")) {
    NLOG_DEBUG(kLogTarget, "OS_IMAGE_IMPORT: receiver reply ok job={} pool={}", job, pool);
    co_return done;
  }
  const auto& error = in.body["error"];
  std::string message = "receiver error";
  if (error.is_object())
    if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
  NLOG_WARN(kLogTarget, "OS_IMAGE_IMPORT: receiver reply error job={} pool={}: {}", job, pool, message);
  // The event needs both names to reach the right job and pool. It takes the message by move, so
  // the log line has to come first.
  if (!job.empty() && !pool.empty() && in.ctx.import_events != nullptr)
    in.ctx.import_events->send(
        background::image_import::ReceiverFailed{.job_rpc_id = job, .pool = pool, .error = std::move(message)});
  co_return done;
}

}  // namespace ndd::callbacks::storage::handlers
