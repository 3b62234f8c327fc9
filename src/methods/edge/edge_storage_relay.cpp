#include "methods/edge/edge_storage_relay.hpp"

#include <optional>
#include <vector>

#include "amqp/message_context.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "db/entities/vm/view_json.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "domain/edge/step_jobs.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/method_tx.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

// With `internal` "edge", the edge service's id marks a job as an edge relay for the reply areas.
constexpr std::string_view kDefaultLinkPattern = "eth";

struct StorageView {
  vmdb::VmGetV4Row row;
  std::vector<vmdb::VmV4PortRow> ports;
  std::vector<vmdb::VmV4DiskRow> disks;
  std::optional<vmdb::VmNetLinkNamingRow> naming;
};

// What the record stores write to (the SQLite side) fails as itself.
bool is_store_error(const DispatcherError& e) {
  return e.kind() == DispatcherError::Kind::DatabaseError || e.kind() == DispatcherError::Kind::InternalError;
}

}  // namespace

boost::asio::awaitable<Result<bool, DispatcherError>> lock_edge_vm(frame::RouteContext& ctx,
                                                                   std::string_view log_target, std::int32_t vm_id,
                                                                   DispatcherError (*db_error)(std::string text)) {
  auto previous = co_await frame::method_tx(
      ctx.db, [db_error](const db::DbError& e) { return db_error(e.text()); },
      [&](db::Tx& tx) { return vmdb::lock_vm_with_previous(tx, vm_id); }, frame::TxMode::Connection);
  if (!previous) co_return unexpected(std::move(previous.error()));
  // Absent: no VM row, nothing locked.
  const bool taken = previous->has_value() && !**previous;
  if (taken) {
    // Registered before anything else is awaited.
    ctx.on_failure([port = ctx.cleanup(), target = std::string(log_target), method = std::string(ctx.method()),
                    vm_id]() mutable -> boost::asio::awaitable<void> {
      auto unlocked = co_await port.db().with_connection([&](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
      if (!unlocked)
        NLOG_WARN(target, "{}: compensating unlock_vm failed vm_id={}: {}", method, vm_id, unlocked.error().text());
    });
  }
  co_return taken;
}

boost::asio::awaitable<Result<std::string, DispatcherError>> relay_to_edge_storage(frame::RouteContext& ctx,
                                                                                   EdgeStorageCommand c,
                                                                                   const EdgeStorageErrors& errors) {
  using R = Result<std::string, DispatcherError>;
  // The edge's VM is read as the administrator reads it: the caller's right is the edge's.
  auto view = co_await frame::method_tx(
      ctx.db, [&](const db::DbError& e) { return errors.db(e.text()); },
      [&](db::Tx& tx) -> Result<StorageView, TxFailure> {
        auto row = vmdb::fetch_vm_get_v4(tx, 0, c.vm_id, true);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(errors.not_found());
        auto ports = vmdb::fetch_vm_v4_ports(tx, c.vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        auto disks = vmdb::fetch_vm_v4_disks(tx, c.vm_id);
        if (!disks) return unexpected(std::move(disks.error()));
        StorageView out{std::move(**row), std::move(*ports), std::move(*disks), std::nullopt};
        // A rule that cannot be read counts as none.
        if (out.row.os_profile) {
          if (auto naming = vmdb::fetch_vm_net_link_naming(tx, out.row.os_type, *out.row.os_profile); naming)
            out.naming = std::move(*naming);
        }
        return out;
      },
      frame::TxMode::Connection);
  if (!view) co_return R(unexpected(std::move(view.error())));
  json item = vmdb::build_vm_get_v4_json(view->row, vmdb::effective_hw_version(view->row), view->ports, view->disks,
                                         std::nullopt);
  item["net_link_pattern"] = view->naming ? view->naming->net_link_pattern : std::string(kDefaultLinkPattern);
  item["zero_based_link"] = view->naming ? view->naming->zero_based_link : true;

  const std::string rpc_id = ctx.request.id.to_string();
  const std::string relay_rpc_id = core::Uuid::random_v4().to_string();
  const json body = c.body(relay_rpc_id, std::move(item));
  auto message = publish::build_storage_command(ctx.config(), c.node, relay_rpc_id, body);
  if (!message) co_return R(unexpected(errors.relay(message.error().to_string())));
  const publish::AgentRequestMessage sent = *message;

  stores::ViRecord vi{.rpc_id = relay_rpc_id,
                      .method = c.command,
                      .vm_id = c.vm_id,
                      .params = std::move(c.vi_params),
                      .jobs_required = 1,
                      // Names the client's request, so that the request's time-out takes it along.
                      .parent = rpc_id,
                      .pool_guid = view->row.pool};
  // Both jobs record a lock the request took: the relay's reply releases it, the parent's time-out too.
  auto jobs = domain::edge::step_jobs(ctx, relay_rpc_id, c.command, c.edge_id, c.vm_id, c.lock_taken);
  // The relay job is stored last: a reply finds the parent and the agent record once it finds it.
  auto relayed = co_await ctx.relay(frame::Pending{std::move(jobs.relay), std::move(vi), std::move(jobs.parent)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) {
    if (is_store_error(relayed.error())) co_return R(unexpected(std::move(relayed.error())));
    co_return R(unexpected(errors.relay(relayed.error().to_string())));
  }
  publish::log_storage_command(sent, c.node, relay_rpc_id, body);
  co_return relay_rpc_id;
}

}  // namespace ndd::methods::edge
