#include "publish/san.hpp"

#include <limits>

#include "amqp/keys.hpp"
#include "core/integer.hpp"
#include "publish/log_body.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::publish {

using error::DispatcherError;
using nlohmann::json;

boost::asio::awaitable<Result<void, DispatcherError>> publish_to_san_pool(const services::Services& services,
                                                                         std::string pool, std::string rpc_id,
                                                                         const json& message, Deadline deadline) {
  const std::string reply_to = services.config.amqp_queue_prefix + "reply_queue";
  const std::string routing_key = "v4_pool_" + pool;
  const std::string method = body_method(message);
  auto body = serialize_body(message);
  if (!body) co_return unexpected(std::move(body.error()));
  // The SAN pool exists only while the controller is enabled with credentials.
  if (!services.amqp.san)
    co_return unexpected(DispatcherError::AmqpError(fmt::format(
        "Failed to get san channel: {}",
        nivaro_rabbitmq::AmqpClientError{nivaro_rabbitmq::AmqpErrorKind::ChannelCloseFailure,
                                         fmt::format("RabbitMQ pool with key '{}' not found", amqp::kSanVhost)})));
  auto headers = rpc_id_headers(rpc_id);
  if (!headers) co_return unexpected(std::move(headers.error()));
  if (pool.size() > std::numeric_limits<std::uint32_t>::max())
    co_return unexpected(DispatcherError::AmqpError("Failed to encode pool header"));
  headers->emplace("pool", nivaro_rabbitmq::FieldValue(pool));

  auto sent = co_await publish_agent_command(
      *services.amqp.san,
      {"ctrl", routing_key, agent_properties(reply_to, rpc_id, std::move(*headers)), std::move(*body)}, deadline);
  if (!sent) {
    if (sent.error().step == PublishFailure::Step::Channel)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get san channel: {}", sent.error().error)));
    co_return unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to publish to SAN pool queue {}: {}", routing_key, sent.error().error)));
  }
  NLOG_INFO(kSanLogTarget, "SAN_PUBLISH: rpc_id={} pool={} routing_key={} method={}", rpc_id, pool, routing_key,
            method);
  NLOG_DEBUG(kSanLogTarget, "SAN_PUBLISH: rpc_id={} reply_to={} exchange={}", rpc_id, reply_to, "ctrl");
  NLOG_TRACE(kSanLogTarget, "SAN_PUBLISH rpc_id={} method={} body: {}", rpc_id, method, masked_body(message));
  co_return Result<void, DispatcherError>{};
}

std::string to_json_text(const InitiatorGroupCreateContext& c) {
  return nlohmann::ordered_json{{"vdc", c.vdc},   {"ig_id", c.ig_id}, {"pool_name", c.pool_name},
                                {"name", c.name}, {"iqns", c.iqns},   {"netmasks", c.netmasks}}
      .dump();
}

namespace {

// The member as a 32-bit integer. The JSON library's own conversion would cut a fraction, wrap a
// large value and leave one beyond any integer undefined.
Result<std::int32_t, std::string> i32_member(const json& object, std::string_view key) {
  const json& v = object.at(key);
  if (auto i = core::json_integer<std::int32_t>(v)) return *i;
  return unexpected(fmt::format("{}: {} is no 32-bit integer", key, v.dump(-1, ' ', false, json::error_handler_t::replace)));
}

}  // namespace

Result<InitiatorGroupCreateContext, std::string> read_initiator_group_create_context(std::string_view text) {
  try {
    const json v = json::parse(text);
    auto vdc = i32_member(v, "vdc");
    if (!vdc) return unexpected(std::move(vdc.error()));
    auto ig_id = i32_member(v, "ig_id");
    if (!ig_id) return unexpected(std::move(ig_id.error()));
    return InitiatorGroupCreateContext{*vdc,
                                       *ig_id,
                                       v.at("pool_name").get<std::string>(),
                                       v.at("name").get<std::string>(),
                                       v.at("iqns").get<std::vector<std::string>>(),
                                       v.at("netmasks").get<std::vector<std::string>>()};
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace ndd::publish
