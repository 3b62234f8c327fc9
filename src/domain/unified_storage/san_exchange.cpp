/*
 * Carries commands to the SAN controller and holds the checks and lookups that the storage methods
 * need around them. A command takes one of two paths: SanExchange::call sends it under a new id
 * and waits for the outcome, while relay_to_san sends it under the id of a job that the caller has
 * prepared. Both paths build the message with san_command, log it before sending and reword
 * publish failures the same way. The pool name that selects the queue can be found from a VDC
 * through its root dataset.
 */
#include "domain/unified_storage/san_exchange.hpp"

#include <limits>

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "db/entities/storage/dataset.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/vdc_pool.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "error/target.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "publish/message.hpp"
#include "services/services.hpp"

namespace ndd::domain::unified_storage {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;

namespace {

constexpr std::string_view kPublishLogTarget = "nivaro_dedezu_dispatcher::amqp::publish::san";

void log_publish(std::string_view rpc_id, std::string_view pool, const std::string& routing_key,
                 const std::string& reply_to, const json& body) {
  const std::string method = publish::body_method(body);
  NLOG_INFO(kPublishLogTarget, "SAN_PUBLISH: rpc_id={} pool={} routing_key={} method={}", rpc_id, pool, routing_key,
            method);
  NLOG_DEBUG(kPublishLogTarget, "SAN_PUBLISH: rpc_id={} reply_to={} exchange={}", rpc_id, reply_to, "ctrl");
  // Bodies can hold CHAP secrets, as the auth group commands do, so the text goes through
  // masked_body and the raw JSON must not be logged here.
  NLOG_TRACE(kPublishLogTarget, "SAN_PUBLISH rpc_id={} method={} body: {}", rpc_id, method, publish::masked_body(body));
}

// The frame names the SAN pool "san"; the controller's callers read the SAN publisher's words.
DispatcherError san_publish_error(DispatcherError e, const std::string& routing_key) {
  if (e.kind() != DispatcherError::Kind::AmqpError || e.text() == nullptr) return e;
  const std::string& text = *e.text();
  // This has to match the publisher's text exactly; if that wording changes, the error passes
  // through unreworded. For key v4_pool_tank, "Failed to publish to san ctrl/v4_pool_tank: closed"
  // becomes "Failed to publish to SAN pool queue v4_pool_tank: closed".
  const std::string published = fmt::format("Failed to publish to san ctrl/{}: ", routing_key);
  if (text.starts_with(published))
    return DispatcherError::AmqpError(
        fmt::format("Failed to publish to SAN pool queue {}: {}", routing_key, text.substr(published.size())));
  return e;
}

}  // namespace

// Database failures reported through this area become TargetError::Db, the same error that the
// lookup below gives for a failed query.
const frame::MethodArea kArea{
    kAreaLogTarget, [](std::string text) -> DispatcherError { return TargetError::Db(std::move(text)); }};

Result<void, DispatcherError> require_unified_storage(const frame::RouteContext& ctx) {
  if (ctx.cluster_options().unified_storage == 0) return unexpected(DispatcherError(TargetError::UnifiedStorageDisabled()));
  return {};
}

bool may_act_on_vdc(const auth::CallerGrants& grants, std::int32_t vdc_id) {
  return auth::grants_cover_vdc(grants, vdc_id);
}

Result<void, DispatcherError> require_vdc_access(const frame::RouteContext& ctx, std::int32_t vdc_id) {
  if (may_act_on_vdc(ctx.grants, vdc_id)) return {};
  return unexpected(DispatcherError(error::AccessDenied{}));
}

// Follows three links: the VDC's root dataset assignment gives a dataset guid, the dataset gives a
// pool guid, and the pool row gives the name. Each query result has two layers, the outer one for
// a failed query and the inner one for a row that was not found, so both are tested before use.
Result<std::string, DispatcherError> find_vdc_root_dataset_pool(db::Tx& tx, std::int32_t vdc_id) {
  namespace target = db::entities::target;
  namespace storage = db::entities::storage;
  auto assignment = target::find_root_dataset_assignment_of_vdc(tx, vdc_id);
  if (!assignment) return unexpected(DispatcherError(TargetError::Db(assignment.error().text())));
  // A missing assignment, or one without a guid, is reported as storage not being enabled for the
  // VDC. Past this point a missing dataset is a database error, since the assignment refers to it.
  if (!*assignment || !(*assignment)->guid) return unexpected(DispatcherError(TargetError::StorageNotEnabled(vdc_id)));
  const std::string guid = *(*assignment)->guid;
  auto dataset = storage::find_dataset_by_guid(tx, guid);
  if (!dataset) return unexpected(DispatcherError(TargetError::Db(dataset.error().text())));
  if (!*dataset) return unexpected(DispatcherError(TargetError::Db(fmt::format("root dataset {} not found", guid))));
  if (!(*dataset)->pool) return unexpected(DispatcherError(TargetError::Db("root dataset has no pool")));
  const std::string pool_guid = *(*dataset)->pool;
  auto pool = storage::find_pool_by_guid(tx, pool_guid);
  if (!pool) return unexpected(DispatcherError(TargetError::Db(pool.error().text())));
  if (!*pool || !(*pool)->name) return unexpected(DispatcherError(TargetError::UnknownPool(pool_guid)));
  return *(*pool)->name;
}

boost::asio::awaitable<Result<std::string, DispatcherError>> find_vdc_root_dataset_pool(frame::RouteContext& ctx,
                                                                                       std::int32_t vdc_id) {
  co_return co_await frame::method_tx(
      ctx.db, kArea, "find_vdc_root_dataset_pool",
      [&](db::Tx& tx) -> Result<std::string, frame::TxFailure> {
        // The Tx argument selects the synchronous overload above, so this is not a recursive call.
        auto pool = find_vdc_root_dataset_pool(tx, vdc_id);
        if (!pool) return unexpected(frame::TxFailure(std::move(pool.error())));
        return std::move(*pool);
      },
      {.mode = frame::TxMode::Connection});
}

std::string san_routing_key(std::string_view pool) { return fmt::format("v4_pool_{}", pool); }

// Makes the complete message but sends nothing. The id given here goes into the headers and the
// message properties, while the body is taken as it is, so the caller must have put the same id in
// it.
Result<frame::AgentCommand, DispatcherError> san_command(const config::Config& config, std::string_view pool,
                                                              std::string_view rpc_id, const json& body) {
  auto text = publish::serialize_body(body);
  if (!text) return unexpected(std::move(text.error()));
  auto headers = publish::rpc_id_headers(std::string(rpc_id));
  if (!headers) return unexpected(std::move(headers.error()));
  // AMQP stores the length of a long string in 32 bits, so a longer name could not be encoded as a
  // header value.
  if (pool.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(DispatcherError::AmqpError("Failed to encode pool header"));
  headers->emplace("pool", nivaro_rabbitmq::FieldValue(std::string(pool)));
  return frame::AgentCommand{
      frame::AgentPool::San,
      {"ctrl", san_routing_key(pool),
       publish::agent_properties(amqp::reply_queue(config, amqp::ReplyPool::San), std::string(rpc_id),
                                 std::move(*headers)),
       std::move(*text)}};
}

// The reply queue is empty because the outcome goes back to the coroutine waiting in
// SanExchange::call, not to a client.
stores::JobRecord san_exchange_job(std::string rpc_id, std::string method, std::int32_t vdc_id) {
  stores::JobRecord job;
  job.rpc_id = std::move(rpc_id);
  job.method = std::move(method);
  job.reply_to = "";
  job.sync = false;
  job.required = 1;
  job.vdc_id = vdc_id;
  return job;
}

// Unlike the exchange job, this one keeps the client's request id, reply queue and sync flag, so
// that the answer can be matched to the original request. A request without a reply queue gives an
// empty text.
stores::JobRecord san_relay_job(const frame::RouteContext& ctx, std::string method,
                                std::optional<std::string> internal) {
  stores::JobRecord job;
  job.rpc_id = ctx.request.id.to_string();
  job.method = std::move(method);
  job.reply_to = ctx.reply_to.value_or("");
  job.sync = ctx.message_context.sync;
  job.required = 1;
  job.internal = std::move(internal);
  job.uid = ctx.caller.uid;
  return job;
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> SanExchange::call(
    std::string pool, std::string method, std::int32_t vdc_id, std::chrono::milliseconds timeout,
    SanBuilder build) const {
  using R = Result<stores::CallbackOutcome, DispatcherError>;
  // A new id for each call keeps the exchanges of one request apart, such as the mask and LUN
  // steps of a removal.
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  const json body = build(rpc_id);
  auto command = san_command(source_.services().config, pool, rpc_id, body);
  if (!command) co_return R(unexpected(std::move(command.error())));
  // Copied now because the command is moved into the call below, and the key is still needed to
  // reword a failure.
  const std::string routing_key = command->message.routing_key;
  log_publish(rpc_id, pool, routing_key, command->message.properties.reply_to.value_or(""), body);
  auto outcome = co_await frame::call_internal(source_, frame::Pending{san_exchange_job(rpc_id, std::move(method), vdc_id)},
                                               std::move(*command), timeout, source_.deadline());
  if (!outcome) co_return R(unexpected(san_publish_error(std::move(outcome.error()), routing_key)));
  // Success here means only that an outcome arrived. It may still be a refusal by the controller,
  // so the caller has to check its ok flag.
  co_return std::move(*outcome);
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> call_san_and_wait(
    frame::RouteContext& ctx, std::string pool, std::string method, std::int32_t vdc_id,
    std::chrono::milliseconds timeout, SanBuilder build) {
  co_return co_await ctx.port<SanExchange>().call(std::move(pool), std::move(method), vdc_id, timeout,
                                                  std::move(build));
}

boost::asio::awaitable<frame::MethodResult> relay_to_san(frame::RouteContext& ctx, stores::JobRecord job,
                                                              std::string pool, json command) {
  // Taken before the job is moved into the relay. The command must already carry this id, as
  // nothing here compares the two.
  const std::string rpc_id = job.rpc_id;
  auto message = san_command(ctx.config(), pool, rpc_id, command);
  if (!message) co_return frame::MethodResult(unexpected(std::move(message.error())));
  const std::string routing_key = message->message.routing_key;
  log_publish(rpc_id, pool, routing_key, message->message.properties.reply_to.value_or(""), command);
  // The controller's reply is not awaited as a CallbackOutcome here, so there is no verdict on it;
  // the relay's own result is returned unchanged unless it is an error.
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job)}, std::move(*message));
  if (!relayed) co_return frame::MethodResult(unexpected(san_publish_error(std::move(relayed.error()), routing_key)));
  co_return relayed;
}

}  // namespace ndd::domain::unified_storage
