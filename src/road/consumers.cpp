#include "road/consumers.hpp"
#include "road/instance.hpp"

#include <malloc.h>

#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "amqp/declare.hpp"
#include "amqp/reply_queues.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "road/mgmt_reply.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "services/services.hpp"

namespace ndd::road {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
constexpr std::int32_t kEventPriority = 10;

enum class Ack { Manual, Auto, Event };  // the consumer kinds A, P, E
enum class Loop { Concurrent, Acked, Sequential };
enum class When { Always, Tolerated, San, Ndmp };
using amqp::ReplyPool;

using KeyOf = std::optional<std::string> (*)(const amqp::AmqpPoolKeys&);

struct ConsumerRow {
  int number;
  std::string_view start_label;
  KeyOf key;
  bool prefixed;
  std::string_view queue;
  Ack ack;
  std::string_view loop_label;
  Loop loop;
  When when;
  std::string_view not_started;  // WARN line when a tolerated start fails
  std::string_view stopped;      // WARN line when its loop ends
  DeliveryEntry CallbackEntries::*entry;  // none for dispatch and auth
  // Instead of `entry`: an entry that marks its delivery's progress.
  ProgressDeliveryEntry CallbackEntries::*progress_entry = nullptr;
  // The `callback` field of the "callback" span a delivery task runs in; none: no span.
  std::string_view callback = {};
  // A reply queue of an agent host: its name comes from amqp/reply_queues.hpp, the shared one or,
  // with `own`, this instance's (the row exists only when the instance has one).
  std::optional<ReplyPool> reply = std::nullopt;
  bool own = false;
};

std::optional<std::string> mgmt(const amqp::AmqpPoolKeys& k) { return k.mgmt; }
std::optional<std::string> vm(const amqp::AmqpPoolKeys& k) { return k.vm; }
std::optional<std::string> nodeside(const amqp::AmqpPoolKeys& k) { return k.nodeside; }
std::optional<std::string> storage(const amqp::AmqpPoolKeys& k) { return k.storage; }
std::optional<std::string> net(const amqp::AmqpPoolKeys& k) { return k.net; }
std::optional<std::string> edge(const amqp::AmqpPoolKeys& k) { return k.edge; }
std::optional<std::string> imgdistr(const amqp::AmqpPoolKeys& k) { return k.imgdistr; }
std::optional<std::string> san(const amqp::AmqpPoolKeys& k) { return k.san; }
std::optional<std::string> ndmp(const amqp::AmqpPoolKeys& k) { return k.ndmp; }

using CE = CallbackEntries;
// Start order. The SAN reply and NDMP event consumers exist exactly when their pools were
// registered (the feature option on and the credentials given); the instance's own reply queues
// (18 to 24) exactly when DISPATCHER_INSTANCE is set.
constexpr std::size_t kConsumerCount = 24;
const std::array<ConsumerRow, kConsumerCount> kConsumers = {{
    {1, "dispatch", mgmt, true, "dispatch", Ack::Manual, "dispatch", Loop::Acked, When::Always, {},
     "Dispatch consumer stopped", nullptr},
    {2, "auth", mgmt, true, "auth_Q3", Ack::Manual, "auth", Loop::Acked, When::Always, {}, "Auth consumer stopped",
     nullptr},
    {3, "console event", mgmt, false, "event_queue", Ack::Event, "console event", Loop::Sequential, When::Tolerated,
     "console event consumer not started: {}", "console event consumer stopped", &CE::handle_console_event},
    {4, "net reply", net, true, "reply_queue", Ack::Manual, "NET reply", Loop::Acked, When::Always, {},
     "NET reply consumer stopped", nullptr, &CE::handle_net_reply, "net_reply", ReplyPool::Net},
    {5, "net event", net, false, "event_queue", Ack::Event, "NET bootstrap", Loop::Sequential, When::Always, {},
     "NET event consumer stopped", &CE::handle_net_bootstrap},
    {6, "v4 VI dispatch", vm, true, "2dispatcher", Ack::Manual, "v4 VI dispatch", Loop::Acked, When::Always, {},
     "v4 VI dispatch consumer stopped", nullptr, &CE::handle_vi_reply, "vi_reply", ReplyPool::Vm},
    {7, "v4 VI event", vm, true, "vm_event", Ack::Event, "v4 VI event", Loop::Sequential, When::Always, {},
     "v4 VI event consumer stopped", &CE::handle_vi_event},
    {8, "STOR reply", storage, true, "reply_queue", Ack::Manual, "STOR reply", Loop::Acked, When::Always, {},
     "STOR reply consumer stopped", nullptr, &CE::handle_stor_reply, "stor_reply", ReplyPool::Storage},
    {9, "STOR dispatch", storage, false, "dispatch", Ack::Event, "STOR dispatch", Loop::Sequential, When::Always, {},
     "STOR dispatch consumer stopped", &CE::handle_stor_dispatch},
    {10, "Edge reply", edge, true, "reply_queue", Ack::Manual, "Edge reply", Loop::Acked, When::Always, {},
     "Edge reply consumer stopped", nullptr, &CE::handle_edge_reply, "edge_reply", ReplyPool::Edge},
    {11, "Edge bootstrap", edge, false, "event_queue", Ack::Event, "Edge bootstrap", Loop::Sequential, When::Always,
     {}, "Edge bootstrap event consumer stopped", &CE::handle_edge_bootstrap},
    {12, "SAN reply", san, true, "reply_queue", Ack::Manual, "SAN reply", Loop::Acked, When::San,
     "SAN reply consumer not started: {}", "SAN reply consumer stopped", nullptr, &CE::handle_san_reply, "san_reply",
     ReplyPool::San},
    {13, "NS reply", nodeside, true, "reply_queue", Ack::Manual, "NS reply", Loop::Acked, When::Always, {},
     "NS reply consumer stopped", nullptr, &CE::handle_ns_reply, "ns_reply", ReplyPool::Nodeside},
    {14, "NS event", nodeside, false, "event_queue", Ack::Event, "NS event", Loop::Sequential, When::Always, {},
     "NS event consumer stopped", &CE::handle_ns_event, nullptr, "ns_event"},
    {15, "NS timer", nodeside, false, "timer", Ack::Auto, "NS timer", Loop::Concurrent, When::Always, {},
     "NS timer consumer stopped", &CE::handle_ns_timer, nullptr, "ns_timer"},
    {16, "NDMP event", ndmp, false, "event_queue", Ack::Event, "NDMP event", Loop::Sequential, When::Ndmp,
     "NDMP consumer not started: {}", "NDMP event consumer stopped", &CE::handle_ndmp_event},
    // Sequential: an import relies on the distributor's events arriving in queue order.
    {17, "image_distr event", imgdistr, false, "event", Ack::Event, "image_distr event", Loop::Sequential,
     When::Tolerated, "image_distr consumer not started: {}", "image_distr event consumer stopped",
     &CE::handle_image_distr_event},
    // This instance's reply queues, read by the same entries as the shared ones.
    {18, "net instance reply", net, false, {}, Ack::Manual, "NET instance reply", Loop::Acked, When::Always, {},
     "NET instance reply consumer stopped", nullptr, &CE::handle_net_reply, "net_reply", ReplyPool::Net, true},
    {19, "v4 VI instance reply", vm, false, {}, Ack::Manual, "v4 VI instance reply", Loop::Acked, When::Always, {},
     "v4 VI instance reply consumer stopped", nullptr, &CE::handle_vi_reply, "vi_reply", ReplyPool::Vm, true},
    {20, "STOR instance reply", storage, false, {}, Ack::Manual, "STOR instance reply", Loop::Acked, When::Always, {},
     "STOR instance reply consumer stopped", nullptr, &CE::handle_stor_reply, "stor_reply", ReplyPool::Storage, true},
    {21, "Edge instance reply", edge, false, {}, Ack::Manual, "Edge instance reply", Loop::Acked, When::Always, {},
     "Edge instance reply consumer stopped", nullptr, &CE::handle_edge_reply, "edge_reply", ReplyPool::Edge, true},
    {22, "SAN instance reply", san, false, {}, Ack::Manual, "SAN instance reply", Loop::Acked, When::San,
     "SAN instance reply consumer not started: {}", "SAN instance reply consumer stopped", nullptr,
     &CE::handle_san_reply, "san_reply", ReplyPool::San, true},
    {23, "NS instance reply", nodeside, false, {}, Ack::Manual, "NS instance reply", Loop::Acked, When::Always, {},
     "NS instance reply consumer stopped", nullptr, &CE::handle_ns_reply, "ns_reply", ReplyPool::Nodeside, true},
    // Sequential and tolerated as the shared event queue is.
    {24, "image_distr instance event", imgdistr, false, {}, Ack::Event, "image_distr instance event",
     Loop::Sequential, When::Tolerated, "image_distr instance consumer not started: {}",
     "image_distr instance event consumer stopped", &CE::handle_image_distr_instance_event, nullptr, {},
     ReplyPool::Imgdistr, true},
}};

// The loops start in this order (by consumer number), an instance's reply queue after the shared one.
constexpr std::array<int, kConsumerCount> kSpawnOrder = {2,  4,  18, 5,  6,  19, 7,  8,  20, 9,  10, 21,
                                                         11, 1,  13, 23, 14, 15, 16, 12, 22, 17, 24, 3};
// The acknowledged consumers' channels are closed in this order at the teardown.
constexpr std::array<int, 13> kCloseOrder = {1, 4, 6, 8, 10, 13, 12, 18, 19, 20, 21, 23, 22};

const ConsumerRow& consumer_row(int number) { return kConsumers[static_cast<std::size_t>(number - 1)]; }

// The dispatch and the login queue: their bodies come from clients, bounded by REQUEST_MAX_BYTES.
bool client_queue(const ConsumerRow& c) { return c.number == 1 || c.number == 2; }

// The queue a row reads; none for an instance's own queue when DISPATCHER_INSTANCE is unset.
std::optional<std::string> queue_of(const ConsumerRow& c, const config::Config& cfg) {
  if (c.reply) return c.own ? amqp::own_reply_queue(cfg, *c.reply) : amqp::shared_reply_queue(cfg, *c.reply);
  return c.prefixed ? cfg.amqp_queue_prefix + std::string(c.queue) : std::string(c.queue);
}

// The reply queues this instance's commands name: their consumers keep going while the requests
// in flight drain at the stop, so that a reply they wait for still arrives.
bool drains_last(const ConsumerRow& c, const config::Config& cfg) {
  if (!c.reply) return false;
  return c.own || !amqp::own_reply_queue(cfg, *c.reply);
}

struct AmqpConsumer {
  std::shared_ptr<rmq::Channel> channel;
  rmq::DeliveryReceiver stream;
};

asio::awaitable<Result<AmqpConsumer, DispatcherError>> start_consumer(std::string vhost, std::string queue,
                                                                      std::string_view label, std::uint16_t prefetch,
                                                                      std::optional<std::int32_t> priority,
                                                                      bool manual_ack,
                                                                      std::optional<std::uint64_t> max_body_bytes) {
  // A connection of its own, so flow control on a publishing connection never stalls deliveries.
  auto channel = co_await rmq::RabbitPools::get_consumer_channel(
      vhost, rmq::QosSettings{.prefetch_size = 0, .prefetch_count = prefetch, .global = false});
  if (!channel)
    co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to get {} channel: {}", label, channel.error())));
  NLOG_INFO(kLogTarget, "Starting {} consumer (vhost={}, queue={}, prefetch={}, priority={}, manual_ack={})", label, vhost,
            queue, prefetch, priority ? fmt::format("Some({})", *priority) : std::string("None"), manual_ack);
  rmq::ConsumeArgs args{.queue = queue, .consumer_tag = "", .no_ack = !manual_ack, .max_body_bytes = max_body_bytes};
  if (priority) args.arguments.emplace("x-priority", rmq::FieldValue::typed('I', std::int64_t{*priority}));
  auto stream = co_await rmq::create_consumer(*channel, std::move(args));
  if (!stream)
    co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to create {} consumer: {}", label, stream.error())));
  co_return AmqpConsumer{std::make_shared<rmq::Channel>(std::move(*channel)), std::move(*stream)};
}

asio::awaitable<Result<AmqpConsumer, DispatcherError>> start_manual_ack_consumer(
    std::string vhost, std::string queue, std::string_view label, std::uint16_t prefetch,
    std::optional<std::uint64_t> max_body_bytes) {
  return start_consumer(std::move(vhost), std::move(queue), label, prefetch, std::nullopt, true, max_body_bytes);
}
asio::awaitable<Result<AmqpConsumer, DispatcherError>> start_auto_ack_consumer(std::string vhost, std::string queue,
                                                                               std::string_view label,
                                                                               std::uint16_t prefetch) {
  return start_consumer(std::move(vhost), std::move(queue), label, prefetch, std::nullopt, false, std::nullopt);
}
asio::awaitable<Result<AmqpConsumer, DispatcherError>> start_event_consumer(std::string vhost, std::string queue,
                                                                            std::string_view label,
                                                                            std::uint16_t prefetch) {
  return start_consumer(std::move(vhost), std::move(queue), label, prefetch, kEventPriority, false, std::nullopt);
}

// The entry of an area this build has no handler for: the delivery is logged and acknowledged.
DeliveryEntry unhandled(std::string_view label) {
  return [label](rmq::Delivery d) -> asio::awaitable<Outcome> {
    NLOG_WARN(kLogTarget, "{} delivery not handled (routing_key={}, correlation_id={}, body_len={})", label,
              d.deliver.routing_key, d.properties.correlation_id.value_or("<NULL>"), d.body.size());
    co_return Outcome{};
  };
}

// Blocks from kHeapThreshold up come straight from the system and go straight back, and an
// arena keeps at most that much free at its top. Left alone, glibc raises both thresholds to
// the largest block freed (the mmap one up to 32 MiB, the trim one to twice that), after which
// every arena holds that much for good once a round of large bodies went through: no trim
// releases the top of an arena other than the main one.
constexpr int kHeapThreshold = 256 * 1024;

void fix_heap_thresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kHeapThreshold);
  });
}

