#include "init/wiring.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/event_threads.hpp"
#include "background/image_import/events.hpp"
#include "background/image_import/pipeline.hpp"
#include "domain/os_library/source_access.hpp"
#include "frame/port_source.hpp"
#include "publish/image_distributor.hpp"
#include "publish/storage.hpp"
#include "callbacks/console/area.hpp"
#include "callbacks/image_distributor/area.hpp"
#include "callbacks/edge/area.hpp"
#include "callbacks/edge/bootstrap.hpp"
#include "callbacks/ndmp/area.hpp"
#include "callbacks/network/area.hpp"
#include "callbacks/network/bootstrap.hpp"
#include "callbacks/node/events.hpp"
#include "callbacks/node/area.hpp"
#include "callbacks/node/timer.hpp"
#include "callbacks/storage/stor_events.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "callbacks/shared/context.hpp"
#include "callbacks/shared/orphan.hpp"
#include "domain/vm/reverts.hpp"
#include "domain/vm/compute_migration.hpp"
#include "domain/vm/storage_migration.hpp"
#include "background/async_timeout.hpp"
#include "callbacks/vm/event.hpp"
#include "frame/agent_port.hpp"
#include "auth/grants_cache.hpp"
#include "auth/login.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "db/pipeline.hpp"
#include "security_log/emit.hpp"
#include "security_log/security_log.hpp"
#include "methods/os_image/golden_image_remove.hpp"
#include "road/audit.hpp"
#include "publish/network.hpp"
#include "background/counters.hpp"
#include "completion/reply_marks.hpp"
#include "background/maintenance.hpp"
#include "background/net_inventory.hpp"
#include "road/recovery_pass.hpp"
#include "background/stor_refeeder.hpp"
#include "background/timer.hpp"
#include "road/intake.hpp"
#include "road/login.hpp"
#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "road/instance.hpp"
#include "road/mgmt_reply.hpp"
#include "road/request_core.hpp"
#include "router/route_table.hpp"
#include "router/router.hpp"
#include "stores/request_stores.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::init {

namespace asio = boost::asio;
using error::DispatcherError;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::wiring";

// Everything the entries share. The cores hold references into it, so it is never moved; their
// own callbacks hold it weakly (the entries hold it), so it does not keep itself alive.
struct Road {
  explicit Road(std::shared_ptr<services::Services> s)
      : services(std::move(s)),
        hashing(core::runtime::make_blocking_pool(
            std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8))) {}

  std::shared_ptr<services::Services> services;
  background::ApiRequestCounters counters;
  stores::RequestStores stores;
  // Where the bcrypt comparisons of the logins run.
  std::shared_ptr<core::runtime::BlockingPool> hashing;
  std::optional<road::RequestCore> request;
  std::optional<road::LoginCore> login;
  // What the reply areas reach the agents through.
  std::optional<frame::AgentPort> agents;
  // What every reply area is handed (its events and timers too).
  std::optional<callbacks::ReplyAreaContext> replies;
  // The asynchronous time-out's finaliser, shared by the maintenance pass and the orphan replies.
  std::optional<background::FinalizeDeps> finalize;
  std::optional<callbacks::console::ConsoleEventContext> console;
  // What the image distributor's events and a storage agent's refused receive tell the running import.
  std::shared_ptr<background::image_import::ImportEventChannel> import_events;
  // One for the shared event queue, one for this instance's own (which alone hears its status lists).
  std::optional<callbacks::image_distributor::DistributorEventContext> image_distr;
  std::optional<callbacks::image_distributor::DistributorEventContext> image_distr_own;
  std::shared_ptr<background::image_import::ImageImportPipeline> imports;
  std::optional<callbacks::node::NsEventContext> ns_event;
  std::optional<callbacks::network::NetBootstrapContext> net_bootstrap;

  void emit(core::security::SecurityEvent event) const {
    security_log::emit_or_report(services->security_log.get(), std::move(event), kLogTarget);
  }
};

