/*
 * Routes SAN replies to the code that settles them. The flow table maps a job's method to a
 * handler, and kArea joins it with the lookup key, the fallbacks and the log settings in one
 * description. The entry points add no logic of their own: each brings its input into the form the
 * shared handle_reply expects and passes kArea along. Supporting another method therefore means
 * adding a row to the table, without which its reply takes the unmatched path.
 */
#include "callbacks/unified_storage/area.hpp"

#include <array>

#include "amqp/message_context.hpp"
#include "callbacks/unified_storage/handlers/auth_group.hpp"
#include "callbacks/unified_storage/handlers/initiator_group.hpp"
#include "callbacks/unified_storage/handlers/common.hpp"
#include "callbacks/unified_storage/handlers/portal_group.hpp"
#include "callbacks/unified_storage/handlers/vdc_create_volume.hpp"
#include "callbacks/unified_storage/handlers/vdc_storage_iscsi_configure.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"

namespace ndd::callbacks::unified_storage {

using Outcome = Result<void, error::DispatcherError>;

namespace {

using namespace handlers;
using nivaro_observability::Level;

// The job's method (compared whole and case-sensitively) and the flow of its reply.
constexpr std::array kFlows{
    // The controller's own creation commands, relayed to the client as they are.
    flow<&relay>("iscsi-create-target"),
    flow<&relay>("iscsi-create-portal-group"),
    flow<&relay>("volume-create"),
    // The tenant's requests: the san tables written from the pending context and the verdict.
    flow<&volume_create>("vdc-create-volume"),
    flow<&iscsi_configure>("vdc-storage-iscsi-configure"),
    flow<&target_set_auth>("iscsi-target-set-auth"),
    flow<&portal_group_create>("iscsi-portal-group-create"),
    flow<&portal_group_delete>("iscsi-portal-group-delete"),
    flow<&initiator_group_create>("iscsi-initiator-group-create"),
    flow<&initiator_group_delete>("iscsi-initiator-group-delete"),
    flow<&auth_group_create>("iscsi-auth-group-create"),
    flow<&auth_group_delete>("iscsi-auth-group-delete"),
    // Steps of longer operations whose methods wait for the reply themselves.
    flow<&leave_to_waiting_method>("iscsi-delete-portal-group"),
    flow<&leave_to_waiting_method>("iscsi-destroy-target"),
    flow<&leave_to_waiting_method>("iscsi-create-initiator-group"),
    flow<&leave_to_waiting_method>("iscsi-delete-initiator-group"),
    flow<&leave_to_waiting_method>("iscsi-change-secret-in-auth-group"),
    flow<&leave_to_waiting_method>("iscsi-delete-auth-group"),
    flow<&leave_to_waiting_method>("iscsi-add-target-pg-ig-maps"),
    flow<&leave_to_waiting_method>("iscsi-add-target-lun"),
    flow<&leave_to_waiting_method>("iscsi-add-target-lun-mask"),
    flow<&leave_to_waiting_method>("iscsi-remove-target-lun"),
    flow<&leave_to_waiting_method>("iscsi-remove-target-lun-mask"),
    flow<&leave_to_waiting_method>("volume-destroy"),
    flow<&leave_to_waiting_method>("volume-prop-get"),
    flow<&leave_to_waiting_method>("iscsi-get-targets"),
    flow<&leave_to_waiting_method>("iscsi-get-connections-target-node"),
};

// The job's method is the sole key, so nothing in the reply's body influences which flow is
// chosen.
constexpr std::array<RowKey, 1> kKeys{&job_method};

// Gives database failures in this area's handlers the TargetError type; kArea passes it on as a
// function pointer.
error::DispatcherError san_db_error(std::string text) { return error::TargetError::Db(std::move(text)); }

// A reply can arrive with no job, so the pointer is tested before the method is read, and such a
// reply logs nothing here.
void log_route(const AgentReply& in) {
  if (in.job && !in.job->method.empty()) NLOG_DEBUG(kLogTarget, "SAN_REPLY: job_method={}", in.job->method);
}

}  // namespace

// The tables and functions named here have static storage, so references to them stay valid for
// the whole run. The two fallbacks differ: missing takes a reply with no job to go by, unmatched
// one whose job has a method that the table lacks.
const ReplyArea kArea{
    .tag = "SAN_REPLY",
    .log_target = unified_storage::kLogTarget,
    .completion_log_target = handlers::kHandlersLogTarget,
    .missing_job_context = unified_storage::kMissingJobContext,
    .flows = kFlows,
    .keys = kKeys,
    .needs = Needs::JobWithMethod,
    // A reply without job: late after its request was finalised, or tracked nowhere.
    .missing = flow<&keep_as_orphan>("").orphan(unified_storage::kMissingJobContext),
    // A method outside the table is logged and changes nothing.
    .unmatched = flow<&to_waiting_method>("").noting(Level::Warn, "SAN_REPLY: unhandled job_method={}"),
    .log_route = &log_route,
    .method_area = {.log_target = handlers::kHandlersLogTarget, .db_error = &san_db_error},
};

// Uses the max_depth of kArea, which the initializer above leaves at ReplyArea's default.
Result<nlohmann::json, error::DispatcherError> parse_san_reply(std::span<const std::uint8_t> body) {
  return parse_reply(body, kArea.max_depth);
}

// The span does not own its bytes and the context is a reference, so the caller must keep both
// alive until the coroutine finishes.
boost::asio::awaitable<Outcome> handle_san_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                 std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, std::move(rpc_id), body);
}

boost::asio::awaitable<Outcome> handle_san_reply(const ReplyAreaContext& ctx, const amqp::MessageContext& message,
                                                 road::DeliveryProgress progress) {
  // A message without a correlation id is still handled, under the id "unknown".
  co_return co_await handle_reply(kArea, ctx, message.correlation_id.value_or("unknown"), message.body, std::nullopt,
                                  std::move(progress));
}

boost::asio::awaitable<Outcome> handle_san_reply_delivery(const ReplyAreaContext& ctx,
                                                          const nivaro_rabbitmq::Delivery& delivery,
                                                          road::DeliveryProgress progress) {
  // The context lives in this coroutine's frame, and the next call takes it by reference. Awaiting
  // that call here keeps it alive; handing back the inner awaitable would leave the reference
  // dangling.
  const auto message = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await handle_san_reply(ctx, message, std::move(progress));
}

}  // namespace ndd::callbacks::unified_storage
