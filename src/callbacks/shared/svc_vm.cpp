#include "callbacks/shared/svc_vm.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/reply_queues.hpp"
#include "config/config.hpp"
#include "core/uuid.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "publish/vm_target.hpp"

namespace ndd::callbacks::vm::handlers {

namespace {

namespace vmdb = db::entities::vm;
using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

constexpr std::int32_t kStarted = 3;
constexpr std::string_view kVmExchange = "VM_xchange";

DispatcherError failure(std::string text) { return DispatcherError::DatabaseError(std::move(text)); }

// The VM as its agent is to see it.
struct AgentView {
  vmdb::VmGetV4InternalRow view;
  std::vector<vmdb::VmV4InternalPortRow> ports;
  std::vector<vmdb::VmV4InternalDiskRow> disks;
};

// Reads the view, its ports and disks; a failure is put in `failed` (the view's logged) and
// returned as a database error, so that a transaction around it rolls back.
Result<AgentView, db::DbError> read_agent_view(db::Tx& tx, std::int32_t vm_id, std::optional<DispatcherError>& failed) {
  auto view = vmdb::fetch_vm_get_v4_internal(tx, 0, vm_id, true);
  if (!view) {
    NLOG_ERROR(kSvcVmLogTarget, "Failed to retreive v4 vm item: {}", view.error().text());
    failed = failure(fmt::format("Failed to retreive v4 vm item: {}", view.error().text()));
    return unexpected(view.error());
  }
  if (!*view) {
    NLOG_ERROR(kSvcVmLogTarget, "Failed to retreive v4 vm item: VM id={} not found", vm_id);
    failed = failure(fmt::format("VM id={} not found", vm_id));
    return unexpected(db::DbError::custom(fmt::format("VM id={} not found", vm_id)));
  }
  auto ports = vmdb::fetch_vm_network_ports_internal(tx, vm_id);
  if (!ports) {
    failed = failure(fmt::format("svc_vm: fetch ports error: {}", ports.error().text()));
    return unexpected(ports.error());
  }
  auto disks = vmdb::fetch_vm_disks_internal(tx, vm_id);
  if (!disks) {
    failed = failure(fmt::format("svc_vm: fetch disks error: {}", disks.error().text()));
    return unexpected(disks.error());
  }
  return AgentView{std::move(**view), std::move(*ports), std::move(*disks)};
}

// Puts the wanted status and binding back while they still hold what this call wrote.
boost::asio::awaitable<void> restore_wanted(db::PgPool& pool, std::int32_t vm_id, const vmdb::VmWantedState& prev,
                                            std::int32_t wanted) {
  auto restored = co_await pool.tx([&](db::Tx& tx) {
    return vmdb::restore_vm_node_binding(tx, vm_id, prev.status, prev.rhost, prev.last_node, wanted);
  });
  if (!restored)
    NLOG_WARN(kSvcVmLogTarget, "svc_vm: wanted status of vm_id={} not restored: {}", vm_id, restored.error().text());
}

}  // namespace

boost::asio::awaitable<Outcome> start_svc_vm(const ReplyAreaContext& ctx, std::int32_t vm_id) {
  co_return co_await relay_svc_vm_command(ctx, "vms-start", vm_id, kStarted);
}

boost::asio::awaitable<Outcome> stop_svc_vm(const ReplyAreaContext& ctx, std::int32_t vm_id) {
  co_return co_await relay_svc_vm_command(ctx, "vms-stop", vm_id, 1);
}

boost::asio::awaitable<Result<SvcVmCommand, DispatcherError>> prepare_svc_vm_command(const ReplyAreaContext& ctx,
                                                                                  std::string method,
                                                                                  std::int32_t vm_id,
                                                                                  std::int32_t wanted) {
  using R = Result<SvcVmCommand, DispatcherError>;
  const bool start = wanted == kStarted;
  NLOG_INFO(kSvcVmLogTarget, "{} a service VM id=={}", start ? "Starting" : "Internal stop of", vm_id);
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  db::PgPool pool = ctx.postgres;
  if (!pool.is_open()) co_return R(unexpected(failure("PostgreSQL pool not initialized")));

  // Everything the command needs is read and decided before anything is written.
  auto state = co_await pool.tx([&](db::Tx& tx) { return vmdb::fetch_vm_wanted_state(tx, vm_id); });
  if (!state) co_return R(unexpected(failure(fmt::format("svc_vm: fetch rhost: {}", state.error().text()))));
  const std::optional<vmdb::VmWantedState> prev = *state;
  const std::optional<std::int32_t> rhost = prev ? prev->rhost : std::nullopt;

  std::optional<std::int32_t> node;
  if (start) {
    auto pool_row = co_await pool.tx([&](db::Tx& tx) { return vmdb::fetch_vm_pool(tx, vm_id); });
    if (!pool_row) co_return R(unexpected(failure(fmt::format("svc_vm: pool_of_vm: {}", pool_row.error().text()))));
    if (!*pool_row) co_return R(unexpected(failure(fmt::format("svc_vm: VM id={} has no pool", vm_id))));
    auto resolved = co_await ctx.agents.vm_target_node(rhost, (*pool_row)->pool_name);
    if (!resolved) co_return R(unexpected(std::move(resolved.error())));
    node = *resolved;
  }
  std::optional<DispatcherError> failed;
  auto checked = co_await pool.tx([&](db::Tx& tx) { return read_agent_view(tx, vm_id, failed); });
  if (!checked) co_return R(unexpected(failed ? std::move(*failed) : failure(checked.error().text())));
  if (!node) {
    auto resolved = co_await ctx.agents.vm_target_node(rhost, checked->view.pool_name.value_or(""));
    if (!resolved) co_return R(unexpected(std::move(resolved.error())));
    node = *resolved;
  }

  // The wanted status, and the item as the agent must see it after that write; a read that fails
  // now takes the write back with it.
  auto written = co_await pool.tx([&](db::Tx& tx) -> Result<AgentView, db::DbError> {
    if (auto set = vmdb::update_vm_wanted_status(tx, vm_id, wanted, rhost, start ? node : std::nullopt); !set)
      NLOG_ERROR(kSvcVmLogTarget, "svc_vm: update_vm_wanted_status failed vm_id={}: {}", vm_id, set.error().text());
    return read_agent_view(tx, vm_id, failed);
  });
  if (!written) co_return R(unexpected(failed ? std::move(*failed) : failure(written.error().text())));

  SvcVmCommand out{.rpc_id = rpc_id, .method = method, .vm_id = vm_id, .node = *node};
  // Puts the wanted status and binding back while they still hold what this call wrote.
  out.put_back = [pool, vm_id, prev, wanted]() -> boost::asio::awaitable<void> {
    if (!prev) co_return;
    db::PgPool p = pool;
    co_await restore_wanted(p, vm_id, *prev, wanted);
  };

  json item = publish::build_vm_agent_item(written->view, written->ports, written->disks);
  if (rhost) {
    auto found = co_await pool.tx([&](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, *rhost); });
    publish::bind_vm_agent_item_to_node(item, found && *found ? (*found)->hostname : std::nullopt);
  }

