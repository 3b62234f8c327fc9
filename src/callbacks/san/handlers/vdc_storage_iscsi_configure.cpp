/*
 * Ends a tenant's iSCSI target creation after the controller's reply. The handler reads the saved
 * context from the job, and only a successful reply leads to the two inserts, the target and its
 * assignment. Unlike a volume creation, no row is confirmed or released here, so a controller
 * failure needs no database work. Lost context, controller failure, failed registration and
 * success all end in `finish`, which completes the job through san_complete_and_reply with the
 * answer chosen for that case.
 */
#include "callbacks/san/handlers/vdc_storage_iscsi_configure.hpp"

#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::vdc_storage_iscsi_configure";
constexpr std::string_view kTag = "SAN_REPLY_ISCSI_CONFIGURE";
}  // namespace

std::optional<IscsiConfigureContext> read_iscsi_configure_context(const std::optional<std::string>& text) {
  // The order of these keys fixes the indexes used below.
  auto v = read_context(text, {"vdc", "qn", "pool_name", "pool_guid", "auth_group"});
  if (!v) return std::nullopt;
  auto vdc = context_i32((*v)[0]);
  auto qn = context_text((*v)[1]);
  auto pool_name = context_text((*v)[2]);
  auto pool_guid = context_text((*v)[3]);
  const auto& auth = (*v)[4];
  // JSON null means the target has no auth group and is accepted. A value that is not null but
  // unreadable also gives an empty optional, so the check below looks at auth.is_null() again to
  // tell the two apart.
  auto auth_group = auth.is_null() ? std::optional<std::int32_t>() : context_i32(auth);
  // pool_guid is tested for presence before is_decimal_text dereferences it, so the order of these
  // conditions matters.
  if (!vdc || !qn || !pool_name || !pool_guid || !is_decimal_text(*pool_guid) || (!auth.is_null() && !auth_group))
    return std::nullopt;
  return IscsiConfigureContext{*vdc, std::move(*qn), std::move(*pool_name), std::move(*pool_guid), auth_group};
}

// `vdc` and `qn` serve the log line only and are empty when the context was lost; the client's
// answer is already complete in `reply`.
boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> finish_iscsi_configure_reply(
    const SanReplyContext& ctx, json reply, std::optional<std::int32_t> vdc, std::optional<std::string> qn,
    bool controller_error, const std::string& rpc_id, db::PgPool pool, const JobRecord& job) {
  auto code = co_await san_complete_and_reply(ctx, std::move(reply), pool, kTag, rpc_id, job);
  if (code)
    NLOG_INFO(kTarget, "SAN_REPLY_ISCSI_CONFIGURE: completed rpc_id={} vdc={} qn={} completion={} controller_error={}",
              rpc_id, string_or_dash(vdc), string_or_dash(qn), *code, controller_error);
  co_return code;
}

boost::asio::awaitable<FlowResult> handle_iscsi_configure_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                const json& reply, const JobRecord& job) {
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_ISCSI_CONFIGURE body: {}", compact_json(reply));
  // Holds references to the handler's locals, so it must be awaited inside the handler. It turns
  // the completion code into a plain success and passes on a completion error.
  auto finish = [&](json answer, std::optional<std::int32_t> vdc, std::optional<std::string> qn,
                    bool controller_error) -> boost::asio::awaitable<FlowResult> {
    auto code = co_await finish_iscsi_configure_reply(ctx, std::move(answer), vdc, std::move(qn), controller_error,
                                                      rpc_id, pool, job);
    if (!code) co_return unexpected(std::move(code.error()));
    co_return FlowResult{};
  };

  const auto context = read_iscsi_configure_context(job.internal);
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_ISCSI_CONFIGURE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish(
        san_error_reply(rpc_id, error::TargetError::Db("vdc-storage-iscsi-configure: pending context lost")),
        std::nullopt, std::nullopt, false);
  }

  if (!controller_succeeded(reply)) {
    NLOG_WARN(kTarget,
              "SAN_REPLY_ISCSI_CONFIGURE: target {} (vdc={}) was not created on controller (pool={}), nothing "
              "registered in DB",
              context->qn, context->vdc, context->pool_name);
    co_return co_await finish(forwarded_reply(reply), context->vdc, context->qn, true);
  }

  // Both rows are written in one transaction callback. The target goes first because the
  // assignment names its qn, and an error from the first insert skips the second.
  auto registered = co_await pool.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    const target::SanTargetRow row{.qn = context->qn,
                                   .ctrl_vol = std::nullopt,
                                   .type = 1,
                                   .pool = context->pool_guid,
                                   .auth_group = context->auth_group};
    if (auto r = target::insert_target(tx, row); !r) return unexpected(std::move(r.error()));
    if (auto r = target::insert_target_assignment(tx, context->qn, context->vdc); !r)
      return unexpected(std::move(r.error()));
    return {};
  });
  // The target stays on the controller; the client gets an error and the log keeps qn, vdc and
  // pool for whoever has to reconcile the two sides.
  if (!registered) {
    const auto text = registered.error().text();
    NLOG_ERROR(kTarget,
               "SAN_REPLY_ISCSI_CONFIGURE: DB registration failed: {}; target {} (vdc={}) exists on controller "
               "(pool={}) but is not registered",
               text, context->qn, context->vdc, context->pool_name);
    co_return co_await finish(
        san_error_reply(rpc_id, error::TargetError::Db(
                                    fmt::format("vdc-storage-iscsi-configure: target registration failed: {}", text))),
        context->vdc, context->qn, false);
  }
  // Each test guards the next, since at() throws on a missing key. {"result":{"data":{"a":1}}}
  // passes on {"a":1}, while {"result":true} or a result without "data" is answered with an empty
  // object. The pointer refers into `reply` and is copied from before the answer is sent.
  const json* data = reply.is_object() && reply.contains("result") && reply.at("result").is_object() &&
                             reply.at("result").contains("data")
                         ? &reply.at("result").at("data")
                         : nullptr;
  co_return co_await finish(success_reply(rpc_id, data ? *data : json::object()), context->vdc, context->qn, false);
}

}  // namespace ndd::callbacks::san::handlers
