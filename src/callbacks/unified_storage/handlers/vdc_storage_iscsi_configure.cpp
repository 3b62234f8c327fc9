/*
 * Registers an iSCSI target in the database after the storage controller has created it. A lost
 * context or a refusal ends without any database step. On success the controller's result data
 * becomes the client's answer, and two inserts, the target and its assignment, are attached to the
 * completion; if they fail, an error completion replaces the success.
 */
#include "callbacks/unified_storage/handlers/vdc_storage_iscsi_configure.hpp"

#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::vdc_storage_iscsi_configure";
constexpr std::string_view kTag = "SAN_REPLY_ISCSI_CONFIGURE";
}  // namespace

boost::asio::awaitable<Completion> iscsi_configure(const AgentReply& in, Decoded<IscsiConfigureContext> context) {
  NLOG_TRACE(kLogTarget, "SAN_REPLY_ISCSI_CONFIGURE body: {}", publish::masked_body(in.body));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "vdc-storage-iscsi-configure: pending context lost", "vdc=- qn=-");
  const auto line = fmt::format("vdc={} qn={}", context->vdc, context->qn);

  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_ISCSI_CONFIGURE: target {} (vdc={}) was not created on controller (pool={}), nothing "
              "registered in DB",
              context->qn, context->vdc, context->pool_name);
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
  }

  const json& reply = in.body;
  // Steps down only while each level exists, since at() throws on a missing key.
  // {"result":{"data":{"a":1}}} answers {"a":1}, while {"result":true} or a body without a result
  // answers an empty object.
  const json* data = reply.is_object() && reply.contains("result") && reply.at("result").is_object() &&
                             reply.at("result").contains("data")
                         ? &reply.at("result").at("data")
                         : nullptr;
  // Copied because the callbacks outlive this coroutine's hold on the context.
  const IscsiConfigureContext c = *context;
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, data ? *data : json::object()), line, false)
      .writing(
          [c](db::Tx& tx) -> Result<void, db::DbError> {
            const target::SanTargetRow row{
                .qn = c.qn, .ctrl_vol = std::nullopt, .type = 1, .pool = c.pool_guid, .auth_group = c.auth_group};
            // The target goes in first and the first error ends the step, so no assignment is
            // attempted for a target that was not inserted. Both inserts share one transaction.
            if (auto r = target::insert_target(tx, row); !r) return unexpected(std::move(r.error()));
            if (auto r = target::insert_target_assignment(tx, c.qn, c.vdc); !r) return unexpected(std::move(r.error()));
            return {};
          },
          [&in, c, line](const db::DbError& e) {
            const auto text = e.text();
            NLOG_ERROR(kLogTarget,
                       "SAN_REPLY_ISCSI_CONFIGURE: DB registration failed: {}; target {} (vdc={}) exists on controller "
                       "(pool={}) but is not registered",
                       text, c.qn, c.vdc, c.pool_name);
            // The error text carries the database's own message, and the client gets it in place
            // of the controller's data.
            return completed(in, kLogTarget, kTag,
                             san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                            "vdc-storage-iscsi-configure: target registration failed: {}",
                                                            text))),
                             line, false);
          });
}

}  // namespace ndd::callbacks::unified_storage::handlers