// What the parse of a large body leaves in the allocator's free lists goes back to the system
// as well. At most one trim a second; a trim skipped meanwhile is made by one delivery that waits
// out the second, so the end of a burst is released too.
constexpr std::size_t kTrimAbove = std::size_t{1} << 20;
constexpr std::chrono::seconds kTrimEvery{1};

struct HeapTrims {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last{};
  bool pending = false;
};

asio::awaitable<void> release_heap_after(std::size_t body_size) {
  if (body_size < kTrimAbove) co_return;
  static HeapTrims trims;
  std::optional<std::chrono::steady_clock::time_point> wait_until;
  {
    std::lock_guard lock(trims.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - trims.last >= kTrimEvery) {
      trims.last = now;
    } else if (trims.pending) {
      co_return;
    } else {
      trims.pending = true;
      wait_until = trims.last + kTrimEvery;
    }
  }
  if (wait_until) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *wait_until);
    auto [stopping] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(trims.mutex);
      trims.pending = false;
      trims.last = std::chrono::steady_clock::now();
    }
    if (stopping) co_return;
  }
  ::malloc_trim(0);
}

// A client body over REQUEST_MAX_BYTES, refused unread: nothing is parsed or journalled. The
// dispatch queue answers -32600 with a null id, the login queue in the shape of its replies.
asio::awaitable<Outcome> refuse_too_large(const services::Services& services, std::string_view label, bool login,
                                          rmq::Delivery d, std::uint64_t size) {
  const auto limit = services.config.request_max_bytes;
  NLOG_WARN(kLogTarget, "{} message of {} bytes refused unread (the limit is {})", label, size, limit);
  if (!d.properties.reply_to) co_return Outcome{};
  const std::string text = fmt::format("Request too large: {} bytes, the limit is {}", size, limit);
  auto& replies = *services.mgmt_reply;
  if (login) {
    const auto& id = d.properties.correlation_id;
    const nlohmann::json reply = {{"error", {{"code", jsonrpc::kInvalidRequestCode}, {"message", text}}},
                                  {"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)},
                                  {"jsonrpc", jsonrpc::kVersion}};
    auto sent = co_await publish_login_reply(replies, reply.dump(), *d.properties.reply_to);
    if (!sent)
      co_return unexpected(DispatcherError::AmqpError(fmt::format("Failed to publish auth reply: {}", sent.error())));
    co_return Outcome{};
  }
  auto response = jsonrpc::JsonRpcResponse::error(jsonrpc::JsonRpcError{.code = jsonrpc::kInvalidRequestCode,
                                                                          .message = text});
  response.null_id = true;
  co_return co_await publish_client_reply(replies, response.to_json_text(), *d.properties.reply_to,
                                          d.properties.correlation_id.value_or("unknown"));
}

// The client queues' deliveries: a body over the limit refused before anything reads it, the heap
// a large one used released after it.
asio::awaitable<Outcome> bounded_client_delivery(std::shared_ptr<services::Services> services, std::string_view label,
                                                 bool login, ProgressDeliveryEntry entry, rmq::Delivery d,
                                                 DeliveryProgress progress) {
  // A body over the consumer's bound arrives without its bytes, only its size.
  const std::uint64_t size = d.dropped_body_size.value_or(d.body.size());
  const std::size_t held = d.body.size();
  Outcome r;
  if (size > services->config.request_max_bytes) {
    progress.mark_begun();
    r = co_await refuse_too_large(*services, label, login, std::move(d), size);
  } else {
    r = co_await entry(std::move(d), std::move(progress));
  }
  co_await release_heap_after(held);
  co_return r;
}

}  // namespace

