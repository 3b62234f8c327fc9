#include "callbacks/vm/area.hpp"

#include <array>

#include "amqp/message_context.hpp"
#include "callbacks/vm/handlers/config_check.hpp"
#include "callbacks/vm/handlers/create.hpp"
#include "callbacks/vm/handlers/edge_relay.hpp"
#include "callbacks/vm/handlers/inventory.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "callbacks/vm/handlers/remove.hpp"
#include "callbacks/vm/handlers/settings.hpp"
#include "callbacks/vm/handlers/start_stop.hpp"
#include "callbacks/vm/handlers/suspend_resume.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"

namespace ndd::callbacks::vm {

using Outcome = Result<void, error::DispatcherError>;
using nivaro_observability::Level;

namespace {

using namespace handlers;

// A pool stop's replies go to the method that waits for them; its records go here, so the
// time-out never finalises them again.
boost::asio::awaitable<Completion> stop_pool_taken(const AgentReply&) {
  Completion done;
  done.remove_job = true;
  done.remove_record = true;
  co_return done;
}

// A migration's command: the migration waits for the reply; only its VM agent record goes.
boost::asio::awaitable<Completion> migration_taken(const AgentReply&) {
  Completion done;
  done.remove_record = true;
  co_return done;
}

// A client's rate limit; an edge router's own takes its relay above.
bool is_client_ratelimit(const AgentReply& in) { return !is_edge_child_job(in); }

constexpr std::array<RowKey, 1> kKeys{&vm_agent_method};

// The VM agent record's method and its flow. A method without a row takes the unknown-method
// path until its flow is added here.
constexpr std::array kFlows{
    // Live migration: the replies of a migration in flight, ahead of every other row (none yet).
    // A migration's command, whether or not its job is still there.
    flow<&migration_taken>("vm-migration").without_records(),
    // An edge router's internal commands answer their parent request.
    flow<&relay_edge_start_stop_reply>("vms-start", &is_edge_child_job),
    flow<&relay_edge_start_stop_reply>("vms-stop", &is_edge_child_job),
    flow<&relay_edge_start_stop_reply>("vms-restart", &is_edge_child_job),
    flow<&relay_edge_create_reply>("vms-create", &is_edge_create_job),
    flow<&relay_edge_ratelimit_reply>("vm-ratelimit-nic", &is_edge_child_job),
    flow<&relay_edge_ratelimit_reply>("vm-ratelimit-disk", &is_edge_child_job),
    // A new VM, once its datasets exist.
    flow<&handle_vms_create_reply>("vms-create"),
    // Power commands.
    flow<&handle_start_stop_reply>("vms-start"),
    flow<&handle_start_stop_reply>("vms-stop"),
    flow<&handle_start_stop_reply>("vms-restart"),
    flow<&stop_pool_taken>("vms-stop-pool"),
    flow<&handle_suspend_resume_reply>("vms-suspend"),
    flow<&handle_suspend_resume_reply>("vms-resume"),
    flow<&handle_suspend_resume_pool_reply>("vms-suspend-pool"),
    flow<&handle_suspend_resume_pool_reply>("vms-resume-pool"),
    // Settings written ahead of their command.
    flow<&handle_balloon_reply>("vms-balloon"),
    flow<&handle_cpu_priority_vcpu_class_reply>("vms-cpu-priority"),
    flow<&handle_cpu_priority_vcpu_class_reply>("vms-vcpu-class"),
    flow<&handle_generic_v4_reply>("vm-set"),
    flow<&handle_generic_v4_reply>("vm-disk-set-label"),
    flow<&handle_ratelimit_reply>("vm-ratelimit-nic", &is_client_ratelimit),
    flow<&handle_ratelimit_reply>("vm-ratelimit-disk", &is_client_ratelimit),
    // Inventory rounds, which also end liveness probes.
    flow<&handle_vi_inventory_reply>("vm-inventory"),
    flow<&handle_vi_inventory_reply>("host-inventory"),
    // A VM's configuration read out and compared with the database.
    flow<&handle_check_config_reply>("vm-check-configuration"),
    // Removal: handed on to the storage agent, or answered.
    flow<&handle_vms_remove_reply>("vms-remove"),
};

}  // namespace

std::span<const FlowRow> flows() noexcept { return kFlows; }

const ReplyArea kArea{
    .tag = "VI_REPLY",
    .log_target = vm::kLogTarget,
    .completion_log_target = handlers::kHandlersLogTarget,
    .missing_job_context = kMissingRecordsContext,
    .flows = kFlows,
    .keys = kKeys,
    .needs = Needs::JobAndVmAgentRecord,
    // A reply lacking its job or its record: what is left stays for the time-out.
    .missing = flow<&keep_as_orphan>("").orphan(kMissingRecordsContext),
    // Any other method (a later area's, or none at all): the time-out never finalises it again.
    .unmatched = flow<&drop_as_orphan>("").noting(nivaro_observability::Level::Warn, "VI_REPLY: unknown method={}")
                     .orphan(kUnknownMethodContext),
    .record = AreaRecord::VmAgent,
    .senders = Senders::Nodes,
    .trace = ReplyArea::Trace::WithReplyMethod,
    .method_area = {.log_target = handlers::kHandlersLogTarget,
                    .db_error = [](std::string text) { return error::DispatcherError::DatabaseError(std::move(text)); }},
};

boost::asio::awaitable<Outcome> handle_vi_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, std::move(rpc_id), body);
}

boost::asio::awaitable<Outcome> handle_vi_reply(const ReplyAreaContext& ctx, const amqp::MessageContext& message,
                                                road::DeliveryProgress progress) {
  co_return co_await handle_reply(kArea, ctx,
                                  ReplyMessage{.rpc_id = message.correlation_id.value_or("unknown"),
                                               .body = message.body,
                                               .routing_key = message.routing_key,
                                               .user_id = message.user_id},
                                  std::move(progress));
}

boost::asio::awaitable<Outcome> handle_vi_reply_delivery(const ReplyAreaContext& ctx,
                                                         const nivaro_rabbitmq::Delivery& delivery,
                                                         road::DeliveryProgress progress) {
  const auto message = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await handle_vi_reply(ctx, message, std::move(progress));
}

}  // namespace ndd::callbacks::vm