// Where the road's emitters send their security events: the log, while the road exists (a
// stopping road's late events are lost, and said so).
core::security::SecurityEventSink road_emitter(const std::shared_ptr<Road>& road) {
  return [road = std::weak_ptr<Road>(road)](core::security::SecurityEvent event) {
    if (auto held = road.lock())
      held->emit(std::move(event));
    else
      core::security::report_lost_security_event(kLogTarget, event.event_type);
  };
}

// The audit of a relayed request's outcome, once its agent's reply completed it.
asio::awaitable<void> audit_completion(std::shared_ptr<Road> road, db::entities::api_request::AuditSubject subject,
                                       bool success) {
  if (!road) co_return;
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const nlohmann::json& params = subject.params ? *subject.params : kNoParams;
  co_await road::audit_request([road](core::security::SecurityEvent event) { road->emit(std::move(event)); },
                                     road->services->postgres, subject.method, params, success, subject.an_user,
                                     subject.username, std::nullopt, subject.id);
}

asio::awaitable<Result<void, DispatcherError>> publish_reply(std::shared_ptr<Road> road, std::string body,
                                                             std::string reply_to, std::string rpc_id) {
  if (!road || !road->services->mgmt_reply)
    co_return unexpected(DispatcherError::AmqpError("mgmt reply channel not initialized"));
  co_return co_await road::publish_client_reply(*road->services->mgmt_reply, std::move(body),
                                                      std::move(reply_to), std::move(rpc_id));
}

// An agent reply whose job is gone: the request, if still open and this instance's to finish, is
// finalised with the time-out's compensation under the reply lock the reply area holds.
asio::awaitable<void> record_orphan(std::shared_ptr<Road> road, std::string rpc_id, nlohmann::json reply,
                                   std::string context) {
  if (!road) co_return;
  co_await callbacks::record_orphan_reply(road->services->postgres, road->services->config, std::move(rpc_id),
                                          std::move(reply), std::move(context), &*road->finalize);
}

asio::awaitable<Result<void, std::string>> publish_login(std::shared_ptr<Road> road, std::string body,
                                                         std::string reply_to) {
  if (!road || !road->services->mgmt_reply) co_return unexpected(std::string("mgmt reply channel not initialized"));
  co_return co_await road::publish_login_reply(*road->services->mgmt_reply, std::move(body),
                                                     std::move(reply_to));
}

// The entries hold the road by value: a request still draining after its consumer stopped keeps
// what it uses.
asio::awaitable<Result<void, DispatcherError>> serve_request(std::shared_ptr<Road> road,
                                                             amqp::MessageContext context, std::string rpc_id,
                                                             road::DeliveryProgress progress) {
  const bool sync = context.headers.sync;
  co_return co_await road::process_request(*road->request, context, sync, std::move(rpc_id),
                                                 std::move(progress));
}

asio::awaitable<Result<road::LoginSuccess, DispatcherError>> check_login(
    std::shared_ptr<Road> road, db::PgPool pool, std::string username, std::string password,
    std::optional<std::string> vhost, std::optional<std::string> remote, std::optional<core::Uuid> request_id) {
  const ndd::auth::LoginDeps deps{
      .pool = std::move(pool),
      .hashing = road->hashing,
      .emit = [road](core::security::SecurityEvent event) { road->emit(std::move(event)); },
  };
  auto outcome = co_await ndd::auth::login(deps, std::move(username), std::move(password), std::move(vhost),
                                            std::move(remote), std::move(request_id));
  if (!outcome) co_return unexpected(std::move(outcome.error()));
  co_return road::LoginSuccess{.user_id = outcome->uid,
                                     .must_change_password = outcome->must_change_password,
                                     .has_admin_rights = outcome->has_admin_rights,
                                     .token = std::move(outcome->cookie)};
}

asio::awaitable<Result<void, DispatcherError>> serve_login(std::shared_ptr<Road> road,
                                                           amqp::MessageContext context) {
  co_return co_await road::handle_auth_message(*road->login, context);
}