nivaro_observability::Span request_span(const rmq::Delivery& d) {
  auto ctx_headers = [&](const char* key) -> std::string {
    if (!d.properties.headers) return {};
    auto it = d.properties.headers->find(key);
    if (it == d.properties.headers->end()) return {};
    return amqp::field_value_text(it->second).value_or("");
  };
  return nivaro_observability::Span::root(
      "request", {{"rpc_id", d.properties.correlation_id.value_or("unknown")},
                  {"sync", ctx_headers("sync") == "1"},
                  {"vhost", ctx_headers("vhost")},
                  {"remote", ctx_headers("remote")},
                  {"method", std::string()},
                  {"uid", std::string()}});
}

nivaro_observability::Span callback_span(std::string_view callback, const rmq::Delivery& d) {
  std::string rpc_id;
  if (callback == "ns_timer") {
    rpc_id = "timer";
  } else if (callback == "ns_event") {
    rpc_id = "event";
  } else if (d.properties.correlation_id) {
    rpc_id = *d.properties.correlation_id;
  } else if (callback == "ns_reply" || callback == "edge_reply") {
    return nivaro_observability::Span();  // their entries refuse a reply without a correlation id before any work
  } else {
    rpc_id = "unknown";
  }
  return nivaro_observability::Span::root("callback", {{"rpc_id", std::move(rpc_id)},
                                                       {"callback", std::string(callback)}});
}

