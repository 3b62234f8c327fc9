/*
 * Reshapes the completion of an edge router VM's removal before the reply area runs it. One
 * function readdresses the answer to the edge's own request, the other adds the row deletion as a
 * tolerated change and the queue and broker user as a last step. Both take a Completion by value
 * and return the altered one, so a flow can chain them, and nothing is deleted or sent until the
 * reply area carries the completion out.
 */
#include "callbacks/shared/edge_finalize.hpp"

#include <cstdint>
#include <string>

#include "amqp/broker_accounts.hpp"
#include "db/entities/edge/removal.hpp"
#include "db/tx.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"

namespace ndd::callbacks {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
constexpr std::int32_t kEdgeService = 15;
}  // namespace

bool is_edge_router_job(const stores::JobRecord& job) { return job.parent && job.service_id == kEdgeService; }

Completion answering_edge_parent(Completion done, const stores::JobRecord& job, std::string_view not_recorded) {
  // A request already set also stops a second pass, so applying this twice changes nothing.
  if (!is_edge_router_job(job) || !done.answer || done.request) return done;
  (*done.answer)["id"] = *job.parent;
  done.request = *job.parent;
  done.journal = true;
  // Answering the parent removes the parent's job; this flag is what removes the command's own.
  done.remove_job = true;
  done.remove_record = true;
  if (!not_recorded.empty()) done.not_recorded = not_recorded;
  // The replacement completion knows nothing of the parent, so its maker is wrapped to readdress
  // it too. `job` is copied, but `not_recorded` stays a view whose text must outlive the
  // completion.
  if (done.instead)
    done.instead = [instead = std::move(done.instead), job, not_recorded](const db::DbError& e) {
      return answering_edge_parent(instead(e), job, not_recorded);
    };
  return done;
}

Completion finalizing_edge_remove(Completion done, const ReplyAreaContext& ctx, const stores::JobRecord& job) {
  if (!job.edge_id) return done;
  const std::string edge_id = *job.edge_id;
  Completion out = std::move(done).writing_if_possible(
      [edge_id](db::Tx& tx) { return db::entities::edge::edge_delete_with_rules(tx, edge_id); },
      [edge_id](const db::DbError& e) {
        NLOG_ERROR(kLogTarget, "EDGE_REMOVE_FINALIZE: edge_delete_with_rules failed for edge_id={}: {}", edge_id,
                   e.text());
      });
  // The queue goes whatever the delete did: a router without a VM never reads it again.
  // The edge's broker user goes with its queue: no router logs in with that password again.
  out.then = [before = std::move(out.then), agents = &ctx.agents, accounts = ctx.broker_accounts,
              edge_id](const FollowUpSender& send) -> boost::asio::awaitable<void> {
    // A last step set earlier runs first, so wrapping `then` does not lose it.
    if (before) co_await before(send);
    auto queue = co_await agents->delete_edge_queue(edge_id);
    if (!queue)
      NLOG_WARN(kLogTarget, "EDGE_REMOVE_FINALIZE: failed to delete edge queue {}: {}", edge_id,
                queue.error().to_string());
    if (!accounts) co_return;
    if (auto removed = co_await accounts->remove_user(edge_id); !removed)
      NLOG_WARN(kLogTarget, "EDGE_REMOVE_FINALIZE: failed to remove broker user {}: {}", edge_id, removed.error());
  };
  return out;
}

}  // namespace ndd::callbacks