// One delivery of a reply area's queue: the area's entry, given the reply areas' context.
template <auto Entry>
asio::awaitable<Result<void, DispatcherError>> serve_reply(std::shared_ptr<Road> road,
                                                           nivaro_rabbitmq::Delivery delivery,
                                                           road::DeliveryProgress progress) {
  co_return co_await Entry(*road->replies, delivery, std::move(progress));
}

// The consumer's entry of a reply area: one line of the wiring per area.
template <auto Entry>
road::ProgressDeliveryEntry reply_entry(const std::shared_ptr<Road>& road) {
  return [road](nivaro_rabbitmq::Delivery delivery, road::DeliveryProgress progress) {
    return serve_reply<Entry>(road, std::move(delivery), std::move(progress));
  };
}

asio::awaitable<Result<void, DispatcherError>> serve_vi_event(std::shared_ptr<Road> road,
                                                              nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await callbacks::vm::handle_vm_agent_event(*road->replies, context);
}

// The NDMP agent's events, one at a time in queue order.
asio::awaitable<Result<void, DispatcherError>> serve_ndmp_event(std::shared_ptr<Road> road,
                                                                 nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  const callbacks::ndmp::NdmpEventContext ndmp{
      .postgres = [road]() -> Result<db::PgPool, DispatcherError> { return road->services->postgres; },
      .publisher = road->services->config.amqp_ndmp_agent_user};
  co_return co_await callbacks::ndmp::handle_ndmp_event(ndmp, context);
}

asio::awaitable<Result<void, DispatcherError>> serve_console_event(std::shared_ptr<Road> road,
                                                                    nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  callbacks::console::handle_console_event(*road->console, context);
  co_return Result<void, DispatcherError>{};
}

asio::awaitable<Result<void, DispatcherError>> serve_image_distr_event(
    std::shared_ptr<Road> road, const callbacks::image_distributor::DistributorEventContext& ctx,
    nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  callbacks::image_distributor::handle_image_distr_event(ctx, context);
  co_return Result<void, DispatcherError>{};
}

// What every reply area is handed: the road's stores (its reply locks with them), the client reply writer, the
// orphan recorder that finalises through the time-out's finaliser, and the completion audit.
callbacks::ReplyAreaContext reply_area_context(const std::shared_ptr<Road>& road) {
  const services::Services& services = *road->services;
  return callbacks::ReplyAreaContext{
      .postgres = services.postgres,
      .stores = road->stores,
      .config = services.config,
      .cluster_options = services.cluster_options,
      .agents = *road->agents,
      .publish_client_reply =
          [road = std::weak_ptr<Road>(road)](std::string reply_to, std::string correlation_id, std::string body) {
            return publish_reply(road.lock(), std::move(body), std::move(reply_to), std::move(correlation_id));
          },
      .record_orphan =
          [road = std::weak_ptr<Road>(road)](std::string rpc_id, nlohmann::json reply, std::string context) {
            return record_orphan(road.lock(), std::move(rpc_id), std::move(reply), std::move(context));
          },
      .audit_completion =
          [road = std::weak_ptr<Road>(road)](db::entities::api_request::AuditSubject subject, bool success) {
            return audit_completion(road.lock(), std::move(subject), success);
          },
      .security_log = services.security_log,
      .recovery = services.recovery,
      .tasks = services.tasks,
      .reply_marks = road->request->reply_marks,
      .count_reply_failure = [road = std::weak_ptr<Road>(road)] {
        if (auto held = road.lock()) held->counters.count_reply_failure();
      },
      .request_deadline = road->request->request_deadline,
      .import_events = road->import_events.get(),
      .broker_accounts = services.broker_accounts,
  };
}

asio::awaitable<Result<void, DispatcherError>> serve_ns_event(std::shared_ptr<Road> road,
                                                              nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await callbacks::node::handle_ns_event(*road->ns_event, context);
}

// The network agents' bootstrap requests, one at a time in arrival order.
asio::awaitable<Result<void, DispatcherError>> serve_net_bootstrap(std::shared_ptr<Road> road,
                                                                   nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await callbacks::network::net_bootstrap_event(*road->net_bootstrap, context);
}

asio::awaitable<Result<void, DispatcherError>> serve_ns_timer(std::shared_ptr<Road> road,
                                                              nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await callbacks::node::handle_ns_timer(*road->replies, context);
}

