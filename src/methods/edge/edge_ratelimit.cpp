#include "methods/edge/edge_ratelimit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/edge/nic.hpp"
#include "db/entities/vm/nic_access.hpp"
#include "db/pool.hpp"
#include "domain/vm/prev_vm_setting.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_vm_relay.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using frame::TxFailure;
using nlohmann::json;
namespace edb = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_ratelimit";

DispatcherError ratelimit_db(std::string text) { return EdgeError::RatelimitDbError(std::move(text)); }

json mbits_json(std::optional<std::int32_t> mbits) { return mbits ? json(*mbits) : json(nullptr); }

// The previous limit back while the port still holds the one this request wrote (compare-and-set).
boost::asio::awaitable<void> revert_limit(frame::CleanupPort port, stores::contexts::PrevVmSetting setting,
                                          std::int32_t vm_id, std::int32_t port_id) {
  auto restored = co_await port.db().with_connection(
      [&](db::Tx& tx) { return domain::vm::restore_prev_vm_setting(tx, setting, vm_id); });
  if (!restored)
    NLOG_ERROR(kLogTarget, "REVERT_SETTING: edge-ratelimit revert failed vm_id={} port_id={}: {}", vm_id, port_id,
               restored.error().text());
}

}  // namespace

std::optional<std::string> EdgeRatelimitParams::validate() const {
  std::vector<std::string> failures;
  if (auto id = edge_id_failure(edge_id)) failures.push_back(std::move(*id));
  if (port_id < 1) failures.push_back(params::range_failure("port_id", 1, port_id));
  if (failures.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(failures, "\n"));
}

boost::asio::awaitable<frame::MethodResult> edge_ratelimit(frame::RouteContext& ctx, EdgeRatelimitParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-ratelimit: uid={}, edge_id={}, port_id={}, ratelimit_mbits={}", ctx.caller.uid,
             p.edge_id, p.port_id, p.ratelimit_mbits ? std::to_string(*p.ratelimit_mbits) : std::string("null"));
  const ::ndd::auth::CallerGrants& grants = ctx.grants;
  struct Checked {
    edb::EdgeRatelimitRow row;
    std::optional<std::int32_t> prev;
  };
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return ratelimit_db(e.text()); },
      [&](db::Tx& tx) -> Result<Checked, TxFailure> {
        auto row = edb::fetch_edge_ratelimit_row(tx, p.edge_id, p.port_id);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(EdgeError::RatelimitEdgeNotFound(p.edge_id)));
        if (!edge_access_allowed(grants, (*row)->owner, (*row)->vdc_id))
          return unexpected(DispatcherError(error::AccessDenied{}));
        auto prev = edb::fetch_port_ratelimit(tx, p.port_id);
        if (!prev) return unexpected(std::move(prev.error()));
        if (!*prev) return unexpected(DispatcherError(EdgeError::RatelimitEdgeNotFound(p.edge_id)));
        return Checked{std::move(**row), **prev};
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));
  const std::int32_t vm_id = checked->row.vm_id;
  const stores::contexts::PrevVmSetting setting{
      stores::contexts::PrevVmSetting::PortRatelimit{
          .applied = p.ratelimit_mbits, .port_id = p.port_id, .prev = checked->prev}};

  auto written = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return ratelimit_db(e.text()); },
      [&](db::Tx& tx) { return db::entities::vm::update_port_ratelimit(tx, p.port_id, vm_id, p.ratelimit_mbits); },
      frame::TxMode::Connection);
  if (!written) co_return unexpected(std::move(written.error()));
  // From here every way out puts the previous limit back while the port still holds this one.
  ctx.on_failure([port = ctx.cleanup(), setting, vm_id, port_id = p.port_id]() {
    return revert_limit(port, setting, vm_id, port_id);
  });

  json carrier = {{"port_id", p.port_id}, {"ratelimit_mbits", mbits_json(p.ratelimit_mbits)}, {"vm_id", vm_id}};
  stores::contexts::attach_prev_vm_setting(carrier, setting);
  co_return co_await relay_edge_vm_command(
      ctx,
      {.edge_id = p.edge_id,
       .vm_id = vm_id,
       .command = "vm-ratelimit-nic",
       .extra_params = {{"port_id", p.port_id},
                        {"ratelimit_mbits", mbits_json(p.ratelimit_mbits)},
                        {"slot", checked->row.slot},
                        {"vm_id", vm_id}},
       .vm_as_id = false,
       .record = std::move(carrier),
       .bound_to_node = true},
      {.db = &ratelimit_db,
       .relay = [](std::string text) -> DispatcherError { return EdgeError::RatelimitRelayFailed(std::move(text)); },
       .not_found = [edge_id = p.edge_id]() -> DispatcherError { return EdgeError::RatelimitEdgeNotFound(edge_id); }});
}

const frame::RouteRow kEdgeRatelimitRoute = frame::route<&edge_ratelimit>("edge-ratelimit", kLogTarget);

}  // namespace ndd::methods::edge
