/*
 * Settles a volume reservation once the storage controller has answered. A lost context ends the
 * handling at once, a refusal forwards the controller's reply and deletes the reserved row, and a
 * success confirms the row and answers with the volume's id. The handler runs no query itself: the
 * database step travels inside the completion it returns.
 */
#include "callbacks/unified_storage/handlers/vdc_create_volume.hpp"

#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::vdc_create_volume";
constexpr std::string_view kTag = "SAN_REPLY_VOLUME_CREATE";
}  // namespace

boost::asio::awaitable<Completion> volume_create(const AgentReply& in, Decoded<VolumeCreateContext> context) {
  NLOG_TRACE(kLogTarget, "SAN_REPLY_VOLUME_CREATE body: {}", publish::masked_body(in.body));
  if (!context) co_return context_lost(in, kLogTarget, kTag, "vdc-create-volume: pending context lost", "volume_id=-");
  const auto line = fmt::format("volume_id={}", context->volume_id);
  // The callbacks leave with the returned completion, so they capture copies and not the context,
  // which belongs to this coroutine. The reply is captured by reference and must outlive the
  // completion.
  const VolumeCreateContext c = *context;

  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_VOLUME_CREATE: volume {} ({}) was not created on controller (pool={}), releasing reservation",
              c.volume_id, c.volname, c.pool_name);
    // By key alone: a reservation the reconciler already released leaves nothing to delete.
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true)
        .writing_if_possible(
            [id = c.volume_id](db::Tx& tx) -> Result<void, db::DbError> {
              // Only a failure is passed on; the delete's own success value is dropped.
              if (auto r = target::delete_volume_by_id(tx, id); !r) return unexpected(std::move(r.error()));
              return {};
            },
            [id = c.volume_id](const db::DbError& e) {
              // A failed release is only logged. This callback supplies no other completion, so
              // the client's answer stays the forwarded refusal.
              NLOG_WARN(kLogTarget, "SAN_REPLY_VOLUME_CREATE: failed to release reservation id={}: {}", id, e.text());
            });
  }

  // The confirmation and the outcome commit together: a volume is never confirmed for a request
  // whose answer could not be recorded.
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, {{"id", c.volume_id}}), line, false)
      .writing([id = c.volume_id](db::Tx& tx) { return target::confirm_volume_reservation(tx, id); },
               [&in, c, line](const db::DbError& e) {
                 const auto text = e.text();
                 NLOG_ERROR(kLogTarget,
                            "SAN_REPLY_VOLUME_CREATE: DB confirm failed: {}; volume {} ({}) exists on controller "
                            "(pool={}) but reservation stays pending",
                            text, c.volume_id, c.volname, c.pool_name);
                 // Stands in for the success completion, so the client gets a database error
                 // although the volume exists on the controller.
                 return completed(in, kLogTarget, kTag,
                                  san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                                 "vdc-create-volume: volume confirm failed: {}", text))),
                                  line, false);
               });
}

}  // namespace ndd::callbacks::unified_storage::handlers
