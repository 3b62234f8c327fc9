/*
 * Ends a volume creation once the controller has answered. The handler rebuilds the request's
 * details from the job's `internal` text, then confirms or deletes the reserved volume row,
 * depending on the reply. Its four outcomes (lost context, controller failure, failed confirm,
 * success) all leave through the local `finish` and finish_volume_create_reply into
 * san_complete_and_reply. The row is changed before that call, so the answer can report what the
 * database did.
 */
#include "callbacks/san/handlers/vdc_create_volume.hpp"

#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::vdc_create_volume";
constexpr std::string_view kTag = "SAN_REPLY_VOLUME_CREATE";
}  // namespace

std::optional<VolumeCreateContext> read_volume_create_context(const std::optional<std::string>& text) {
  // The values come back in the order of these keys, so the indexes below must change together
  // with this list.
  auto v = read_context(text, {"vdc", "volume_id", "pool_name", "name", "volname"});
  if (!v) return std::nullopt;
  auto vdc = context_i32((*v)[0]);
  auto volume_id = context_i32((*v)[1]);
  auto pool_name = context_text((*v)[2]);
  auto name = context_text((*v)[3]);
  auto volname = context_text((*v)[4]);
  // One value that cannot be read refuses the whole context; the check must stay ahead of the
  // dereferences in the return.
  if (!vdc || !volume_id || !pool_name || !name || !volname) return std::nullopt;
  return VolumeCreateContext{*vdc, *volume_id, std::move(*pool_name), std::move(*name), std::move(*volname)};
}

boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> finish_volume_create_reply(
    const SanReplyContext& ctx, json reply, std::optional<std::int32_t> volume_id, bool controller_error,
    const std::string& rpc_id, db::PgPool pool, const JobRecord& job) {
  // Only a completed reply is logged here; an error goes back to the handler unlogged.
  auto code = co_await san_complete_and_reply(ctx, std::move(reply), pool, kTag, rpc_id, job);
  if (code)
    NLOG_INFO(kTarget, "SAN_REPLY_VOLUME_CREATE: completed rpc_id={} volume_id={} completion={} controller_error={}",
              rpc_id, string_or_dash(volume_id), *code, controller_error);
  co_return code;
}

boost::asio::awaitable<FlowResult> handle_volume_create_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                              const json& reply, const JobRecord& job) {
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_VOLUME_CREATE body: {}", compact_json(reply));
  // Captures the handler's locals by reference, so each call has to be awaited before the handler
  // returns.
  auto finish = [&](json answer, std::optional<std::int32_t> volume_id,
                    bool controller_error) -> boost::asio::awaitable<FlowResult> {
    auto code = co_await finish_volume_create_reply(ctx, std::move(answer), volume_id, controller_error, rpc_id, pool,
                                                    job);
    // A refused or failed creation is still a successful flow once its answer is completed; only
    // an error of the completion itself goes up.
    if (!code) co_return unexpected(std::move(code.error()));
    co_return FlowResult{};
  };

  // Without the context the row's id is unknown, so the client gets an error and no volume row is
  // touched.
  const auto context = read_volume_create_context(job.internal);
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_VOLUME_CREATE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish(san_error_reply(rpc_id, error::TargetError::Db("vdc-create-volume: pending context lost")),
                              std::nullopt, false);
  }

  if (!controller_succeeded(reply)) {
    NLOG_WARN(kTarget,
              "SAN_REPLY_VOLUME_CREATE: volume {} ({}) was not created on controller (pool={}), releasing reservation",
              context->volume_id, context->volname, context->pool_name);
    // By key alone: a reservation the reconciler already released leaves nothing to delete.
    auto released =
        co_await pool.tx([&](db::Tx& tx) { return target::delete_volume_by_id(tx, context->volume_id); });
    // A failed release is only logged: the client still gets the controller's own reply, which
    // explains why the volume is missing.
    if (!released)
      NLOG_WARN(kTarget, "SAN_REPLY_VOLUME_CREATE: failed to release reservation id={}: {}", context->volume_id,
                released.error().text());
    co_return co_await finish(forwarded_reply(reply), context->volume_id, true);
  }

  auto confirmed =
      co_await pool.tx([&](db::Tx& tx) { return target::confirm_volume_reservation(tx, context->volume_id); });
  // The volume exists on the controller by now, so the row is not deleted here, although the
  // client is told of an error.
  if (!confirmed) {
    const auto text = confirmed.error().text();
    NLOG_ERROR(kTarget,
               "SAN_REPLY_VOLUME_CREATE: DB confirm failed: {}; volume {} ({}) exists on controller (pool={}) but "
               "reservation stays pending",
               text, context->volume_id, context->volname, context->pool_name);
    co_return co_await finish(
        san_error_reply(rpc_id, error::TargetError::Db(fmt::format("vdc-create-volume: volume confirm failed: {}", text))),
        context->volume_id, false);
  }
  // The client gets the id of our row, not the controller's data: volume_id 42 is answered with
  // {"id":42}.
  co_return co_await finish(success_reply(rpc_id, {{"id", context->volume_id}}), context->volume_id, false);
}

}  // namespace ndd::callbacks::san::handlers