asio::awaitable<Outcome> handle_dispatch_delivery(const CoreEntries& entries, rmq::Delivery delivery,
                                                  DeliveryProgress progress) {
  auto ctx = MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  // The context has its own copy, and this frame lives as long as the request.
  std::string().swap(delivery.body);
  std::string rpc_id = ctx.correlation_id.value_or("unknown");
  const bool redelivered = delivery.deliver.redelivered;
  co_return co_await entries.process_request(std::move(ctx), std::move(rpc_id), redelivered, std::move(progress));
}

asio::awaitable<void> close_consumer_channel(rmq::Channel& channel, std::string_view label,
                                             std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto closed = co_await (channel.close() || timer.async_wait(asio::use_awaitable));
  if (closed.index() == 1) {
    const auto shown = bound.count() % 1000 == 0 ? fmt::format("{}s", bound.count() / 1000)
                                                 : fmt::format("{}ms", bound.count());
    NLOG_WARN(kLogTarget, "Timed out closing {} channel after {}, continuing teardown", label, shown);
  } else if (auto& r = std::get<0>(closed); !r) {
    NLOG_WARN(kLogTarget, "Failed to close {} channel: {}", label, r.error().to_string());
  }
}

struct ConsumerAttempts::State {
  std::shared_ptr<services::Services> services;
  CoreEntries core;
  CallbackEntries callbacks;
  background::MigrationPipelines pipelines;
  ConsumerGroups groups;
  Options options;
  // Active migrations are resumed once per process: after a reconnect their pipelines still run.
  bool migrations_recovered = false;
  // The channels of the attempt running (or abandoned), by consumer number; kept until its
  // teardown so that unacknowledged deliveries go back to the broker only then.
  std::array<std::shared_ptr<rmq::Channel>, kConsumerCount> channels;

