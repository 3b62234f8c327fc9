/*
 * Serialises a JSON-RPC request, publishes it through the imgdistr pool and words the failure by
 * the step that failed. The abort and status requests only build their bodies and hand over to the
 * general function, which makes encoding, properties, errors and logging the same for all three.
 */
#include "publish/image_distributor.hpp"

#include "amqp/reply_queues.hpp"
#include "publish/log_body.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

// `message` is a reference that is read again for the log lines after the publish, so it must
// outlive the whole await. The two wrappers below satisfy this by keeping `body` as a local of
// their own coroutine while they wait.
boost::asio::awaitable<Result<void, DispatcherError>> publish_to_image_distributor(const services::Services& services,
                                                                                  std::string id, const json& message,
                                                                                  Deadline deadline) {
  auto body = serialize_body(message);
  if (!body) co_return unexpected(std::move(body.error()));
  // The distributor answers on the reply_to: this instance's own event queue when it has one.
  auto sent = co_await publish_agent_command(
      services.amqp.imgdistr,
      {"", "dispatch", agent_properties(amqp::reply_queue(services.config, amqp::ReplyPool::Imgdistr), id, std::nullopt),
       std::move(*body)},
      deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(
          DispatcherError::AmqpError(fmt::format("Failed to get image_distr channel: {}", sent.error().error)));
    co_return unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to publish to image_distr dispatch: {}", sent.error().error)));
  }
  NLOG_DEBUG(kImageDistributorLogTarget, "IMAGE_DISTR_PUBLISH: id={} method={}", id, body_method(message));
  NLOG_TRACE(kImageDistributorLogTarget, "IMAGE_DISTR_PUBLISH id={} body: {}", id, masked_body(message));
  co_return Result<void, DispatcherError>{};
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_image_distribute_abort(const services::Services& services,
                                                                                    std::string id, std::string rpc_id,
                                                                                    Deadline deadline) {
  // Two ids are in play: with id "a1" and rpc_id "j9", the request itself is a1, also its
  // correlation id, and the job to stop is j9. The body has to be built before `id` is moved into
  // the call.
  json body{{"id", id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-abort"}, {"params", {{"rpc_id", rpc_id}}}};
  co_return co_await publish_to_image_distributor(services, std::move(id), body, deadline);
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_image_distribute_status(const services::Services& services,
                                                                                     std::string id,
                                                                                     Deadline deadline) {
  json body{{"id", id}, {"jsonrpc", "2.0"}, {"method", "image-distribute-status"}};
  co_return co_await publish_to_image_distributor(services, std::move(id), body, deadline);
}

}  // namespace ndd::publish
