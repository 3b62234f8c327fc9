#include "callbacks/unified_storage/handlers/vdc_create_volume.hpp"

#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::vdc_create_volume";
constexpr std::string_view kTag = "SAN_REPLY_VOLUME_CREATE";
}  // namespace

boost::asio::awaitable<Completion> volume_create(const AgentReply& in, Decoded<VolumeCreateContext> context) {
  db::PgPool pool = in.ctx.services.postgres;
  NLOG_TRACE(kLogTarget, "SAN_REPLY_VOLUME_CREATE body: {}", compact_json(in.body));
  if (!context) co_return context_lost(in, kLogTarget, kTag, "vdc-create-volume: pending context lost", "volume_id=-");
  const auto line = fmt::format("volume_id={}", context->volume_id);

  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_VOLUME_CREATE: volume {} ({}) was not created on controller (pool={}), releasing reservation",
              context->volume_id, context->volname, context->pool_name);
    // By key alone: a reservation the reconciler already released leaves nothing to delete.
    auto released =
        co_await pool.tx([&](db::Tx& tx) { return target::delete_volume_by_id(tx, context->volume_id); });
    if (!released)
      NLOG_WARN(kLogTarget, "SAN_REPLY_VOLUME_CREATE: failed to release reservation id={}: {}", context->volume_id,
                released.error().text());
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
  }

  auto confirmed =
      co_await pool.tx([&](db::Tx& tx) { return target::confirm_volume_reservation(tx, context->volume_id); });
  if (!confirmed) {
    const auto text = confirmed.error().text();
    NLOG_ERROR(kLogTarget,
               "SAN_REPLY_VOLUME_CREATE: DB confirm failed: {}; volume {} ({}) exists on controller (pool={}) but "
               "reservation stays pending",
               text, context->volume_id, context->volname, context->pool_name);
    co_return completed(
        in, kLogTarget, kTag,
        san_error_reply(in.rpc_id,
                        error::TargetError::Db(fmt::format("vdc-create-volume: volume confirm failed: {}", text))),
        line, false);
  }
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, {{"id", context->volume_id}}), line, false);
}

}  // namespace ndd::callbacks::unified_storage::handlers
