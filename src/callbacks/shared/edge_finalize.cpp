#include "callbacks/shared/edge_finalize.hpp"

#include <string>

#include "db/entities/edge/removal.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/edge.hpp"
#include "services/services.hpp"
#include "stores/job.hpp"

namespace ndd::callbacks {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
}  // namespace

boost::asio::awaitable<void> finalize_edge_remove(const services::Services& services, const stores::JobRecord& job) {
  if (!job.edge_id) co_return;
  const std::string edge_id = *job.edge_id;
  db::PgPool pool = services.postgres;
  auto deleted = co_await pool.with_connection(
      [&](db::Tx& tx) { return db::entities::edge::edge_delete_with_rules(tx, edge_id); });
  if (!deleted)
    NLOG_ERROR(kLogTarget, "EDGE_REMOVE_FINALIZE: edge_delete_with_rules failed for edge_id={}: {}", edge_id,
               deleted.error().text());
  // The queue goes whatever the delete did: a router without a VM never reads it again.
  auto queue = co_await publish::delete_edge_queue(services, edge_id);
  if (!queue)
    NLOG_WARN(kLogTarget, "EDGE_REMOVE_FINALIZE: failed to delete edge queue {}: {}", edge_id,
              queue.error().to_string());
}

}  // namespace ndd::callbacks