  // Where a row's loop and deliveries run.
  ConsumerGroups groups_of(const ConsumerRow& c) const {
    if (options.replies && drains_last(c, services->config)) return *options.replies;
    return groups;
  }

  DeliveryEntry entry_of(const ConsumerRow& c) const {
    if (c.number == 1) {
      if (!core.process_request) return unhandled(c.loop_label);
      return [core = core](rmq::Delivery d) { return handle_dispatch_delivery(core, std::move(d)); };
    }
    if (c.number == 2) {
      if (!core.handle_auth_message) return unhandled(c.loop_label);
      return [entry = core.handle_auth_message](rmq::Delivery d) {
        return entry(MessageContext::from_delivery(d.properties, d.deliver, d.body));
      };
    }
    if (!c.entry) return unhandled(c.loop_label);
    const auto& e = callbacks.*(c.entry);
    return e ? e : unhandled(c.loop_label);
  }

  // The entry of an acknowledged loop that marks its delivery's progress; none: the loop runs
  // entry_of's, whose deliveries count as untouched until acknowledged. The client queues'
  // entries take bodies up to the configured size only.
  ProgressDeliveryEntry acked_entry_of(const ConsumerRow& c) const {
    if (client_queue(c)) {
      ProgressDeliveryEntry entry;
      if (c.number == 1 && core.process_request) {
        entry = [core = core](rmq::Delivery d, DeliveryProgress progress) {
          return handle_dispatch_delivery(core, std::move(d), std::move(progress));
        };
      } else if (c.number == 2 && core.handle_auth_message) {
        entry = [login = entry_of(c)](rmq::Delivery d, DeliveryProgress) { return login(std::move(d)); };
      } else {
        return {};
      }
      return [services = services, label = c.loop_label, login = c.number == 2, entry = std::move(entry)](
                 rmq::Delivery d, DeliveryProgress progress) {
        return bounded_client_delivery(services, label, login, entry, std::move(d), std::move(progress));
      };
    }
    if (!c.progress_entry) return {};
    return callbacks.*(c.progress_entry);
  }