// The edge routers' bootstrap requests, one at a time in arrival order.
asio::awaitable<Result<void, DispatcherError>> serve_edge_bootstrap(std::shared_ptr<Road> road,
                                                                    nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await callbacks::edge::handle_edge_bootstrap_event(*road->replies, context);
}

// The storage agents' start and stop notifications, one at a time in arrival order.
asio::awaitable<Result<void, DispatcherError>> serve_stor_dispatch(std::shared_ptr<Road> road,
                                                                   nivaro_rabbitmq::Delivery delivery) {
  const auto context = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_await callbacks::storage::handle_stor_event(*road->replies, context);
  co_return Result<void, DispatcherError>{};
}

// The first maintenance pass answers the clients of requests that timed out while the service
// was down: it waits until client replies can go out, which the consumers allow once they serve,
// but never longer than one maintenance period.
asio::awaitable<void> until_client_replies_go_out(const road::MgmtReplyChannel& replies) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + background::kMaintenancePeriod;
  while (!replies.mgmt_reply_channel() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> maintenance_loop(std::shared_ptr<Road> road) {
  if (road->services->mgmt_reply) co_await until_client_replies_go_out(*road->services->mgmt_reply);
  const background::MaintenanceDeps deps{
      .finalize = *road->finalize,
      .stores = road->stores,
      .config = road->services->config,
      .instance = road::instance_name(road->services->config),
      .counters = road->counters,
      .emit_security_event = road_emitter(road),
      .evict_stale_rpc_locks = [&locks = road->stores.rpc_locks()] { locks.evict_stale(); },
  };
  co_await background::maintenance_loop(deps);
}

// The periodic timer's view of the context; the context outlives every tick.
background::TimerDeps timer_deps(const services::Services& services) {
  return background::TimerDeps{
      .postgres = [&services]() -> Result<db::PgPool, DispatcherError> {
        if (!services.postgres.is_open()) return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
        return services.postgres;
      },
      .sqlite = services.sqlite.is_open() ? std::optional(services.sqlite) : std::nullopt,
      .config = &services.config,
      .storage_pool_key = services.amqp.storage,
      .files = services.blocking.files,
  };
}

background::StorRefeederDeps stor_refeeder_deps(const std::shared_ptr<services::Services>& services) {
  return background::StorRefeederDeps{
      .postgres = [services]() -> Result<db::PgPool, DispatcherError> {
        if (!services->postgres.is_open())
          return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
        return services->postgres;
      },
      .influx = [services]() -> Result<db::influx::InfluxClient, DispatcherError> { return services->influx; },
  };
}

// The network half of a recovery pass's round. With no node online there is nothing to wait
// for: the round and the pass end at once.
asio::awaitable<Result<void, DispatcherError>> request_network_inventory(std::shared_ptr<Road> road,
                                                                        std::string rpc_id) {
  if (!road) co_return unexpected(DispatcherError::InternalError("dispatcher stopped"));
  auto awaited = co_await background::request_network_inventory(
      background::InventoryPort{.services = road->services.get(), .stores = &road->stores}, rpc_id);
  if (!awaited) co_return unexpected(std::move(awaited.error()));
  const auto& recovery = road->services->recovery;
  if (!*awaited && recovery && recovery->finish_ulmar_round(rpc_id)) {
    NLOG_INFO(kLogTarget, "RECOVERY: no node online, round {} ends without inventory", rpc_id);
    co_await recovery->end_recovery_pass();
  }
  co_return Result<void, DispatcherError>{};
}

}  // namespace

// Requests in their admission or reply above which their statements take the pipelined
// connections: a lone one is answered as soon through the pool's warm connection, many at once
// gain from sharing connections without a pooled thread each.
constexpr std::size_t kPipelineAbove = 4;

