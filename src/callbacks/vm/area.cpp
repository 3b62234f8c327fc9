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
bool is_client_ratelimit(const ReplyRecords& records) { return !is_edge_child_job(records); }

// The VM agent record's method and its flow. A method without a row takes the unknown-method
// path until its flow is added here.
constexpr std::array kFlows{
    // An edge router's internal commands answer their parent request.
    vi_flow<&relay_edge_start_stop_reply>("vms-start", &is_edge_child_job),
    vi_flow<&relay_edge_start_stop_reply>("vms-stop", &is_edge_child_job),
    vi_flow<&relay_edge_start_stop_reply>("vms-restart", &is_edge_child_job),
    vi_flow<&relay_edge_create_reply>("vms-create", &is_edge_create_job),
    vi_flow<&relay_edge_ratelimit_reply>("vm-ratelimit-nic", &is_edge_child_job),
    vi_flow<&relay_edge_ratelimit_reply>("vm-ratelimit-disk", &is_edge_child_job),
    // A new VM, once its datasets exist.
    vi_flow<&handle_vms_create_reply>("vms-create"),
    // Power commands.
    vi_flow<&handle_start_stop_reply>("vms-start"),
    vi_flow<&handle_start_stop_reply>("vms-stop"),
    vi_flow<&handle_start_stop_reply>("vms-restart"),
    vi_flow<&stop_pool_taken>("vms-stop-pool"),
    vi_flow<&handle_suspend_resume_reply>("vms-suspend"),
    vi_flow<&handle_suspend_resume_reply>("vms-resume"),
    vi_flow<&handle_suspend_resume_pool_reply>("vms-suspend-pool"),
    vi_flow<&handle_suspend_resume_pool_reply>("vms-resume-pool"),
    // Settings written ahead of their command.
    vi_flow<&handle_balloon_reply>("vms-balloon"),
    vi_flow<&handle_cpu_priority_vcpu_class_reply>("vms-cpu-priority"),
    vi_flow<&handle_cpu_priority_vcpu_class_reply>("vms-vcpu-class"),
    vi_flow<&handle_generic_v4_reply>("vm-set"),
    vi_flow<&handle_generic_v4_reply>("vm-disk-set-label"),
    vi_flow<&handle_ratelimit_reply>("vm-ratelimit-nic", &is_client_ratelimit),
    vi_flow<&handle_ratelimit_reply>("vm-ratelimit-disk", &is_client_ratelimit),
    // Inventory rounds, which also end liveness probes.
    vi_flow<&handle_vi_inventory_reply>("vm-inventory"),
    vi_flow<&handle_vi_inventory_reply>("host-inventory"),
    // A VM's configuration read out and compared with the database.
    vi_flow<&handle_check_config_reply>("vm-check-configuration"),
    // Removal: handed on to the storage agent, or answered.
    vi_flow<&handle_vms_remove_reply>("vms-remove"),
};

constexpr std::array<std::string_view, 21> kKindNames{
    "vm-inventory",      "host-inventory",  "vm-ratelimit-nic", "vm-ratelimit-disk", "vms-start",
    "vms-stop",          "vms-restart",     "vm-set",           "vm-disk-set-label", "vms-cpu-priority",
    "vms-vcpu-class",    "vms-suspend",     "vms-resume",       "vms-suspend-pool",  "vms-resume-pool",
    "vms-stop-pool",     "vms-balloon",     "vms-create",       "vms-remove",        "vm-migration",
    "vm-check-configuration",
};

}  // namespace

ViMethodKind vi_method_kind(std::string_view method) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == method) return static_cast<ViMethodKind>(i);
  return ViMethodKind::Other;
}

std::span<const ViFlowRow> vi_flows() { return kFlows; }

Route select_vi_route(const ReplyArea& area, const ReplyRecords& records) {
  if (records.vi && vi_method_kind(records.vi->method) == ViMethodKind::VmMigration)
    return Route::flow(&detail::run_flow<&migration_taken>);
  if (!records.vi || !records.job) return Route::orphan(std::string(kMissingRecordsContext), /*notify=*/false);
  const std::string& method = records.vi->method;
  for (const ViFlowRow& row : vi_flows())
    if (row.method == method && (!row.when || row.when(records))) return Route::flow(row.run);
  NLOG_WARN(area.log_target, "VI_REPLY: unknown method={}", method);
  Route route = Route::orphan(std::string(kUnknownMethodContext), /*notify=*/true);
  route.remove_records = true;
  return route;
}

boost::asio::awaitable<bool> route_migration_reply(const ReplyAreaContext&, const std::string&, const nlohmann::json&,
                                                   const road::DeliveryProgress&) {
  co_return false;
}

namespace {
constexpr std::array kRoutes{flow<&selected_route<&select_vi_route>>("*")};
}  // namespace

const ReplyArea kArea{
    .tag = "VI_REPLY",
    .log_target = vm::kLogTarget,
    .completion_log_target = handlers::kHandlersLogTarget,
    .missing_job_context = kMissingRecordsContext,
    .flows = kRoutes,
    .keys = kAnyReply,
    .needs = Needs::Nothing,
    .record = AreaRecord::VmAgent,
    .trace = ReplyArea::Trace::WithReplyMethod,
};

boost::asio::awaitable<Outcome> handle_vi_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, std::move(rpc_id), body);
}

boost::asio::awaitable<Outcome> handle_vi_reply(const ReplyAreaContext& ctx, const amqp::MessageContext& message,
                                                road::DeliveryProgress progress) {
  co_return co_await handle_reply(kArea, ctx, message.correlation_id.value_or("unknown"), message.body,
                                  message.routing_key, std::move(progress));
}

}  // namespace ndd::callbacks::vm