  void release_all() {
    for (auto& ch : channels) ch.reset();
  }

  asio::awaitable<Outcome> run_consumers();
};

asio::awaitable<Outcome> ConsumerAttempts::State::run_consumers() {
  using namespace asio::experimental::awaitable_operators;
  fix_heap_thresholds();  // before the first client body
  const auto& cfg = services->config;
  const auto& keys = services->amqp;
  const auto prefetch = cfg.amqp_prefetch_count;
  auto& replies = *services->mgmt_reply;
  std::array<std::optional<rmq::DeliveryReceiver>, kConsumerCount> streams;

  for (const auto& c : kConsumers) {
    auto key = c.key(keys);
    if (!key) continue;  // SAN and NDMP without their pools
    auto queue = queue_of(c, cfg);
    if (!queue) continue;  // no reply queues of its own without DISPATCHER_INSTANCE
    // The client queues' bodies over the limit are dropped as they arrive, so that the deliveries
    // held at once come to at most the prefetch count times the limit.
    const auto max_body = client_queue(c) ? std::optional(cfg.request_max_bytes) : std::nullopt;
    auto started = c.ack == Ack::Manual ? co_await start_manual_ack_consumer(*key, *queue, c.start_label, prefetch, max_body)
                   : c.ack == Ack::Auto ? co_await start_auto_ack_consumer(*key, *queue, c.start_label, prefetch)
                                        : co_await start_event_consumer(*key, *queue, c.start_label, prefetch);
    if (!started) {
      if (c.when == When::Always) {
        release_all();
        co_return unexpected(std::move(started.error()));
      }
      NLOG_WARN(kLogTarget, fmt::runtime(c.not_started), started.error().to_string());
      continue;
    }
    channels[c.number - 1] = std::move(started->channel);
    streams[c.number - 1] = std::move(started->stream);

    if (c.number == 1) {
      auto reply_channel = co_await rmq::RabbitPools::get_channel(keys.mgmt);
      if (!reply_channel) {
        release_all();
        co_return unexpected(
            DispatcherError::AmqpError(fmt::format("Failed to get mgmt reply channel: {}", reply_channel.error())));
      }
      replies.set_mgmt_reply_channel(std::move(*reply_channel));
      NLOG_INFO(kLogTarget, "Persistent mgmt reply channel created");
    }
  }
  NLOG_INFO(kLogTarget, "Dispatcher initialized and running (cluster_id: {}, node_quantity: {})", cfg.cluster_id,
            cfg.cluster_node_quantity);

  // Each loop reports its end here, by consumer number.
  auto ended = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, int)>>(
      co_await asio::this_coro::executor, kConsumers.size());
  for (int number : kSpawnOrder) {
    auto& stream = streams[number - 1];
    if (!stream) continue;
    const auto& c = consumer_row(number);
    ConsumerLoop loop{.label = c.loop_label,
                      .stream = std::move(*stream),
                      .entry = entry_of(c),
                      .acked_entry = c.loop == Loop::Acked ? acked_entry_of(c) : ProgressDeliveryEntry(),
                      .span = number == 1      ? DeliverySpan(request_span)
                              : c.callback.empty() ? DeliverySpan()
                                                   : DeliverySpan([name = c.callback](const rmq::Delivery& d) {
                                                       return callback_span(name, d);
                                                     }),
                      .on_end = [ended, number] { (void)ended->try_send(boost::system::error_code{}, number); }};
    const ConsumerGroups where = groups_of(c);
    switch (c.loop) {
      case Loop::Concurrent: spawn_concurrent_consumer(where, std::move(loop)); break;
      case Loop::Acked: spawn_acked_consumer(where, std::move(loop)); break;
      case Loop::Sequential: spawn_sequential_consumer(where, std::move(loop)); break;
    }
  }

  if (!migrations_recovered) {
    migrations_recovered = true;
    co_await background::recover_active_migrations(services->postgres, cfg, instance_name(cfg), pipelines,
                                                   *services->tasks);
  }

  auto woke = co_await (ended->async_receive(asio::use_awaitable) || replies.wait_failed());
  if (woke.index() == 0)
    NLOG_WARN(kLogTarget, fmt::runtime(consumer_row(std::get<0>(woke)).stopped));
  else
    NLOG_WARN(kLogTarget, "Mgmt reply channel failed, restarting all consumers");

  // Teardown: the loops are stopped (their deliveries in flight go on), the reply channel
  // emptied, the acknowledged consumers' channels closed one after another.
  groups.loops.cancel();
  if (options.replies) options.replies->loops.cancel();
  replies.clear_mgmt_reply_channel();
  for (int number : kCloseOrder) {
    if (auto ch = std::move(channels[number - 1]))
      co_await close_consumer_channel(*ch, consumer_row(number).loop_label, options.close_bound);
  }
  release_all();
  co_await groups.loops.join(std::chrono::seconds(2));
  if (options.replies) co_await options.replies->loops.join(std::chrono::seconds(2));
  co_return Outcome{};
}