  json params = {{"id", vm_id}, {"item", std::move(item)}};
  if (rhost) params["node_id"] = *rhost;
  const json request = publish::agent_request_body(rpc_id, method, std::move(params));
  const std::string reply_to = amqp::reply_queue(ctx.config, amqp::ReplyPool::Vm);

  out.job = stores::JobRecord{.rpc_id = rpc_id, .method = method, .reply_to = "", .sync = false, .required = 1};
  out.job.internal = std::string(kSvcInternal);
  out.vi = stores::ViRecord{.rpc_id = rpc_id, .method = method, .hw_version = 4, .api_version = 4};
  out.vi.vm_id = vm_id;
  out.vi.params = json{{"vm_id", vm_id}};
  out.vi.jobs_required = 1;
  out.vi.pool_guid = written->view.pool;
  out.vi.pool_name = written->view.pool_name.value_or("");

  auto body = publish::serialize_body(request);
  if (!body) {
    co_await out.put_back();
    co_return R(unexpected(std::move(body.error())));
  }
  out.command = std::make_shared<const frame::AgentCommand>(frame::AgentCommand{
      .pool = frame::AgentPool::Vm,
      .message = {std::string(kVmExchange), publish::vi_node_queue(static_cast<std::uint32_t>(*node)),
                  publish::agent_properties(reply_to, rpc_id, std::nullopt), std::move(*body)},
      .texts = publish::kViNodeTexts});
  co_return out;
}

boost::asio::awaitable<void> after_svc_vm_send(const SvcVmCommand& command, const Outcome& sent) {
  if (!sent) {
    // The store rows are gone already; the wanted status goes back too.
    co_await command.put_back();
    co_return;
  }
  NLOG_INFO(kSvcVmLogTarget, "svc_vm: rpc_id={} vm_id={} method={} → relayed to node={}", command.rpc_id,
            command.vm_id, command.method, command.node);
}

boost::asio::awaitable<Outcome> relay_svc_vm_command(const ReplyAreaContext& ctx, std::string method,
                                                     std::int32_t vm_id, std::int32_t wanted) {
  auto command = co_await prepare_svc_vm_command(ctx, std::move(method), vm_id, wanted);
  if (!command) co_return unexpected(std::move(command.error()));
  auto sent = co_await relay_command(ctx, FollowUp{.vi = command->vi, .job = command->job, .command = command->command});
  co_await after_svc_vm_send(*command, sent);
  co_return sent;
}

}  // namespace ndd::callbacks::vm::handlers
