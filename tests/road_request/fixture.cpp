/*
 * Builds a request core around a real database and broker and lets a test drive it one delivery at
 * a time. A test calls open first, then makes a delivery, runs it through process and polls the
 * reply queue. The core calls back into the Road through lambdas: one publishes replies, one keeps
 * security events, one stands in for the router and records each request it gets. Recorded calls,
 * events and prepared answers share one mutex, because deliveries may be processed on several
 * threads.
 */
#include "fixture.hpp"

#include <thread>

#include "publish/client/reply.hpp"
#include "auth/grants_cache.hpp"
#include "auth/tokens.hpp"
#include "core/uuid.hpp"
#include "db/pipeline.hpp"
#include "db/pool.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "road/intake.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace request_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using ndd::frame::AuthenticatedCaller;
using ndd::amqp::MessageHeaders;

namespace {

constexpr const char* kPoolKey = "mgmt_vhost";

// The management pool, registered once per process under its key.
std::string broker_ready() {
  // The static runs its initializer once, even with concurrent callers, so the pool key is never
  // registered twice. A failure is kept as well: later calls return the same reason without a new
  // attempt.
  static const std::string reason = nivaro_test::run([]() -> asio::awaitable<std::string> {
    auto login = nivaro_test::broker_login(kPoolKey);
    if (!login) co_return login.error();
    auto added = co_await rmq::RabbitPools::add_pool(kPoolKey, *login, 8);
    if (!added) co_return added.error();
    co_return std::string();
  });
  return reason;
}

}  // namespace

// Stops at the first step that fails and returns its text, leaving the Road partly filled. The
// core is built last, so core(), process() and delivery() may be used only after an empty result.
std::string Road::open(Road& road, const std::string& prefix) {
  if (auto reason = broker_ready(); !reason.empty()) return reason;
  try {
    road.db_ = std::make_unique<nivaro_test::MigratedDatabase>(prefix);
  } catch (const std::exception& e) {
    return e.what();
  }
  auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = road.db_->url(), .max_connections = 8}));
  if (!pool) return pool.error();
  road.services_ = std::make_shared<ndd::services::Services>(ndd::services::Services{
      .config = {},
      .cluster_options = {},
      .postgres = *pool,
      .security_postgres = ndd::db::PgPool(nullptr),
      .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
      .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
      .mailer = std::nullopt,
      .amqp = {.mgmt = kPoolKey},
      .export_area = {},
      .blocking = {},
      .tasks = nullptr,
  });
  auto login = nivaro_test::broker_login(kPoolKey);
  if (!login) return login.error();
  // The unique queue name keeps the replies of suites sharing one broker apart.
  auto client = nivaro_test::AgentSim::start(
      {.login = *login, .queue = nivaro_test::unique_name("client_reply"), .declare = true});
  if (!client) return client.error();
  road.client_ = std::move(*client);

  // The lambdas keep this raw pointer, so the Road must stay at its address for as long as the
  // core exists. The coroutine ones reach it through their closure, so the core must not be
  // replaced while a request is running.
  Road* self = &road;
  road.core_.reset(new ndd::road::RequestCore{
      .services = *road.services_,
      .counters = road.counters_,
      .publish_client_reply = [self](std::string body, std::string reply_to,
                                     std::string rpc_id) -> asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
        // Checked before a channel is taken, so a forced failure sends nothing to the broker.
        if (self->fail_publish_)
          co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("Failed to publish reply: channel is closed"));
        auto channel = co_await rmq::RabbitPools::get_channel(kPoolKey);
        if (!channel) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError(channel.error().to_string()));
        auto sent = co_await ndd::publish::client::publish_reply(*channel, "", reply_to, rpc_id, std::move(body));
        (void)co_await channel->close();
        // The channel is closed whether or not the send worked, and only the outcome of the send
        // is reported.
        co_return sent;
      },
      .emit_security_event =
          [self](ndd::core::security::SecurityEvent event) {
            std::lock_guard lock(self->mutex_);
            self->events_.push_back(std::move(event));
          },
      .route = [self](const ndd::jsonrpc::JsonRpcRequest& request, const MessageHeaders&, const AuthenticatedCaller& caller,
                      ndd::services::Services&, const std::optional<std::string>&,
                      const ndd::road::AdmittedGrants* grants, ndd::frame::RouteScope)
          -> asio::awaitable<ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>> {
        using ndd::frame::RoutedReply;
        // The answer is copied out under the lock and used after its release, so the lock is not
        // held while the reply is built.
        std::optional<Outcome> outcome;
        {
          std::lock_guard lock(self->mutex_);
          // Null grants become an empty optional, which differs from grants that were read and
          // hold no value. Copying them frees the record from the pointer's lifetime.
          self->routed_.push_back(
              {request.to_json(), caller, grants ? std::optional<ndd::road::AdmittedGrants>(*grants) : std::nullopt});
          if (auto it = self->answers_.find(request.method); it != self->answers_.end()) outcome = it->second;
        }
        // A method without a prepared answer still succeeds, with code 1 and null data, so tests
        // that care only about admission need not call answer.
        if (!outcome) co_return RoutedReply{ndd::jsonrpc::JsonRpcResponse::success(request.id, {{"code", 1}, {"data", nullptr}})};
        if (!*outcome) co_return ndd::unexpected(outcome->error());
        co_return ndd::frame::routed_reply(request.id, std::move(**outcome));
      },
      .instance = "road-test",
      // Short, so the cases that meet an unreachable database or broker end soon.
      .request_deadline = std::chrono::seconds(2),
      .grants_cache = std::make_shared<ndd::auth::GrantsCache>(),
  });
  road.core_->pipeline = road.pipeline_for(road.db_->url());
  return {};
}