ConsumerAttempts::ConsumerAttempts(std::shared_ptr<services::Services> services, CoreEntries core,
                                   CallbackEntries callbacks, background::MigrationPipelines pipelines, ConsumerGroups groups,
                                   Options options)
    : state_(std::make_unique<State>(State{std::move(services), std::move(core), std::move(callbacks),
                                           std::move(pipelines), groups, options})) {}

ConsumerAttempts::ConsumerAttempts(std::shared_ptr<services::Services> services, CoreEntries core,
                                   CallbackEntries callbacks, background::MigrationPipelines pipelines, ConsumerGroups groups)
    : ConsumerAttempts(std::move(services), std::move(core), std::move(callbacks), std::move(pipelines), groups,
                       Options{}) {}

ConsumerAttempts::~ConsumerAttempts() = default;

asio::awaitable<Outcome> ConsumerAttempts::run_consumer_attempt() {
  auto& s = *state_;
  auto declared = co_await amqp::declare_amqp_topology(s.services->config, s.services->cluster_options,
                                                       s.services->postgres);
  if (!declared) co_return declared;
  co_return co_await s.run_consumers();
}

asio::awaitable<void> ConsumerAttempts::close_held_channels() {
  auto& s = *state_;
  for (int number : kCloseOrder) {
    if (auto ch = std::move(s.channels[number - 1]))
      co_await close_consumer_channel(*ch, consumer_row(number).loop_label, s.options.close_bound);
  }
  s.release_all();
}

}  // namespace ndd::road
