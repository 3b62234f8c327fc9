/*
 * Asks the cluster service for status and gives it commands, with one short-lived connection per
 * exchange. The status queries go through status_exchange, which checks the timeout, sends the
 * request with exchange, reads the envelope and gives back only its response; the caller then
 * turns that into typed records or passes it on as it is. send_cluster_command takes the same
 * steps but judges the envelope itself, because its error type and its treatment of a missing
 * response differ. The only state shared between calls is the counter behind the socket
 * identities.
 */
#include "zmq/cluster.hpp"

#include <atomic>
#include <chrono>

#include "core/uuid.hpp"
#include "error/cluster.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_zmq/req_client.hpp"

namespace ndd::zmq {

namespace asio = boost::asio;
using error::DispatcherError;
using nlohmann::json;

namespace {

// Goes up with each identity handed out, even when the exchange then fails to connect.
std::atomic<std::uint64_t> g_exchange_counter{0};

// ZMQ_RECEIVE_TIMEOUT bounds the whole exchange. Start-up refuses a negative value; a record that
// skipped that check is refused here rather than waiting without end.
Result<std::chrono::milliseconds, DispatcherError> exchange_bound(const config::Config& config) {
  // Zero passes, and gives a deadline that is due as soon as the exchange starts.
  if (config.zmq_receive_timeout < 0)
    return unexpected(DispatcherError::ConfigError("ZMQ_RECEIVE_TIMEOUT must not be negative"));
  return std::chrono::milliseconds(config.zmq_receive_timeout);
}

// One exchange: a new client, one request of one frame, the reply as text. The deadline runs
// from the start, so a refused port, a stalled handshake and a silent peer all end within `bound`.
asio::awaitable<Result<std::string, DispatcherError>> exchange(std::string endpoint, std::chrono::milliseconds bound,
                                                               std::string payload) {
  // Fixed once before connecting and handed to both steps, so connecting uses up the request's
  // time: with a bound of 5000 ms and 2000 ms spent on the connect, 3000 ms remain for the reply.
  const auto deadline = nivaro_zmq::Clock::now() + bound;
  auto identity = next_exchange_identity();
  auto client = co_await nivaro_zmq::ZmqReqClient::connect(endpoint, bound, std::move(identity), deadline);
  if (!client)
    co_return unexpected(DispatcherError::AmqpError(fmt::format("ZMQ connect failed: {}", client.error().message)));
  // The size has to be read before the next statement moves the payload away.
  NLOG_DEBUG(kLogTarget, "ZMQ: payload_len={}", payload.size());
  auto reply = co_await client->request({std::move(payload)}, deadline);
  if (!reply)
    co_return unexpected(DispatcherError::AmqpError(fmt::format("ZMQ request failed: {}", reply.error().message)));
  auto text = reply_text(*reply);
  // A reply that is not one frame of valid UTF-8 is a SerializationError, which keeps it apart
  // from the AmqpError of a failed transport.
  if (!text) co_return unexpected(DispatcherError::SerializationError(std::move(text.error())));
  NLOG_DEBUG(kLogTarget, "ZMQ: reply_len={}", text->size());
  co_return std::move(*text);
}

// A status exchange up to its judged `response`: `error` first, then `errorMessage`, then an
// absent or null payload all fail.
asio::awaitable<Result<json, DispatcherError>> status_exchange(const config::Config& config, std::string_view what,
                                                               ClusterRequest request) {
  const std::string endpoint = cluster_endpoint(config);
  NLOG_DEBUG(kLogTarget, "ZMQ: {} addr={}", what, endpoint);
  auto bound = exchange_bound(config);
  // A refused timeout ends the call here, before a socket is opened.
  if (!bound) co_return unexpected(std::move(bound.error()));
  auto text = co_await exchange(endpoint, *bound, to_json_text(request));
  if (!text) co_return unexpected(std::move(text.error()));
  auto envelope = read_cluster_response(*text);
  if (!envelope) co_return unexpected(DispatcherError::SerializationError(std::move(envelope.error())));
  // Presence decides, not content: an empty error string is still a failure and hides
  // errorMessage, while a JSON null was already read as absent.
  const auto& failure = envelope->error ? envelope->error : envelope->error_message;
  if (failure) {
    NLOG_DEBUG(kLogTarget, "ZMQ: response_error={}", *failure);
    co_return unexpected(DispatcherError::AmqpError(fmt::format("ZMQ error: {}", *failure)));
  }
  if (!envelope->response) co_return unexpected(DispatcherError::AmqpError("ZMQ response is empty"));
  co_return std::move(*envelope->response);
}

}  // namespace

std::string cluster_endpoint(const config::Config& config) {
  return fmt::format("tcp://{}:{}", config.cluster_management_ip, config.cluster_management_port);
}

// Relaxed order is enough because only the uniqueness of the number matters; no other data is
// published through the counter. The first two calls give dispatcher_0 and dispatcher_1.
std::string next_exchange_identity() {
  return fmt::format("dispatcher_{}", g_exchange_counter.fetch_add(1, std::memory_order_relaxed));
}

// The config is held by reference and an awaitable does not run until it is awaited, so the config
// must outlive the call. One malformed node fails the whole query; no partial list is returned.
asio::awaitable<Result<std::vector<NodeStatus>, DispatcherError>> query_node_status(const config::Config& config,
                                                                                     std::string request_id) {
  auto response = co_await status_exchange(config, "node status", {"node", "status", std::move(request_id)});
  if (!response) co_return unexpected(std::move(response.error()));
  auto nodes = read_node_list(*response);
  if (!nodes) co_return unexpected(DispatcherError::SerializationError(std::move(nodes.error())));
  NLOG_DEBUG(kLogTarget, "ZMQ: nodes={}", nodes->size());
  co_return std::move(*nodes);
}

// Does not go through read_node_list, so the caller receives entries whose shape has not been
// checked.
asio::awaitable<Result<json, DispatcherError>> query_node_list(const config::Config& config, std::string request_id) {
  auto response = co_await status_exchange(config, "node list", {"node", "list", std::move(request_id)});
  if (!response) co_return unexpected(std::move(response.error()));
  NLOG_DEBUG(kLogTarget, "ZMQ: node list done");
  co_return std::move(*response);
}

asio::awaitable<Result<std::vector<ServiceStatus>, DispatcherError>> query_service_status(
    const config::Config& config, std::string request_id) {
  auto response = co_await status_exchange(config, "service status", {"service", "status", std::move(request_id)});
  if (!response) co_return unexpected(std::move(response.error()));
  auto services = read_service_list(*response);
  if (!services) co_return unexpected(DispatcherError::SerializationError(std::move(services.error())));
  NLOG_DEBUG(kLogTarget, "ZMQ: services={}", services->size());
  co_return std::move(*services);
}

asio::awaitable<Result<std::optional<std::int32_t>, DispatcherError>> node_of_pool(const config::Config& config,
                                                                                    std::string pool) {
  const std::string service = "zpool_" + pool;
  // The caller supplies no request id, so the query gets a fresh random one.
  auto services = co_await query_service_status(config, core::Uuid::random_v4().to_string());
  if (!services) co_return unexpected(std::move(services.error()));
  // The first match ends the search even if it has no run node. For the pool tank only zpool_tank
  // matches; zpool_tank2 does not.
  for (const auto& s : *services)
    if (s.name == service) co_return s.run_node;
  co_return std::nullopt;
}

// A refusal by the service comes back as ClusterZmqError, while connect and request failures stay
// AmqpError, so a caller can tell the two apart.
asio::awaitable<Result<json, DispatcherError>> send_cluster_command(const config::Config& config,
                                                                    ClusterCommandRequest request) {
  const std::string endpoint = cluster_endpoint(config);
  NLOG_DEBUG(kLogTarget, "ZMQ: {} {} addr={}", request.call, request.cmd, endpoint);
  auto bound = exchange_bound(config);
  if (!bound) co_return unexpected(std::move(bound.error()));
  auto text = co_await exchange(endpoint, *bound, to_json_text(request));
  if (!text) co_return unexpected(std::move(text.error()));
  auto envelope = read_cluster_response(*text);
  if (!envelope) co_return unexpected(DispatcherError::SerializationError(std::move(envelope.error())));
  // Either member reports a failure: a refusal carried only in errorMessage is not a success.
  if (envelope->error || envelope->error_message) {
    // The separator stays when one part is absent: an error of busy without an errorMessage gives
    // "Error: busy; ".
    auto failure = fmt::format("Error: {}; {}", envelope->error.value_or(""), envelope->error_message.value_or(""));
    NLOG_DEBUG(kLogTarget, "ZMQ: response_error={}", failure);
    co_return unexpected(error::ClusterError::ClusterZmqError(std::move(failure)));
  }
  // A command may succeed with nothing to report, so an absent or null response becomes {} here,
  // whereas a status query fails on it.
  json result = envelope->response ? std::move(*envelope->response) : json::object();
  NLOG_DEBUG(kLogTarget, "ZMQ: {} {} done", request.call, request.cmd);
  co_return result;
}

}  // namespace ndd::zmq