// The event loop the pipelined connections run on, beside the loop of each processed delivery.
// Its connections' reading tasks belong to a group of that loop, stopped with it.
struct Road::Loop {
  // The work guard keeps run() from returning while the loop has nothing to do yet.
  Loop() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Loop() {
    // The group is shut down while the thread still runs the loop, since this wait needs it to
    // make progress; called from the loop's own thread it would block forever.
    boost::asio::co_spawn(io, tasks->shutdown(std::chrono::seconds(10)), boost::asio::use_future).get();
    work.reset();
    io.stop();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::shared_ptr<ndd::core::runtime::TaskGroup> tasks =
      std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "road pipeline");
  // Declared last, so the thread starts after the other members exist and is joined before any of
  // them is destroyed.
  std::jthread thread;
};

Road::Road() = default;

// The core's pipeline goes before the loop its connections run on. The other members follow in
// reverse order of declaration, so the core goes before the services it refers to, and the
// database last.
Road::~Road() {
  if (core_) core_->pipeline.reset();
  loop_.reset();
}

// The first call creates the loop and later pipelines share it. A pipeline obtained here should be
// released before the Road is destroyed.
std::shared_ptr<ndd::db::PgPipeline> Road::pipeline_for(const std::string& url) {
  if (!loop_) loop_ = std::make_unique<Loop>();
  return std::make_shared<ndd::db::PgPipeline>(loop_->tasks, ndd::db::PgPipelineSettings{.url = url, .connections = 2},
                                               std::make_shared<ndd::core::runtime::BlockingPool>(1));
}

// A second answer for the same method replaces the first, and an answer serves every later request
// for that method.
void Road::answer(const std::string& method, Outcome outcome) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(method, std::move(outcome));
}

// Returns a copy in order of arrival. Nothing clears the list, so tests sharing a Road compare its
// size before and after.
std::vector<Routed> Road::routed() const {
  std::lock_guard lock(mutex_);
  return routed_;
}

std::vector<ndd::core::security::SecurityEvent> Road::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

ndd::amqp::MessageContext Road::delivery(const std::string& body, bool sync) const {
  ndd::amqp::MessageContext ctx;
  ctx.body.assign(body.begin(), body.end());
  ctx.routing_key = "dispatch";
  ctx.reply_to = client_->queue();
  // Fixed for every delivery; replies are told apart by the rpc_id given to process, not by this
  // value.
  ctx.correlation_id = "corr-1";
  ctx.headers.vhost = "mgmt_vhost";
  ctx.headers.remote = "10.1.2.3";
  ctx.headers.sync = sync;
  return ctx;
}

// Blocks the calling thread until the delivery is finished. A refused request also counts as
// success here, and its error is found in the reply.
ndd::Result<void, ndd::error::DispatcherError> Road::process(const ndd::amqp::MessageContext& context,
                                                            const std::string& rpc_id,
                                                            ndd::road::DeliveryProgress progress) {
  return nivaro_test::run(
      ndd::road::process_request(*core_, context, context.headers.sync, rpc_id, std::move(progress)));
}

std::vector<nlohmann::json> Road::replies(const std::string& rpc_id, std::size_t count,
                                          std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<nlohmann::json> out;
  for (;;) {
    // Each pass scans all messages again, so the list is emptied first to avoid counting a reply
    // twice.
    out.clear();
    for (const auto& m : client_->messages())
      if (m.properties.correlation_id == rpc_id) out.push_back(m.json);
    // Checked after the scan, so a bound of 0 still looks once. The result may hold fewer than
    // count on timeout, or more if extra replies came.
    if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json request(const std::string& method, nlohmann::json params, std::string id) {
  nlohmann::json r = {{"jsonrpc", "2.0"},
                      {"id", id.empty() ? ndd::core::Uuid::random_v4().to_string() : id},
                      {"method", method}};
  // Null params leave the member out altogether, while an empty object is sent as {}.
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

std::int32_t seed_session_user(nivaro_test::MigratedDatabase& db, const std::string& name) {
  const auto uid = std::stoi(db.scalar("INSERT INTO management.an_user (name) VALUES ('" + name + "') RETURNING id"));
  // The row holds only the digest, so a request for alice must send the plain "cookie-alice". The
  // current ts makes the session fresh; tests of idle sessions move it back afterwards.
  db.exec("INSERT INTO management.user_session (uid, token, cookie, ts) VALUES (" + std::to_string(uid) +
          ", 'tok', '" + ndd::auth::session_cookie_digest("cookie-" + name) + "', now())");
  return uid;
}

}  // namespace request_test