// The pipelined connections of the admission's statements: one for each event-loop thread (a call
// goes out on its own thread's), each carrying the calls of many requests at once; their reading
// tasks are background tasks, stopped last.
static std::shared_ptr<db::PgPipeline> road_pipeline(const services::Services& services) {
  if (!services.tasks) return nullptr;
  const auto connections = std::clamp<std::size_t>(config::event_threads(), 2, 16);
  return std::make_shared<db::PgPipeline>(services.tasks,
                                          db::PgPipelineSettings{.url = services.config.database_url,
                                                                 .connections = connections},
                                          core::runtime::make_blocking_pool(1));
}

road::DispatcherWiring make_dispatcher_wiring(std::shared_ptr<services::Services> services) {
  // The security log exists before any part of the context is handed out: the reply areas, the
  // background jobs and every emitter below hold the log the dispatcher core starts, not the
  // empty slot it would fill later.
  if (!services->security_log && services->tasks)
    services->security_log = security_log::SecurityLog::create(security_log::security_log_deps(*services));
  auto road = std::make_shared<Road>(services);
  if (auto set = road->stores.set_sqlite_connection(services->sqlite); !set)
    NLOG_WARN(kLogTarget, "request stores: {}", set.error().to_string());
  // The handlers' calls wait for their agents' replies here.
  road->stores.init_callback_waiters();
  road->import_events = std::make_shared<background::image_import::ImportEventChannel>();
  if (services->tasks) {
    road->imports = background::image_import::ImageImportPipeline::create({
        .postgres = services->postgres,
        .stores = &road->stores,
        .config = &services->config,
        .owner = road::instance_name(services->config),
        .abandoned_after_secs = background::async_timeout_settings(services->config).abandoned_after_secs(),
        .tasks = services->tasks,
        .events = road->import_events,
        .to_distributor =
            [services](std::string id, nlohmann::json body) -> asio::awaitable<Result<void, DispatcherError>> {
              co_return co_await publish::publish_to_image_distributor(*services, std::move(id), body);
            },
        .to_storage_node =
            [services](std::int32_t node_id, std::string rpc_id,
                       nlohmann::json body) -> asio::awaitable<Result<void, DispatcherError>> {
              co_return co_await publish::publish_to_storage_node(*services, node_id, std::move(rpc_id), body);
            },
        .check_url = [services](std::string url, bool allow_insecure) -> asio::awaitable<Result<void, std::string>> {
          const auto access = domain::os_library::LibraryAccess::from(frame::PortSource(*services, nullptr));
          auto checked = co_await domain::os_library::check_library_url(access, url, allow_insecure);
          if (!checked) co_return unexpected(checked.error().message());
          co_return Result<void, std::string>{};
        },
        .emit = road_emitter(road),
    });
    background::image_import::install_image_import_pipeline(road->imports);
    // Once per process: the distributor jobs an earlier run of this instance left behind.
    services->tasks->spawn("image import stale sweep",
                           [](std::shared_ptr<background::image_import::ImageImportPipeline> imports)
                               -> asio::awaitable<void> { co_await imports->abort_stale(); }(road->imports));
  }

  // One coalescer of replied marks for every road that answers a client; its retries run in the
  // background tasks.
  auto reply_marks = std::make_shared<completion::ReplyMarks>(services->postgres, services->tasks);
  road->request.emplace(road::RequestCore{
      .services = *road->services,
      .counters = road->counters,
      .publish_client_reply =
          [road = std::weak_ptr<Road>(road)](std::string body, std::string reply_to, std::string rpc_id) {
            return publish_reply(road.lock(), std::move(body), std::move(reply_to), std::move(rpc_id));
          },
      .emit_security_event = road_emitter(road),
      .route = &router::route_request,
      .instance = road::instance_name(services->config),
      .request_deadline = std::chrono::seconds(std::max<std::uint64_t>(services->config.request_deadline_secs, 1)),
      .route_waits = &router::agent_waits_of,
      .reply_marks = reply_marks,
      .stores = &road->stores,
      .grants_cache = std::make_shared<auth::GrantsCache>(),
      .pipeline = road_pipeline(*services),
      .pipeline_above = kPipelineAbove,
  });
  road->login.emplace(road::LoginCore{
      .pool = road->services->postgres,
      .auth =
          [road = std::weak_ptr<Road>(road)](db::PgPool pool, std::string username, std::string password,
                                             std::optional<std::string> vhost, std::optional<std::string> remote,
                                             std::optional<core::Uuid> request_id) {
            return check_login(road.lock(), std::move(pool), std::move(username), std::move(password),
                               std::move(vhost), std::move(remote), std::move(request_id));
          },
      .publish =
          [road = std::weak_ptr<Road>(road)](std::string body, std::string reply_to) {
            return publish_login(road.lock(), std::move(body), std::move(reply_to));
          },
      .emit_security_event = road_emitter(road),
  });
  road->finalize.emplace(background::FinalizeDeps{
      .postgres = [services]() -> Result<db::PgPool, DispatcherError> { return services->postgres; },
      .stores = road->stores,
      .request_locks = callbacks::request_lock_ops(road->stores.rpc_locks()),
      .publish_client_reply =
          [road = std::weak_ptr<Road>(road)](std::string reply_to, std::string correlation_id, std::string body) {
            return publish_reply(road.lock(), std::move(body), std::move(reply_to), std::move(correlation_id));
          },
      .reply_marks = reply_marks,
      .revert_admin_status = domain::vm::revert_speculative_admin_status,
      .revert_vm_setting = domain::vm::revert_speculative_vm_setting,
  });
  road->agents.emplace(*road->services, road->stores);
  // The recovery pass exists before the reply areas are handed their context, so that the replies
  // that end its rounds reach it.
  const auto network_inventory = [road = std::weak_ptr<Road>(road)](std::string rpc_id) {
    return request_network_inventory(road.lock(), std::move(rpc_id));
  };
  if (!services->recovery)
    services->recovery = road::RecoveryPass::create({.request_network_inventory = network_inventory,
                                                     .tasks = services->tasks});
  road->replies.emplace(reply_area_context(road));
  road->ns_event.emplace(callbacks::node::NsEventContext{
      .postgres = road->services->postgres,
      .emit = road_emitter(road),
  });
  road->net_bootstrap.emplace(callbacks::network::NetBootstrapContext{
      .postgres = road->services->postgres,
      .store = road->stores.net(),
      .publish =
          [services](std::string reply_to, std::string correlation_id, std::string body) {
            return publish::publish_network_bootstrap_reply(*services, std::move(reply_to),
                                                            std::move(correlation_id), std::move(body));
          },
  });
  road->image_distr_own.emplace(callbacks::image_distributor::DistributorEventContext{
      .publisher_user = services->config.amqp_imgdistr_event_user.empty() ? services->config.amqp_mgmt2imgdistr_user
                                                                          : services->config.amqp_imgdistr_event_user,
      .forward =
          [events = road->import_events](background::image_import::ImportEvent event) {
            if (events) events->send(std::move(event));
          },
  });
  road->image_distr.emplace(*road->image_distr_own);
  road->image_distr->replies_elsewhere =
      amqp::own_reply_queue(services->config, amqp::ReplyPool::Imgdistr).has_value();
  road->console.emplace(callbacks::console::ConsoleEventContext{
      .tokens = road->stores.console_tokens(),
      .proxy_user = services->config.amqp_console_proxy_user,
      .emit = road_emitter(road),
  });

  road::DispatcherWiring wiring;
  wiring.reply_marks = reply_marks;
  wiring.core.process_request = [road](amqp::MessageContext context, std::string rpc_id, bool /*redelivered*/,
                                       road::DeliveryProgress progress) {
    return serve_request(road, std::move(context), std::move(rpc_id), std::move(progress));
  };
  wiring.core.handle_auth_message = [road](amqp::MessageContext context) {
    return serve_login(road, std::move(context));
  };
  // The reply areas, one line each.
  wiring.callbacks.handle_san_reply = reply_entry<&callbacks::unified_storage::handle_san_reply_delivery>(road);
  wiring.callbacks.handle_stor_reply = reply_entry<&callbacks::storage::handle_storage_reply_delivery>(road);
  wiring.callbacks.handle_vi_reply = reply_entry<&callbacks::vm::handle_vi_reply_delivery>(road);
  wiring.callbacks.handle_ns_reply = reply_entry<&callbacks::node::handle_ns_reply_delivery>(road);
  wiring.callbacks.handle_edge_reply = reply_entry<&callbacks::edge::handle_edge_reply_delivery>(road);
  wiring.callbacks.handle_net_reply = reply_entry<&callbacks::network::handle_net_reply_delivery>(road);
  wiring.callbacks.handle_edge_bootstrap = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_edge_bootstrap(road, std::move(delivery));
  };
  wiring.callbacks.handle_vi_event = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_vi_event(road, std::move(delivery));
  };
  wiring.callbacks.handle_image_distr_event = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_image_distr_event(road, *road->image_distr, std::move(delivery));
  };
  wiring.callbacks.handle_image_distr_instance_event = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_image_distr_event(road, *road->image_distr_own, std::move(delivery));
  };
  wiring.callbacks.handle_ndmp_event = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_ndmp_event(road, std::move(delivery));
  };
  wiring.callbacks.handle_console_event = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_console_event(road, std::move(delivery));
  };
  wiring.callbacks.handle_ns_event = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_ns_event(road, std::move(delivery));
  };
  wiring.callbacks.handle_ns_timer = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_ns_timer(road, std::move(delivery));
  };
  wiring.callbacks.handle_net_bootstrap = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_net_bootstrap(road, std::move(delivery));
  };
  wiring.callbacks.handle_stor_dispatch = [road](nivaro_rabbitmq::Delivery delivery) {
    return serve_stor_dispatch(road, std::move(delivery));
  };
  // What the start-up recovery resumes the migrations with; the tasks hold the road.
  wiring.migrations.run_compute_migration = [road](core::Uuid id, std::int32_t vm_id, std::int32_t target,
                                                   std::uint32_t timeout_sec, std::uint32_t switchover_ms) {
    return domain::vm::run_compute_migration(frame::PortSource(*road->services, &road->stores), id, vm_id, target,
                                             timeout_sec, switchover_ms);
  };
  wiring.migrations.run_storage_migration = [road](core::Uuid id, std::int32_t vm_id, std::string pool,
                                                   std::uint32_t timeout_sec) {
    return domain::vm::run_storage_migration(frame::PortSource(*road->services, &road->stores), id, vm_id,
                                             std::move(pool), timeout_sec);
  };
  wiring.migrations.observe_storage_migration = [road](core::Uuid id, std::int32_t vm_id, std::uint32_t timeout_sec) {
    return domain::vm::observe_storage_migration(frame::PortSource(*road->services, &road->stores), id, vm_id,
                                                 timeout_sec);
  };
  wiring.background.prepare_stores = [road]() -> asio::awaitable<void> {
    auto ports = co_await road->stores.init_snd_rcv_ports(road->services->cluster_options);
    if (!ports) NLOG_WARN(kLogTarget, "request stores: {}", ports.error().to_string());
  };
  // Removals a stopped instance left in 'deleting': its own, and those nobody can still be running.
  wiring.background.recover_deleting = [services]() {
    const auto& cfg = services->config;
    const auto abandoned = std::max<std::int64_t>(background::async_timeout_settings(cfg).abandoned_after_secs(),
                                                  methods::os_image::kRemovalAbandonedAfterSecs);
    return methods::os_image::recover_deleting({.pool = services->postgres,
                                                .security_pool = services->security_postgres,
                                                .log = services->security_log,
                                                .instance = road::instance_name(cfg),
                                                .abandoned_after = std::chrono::seconds(abandoned)});
  };
  wiring.background.run_maintenance_loop = [road] { return maintenance_loop(road); };
  wiring.background.request_network_inventory = network_inventory;
  wiring.background.timer_tick = [services] { return background::timer_tick(timer_deps(*services)); };
  wiring.background.start_stor_refeeder = [services] {
    if (services->tasks) background::start_stor_refeeder(services->config, *services->tasks, stor_refeeder_deps(services));
  };
  return wiring;
}

}  // namespace ndd::init
