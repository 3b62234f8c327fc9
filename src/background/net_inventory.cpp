/*
 * Sends the network and the compute inventory requests and keeps the stored records in step with
 * what went out. Both work out whom to ask, store what is awaited under the rpc_id, and only then
 * publish, so that a quick reply finds its record. The network half publishes one command and
 * takes its record back if that fails. The compute half publishes to many queues and can succeed
 * in part, so it holds the rpc_id's reply lock from the first record until the counts match the
 * commands sent.
 */
#include "background/net_inventory.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "amqp/ranges.hpp"
#include "amqp/reply_queues.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "error/vm.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/network.hpp"
#include "publish/vm.hpp"
#include "services/services.hpp"
#include "stores/job.hpp"
#include "stores/net.hpp"
#include "stores/request_stores.hpp"
#include "stores/vi.hpp"
#include "zmq/cluster.hpp"

namespace ndd::background {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::net_inventory";
// One publish (or fan-out) of the dispatcher's own, bounded as a reply's.
constexpr std::chrono::seconds kPublishBound{30};

using error::DispatcherError;
using nlohmann::json;

}  // namespace

boost::asio::awaitable<Result<bool, DispatcherError>> request_network_inventory(const InventoryPort& port,
                                                                              std::string rpc_id) {
  using R = Result<bool, DispatcherError>;
  // The port's services must be set, as they are dereferenced unchecked; only the stores may be
  // null, which is answered with an error.
  const services::Services& services = *port.services;
  if (port.stores == nullptr) co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  auto status = co_await zmq::query_node_status(services.config, rpc_id);
  if (!status) {
    NLOG_ERROR(kLogTarget, "Can't get 'node status' from cluster-management; Can't initiate inventory: {}",
               status.error().to_string());
    co_return R(unexpected(std::move(status.error())));
  }
  std::vector<std::string> names;
  for (const auto& n : *status)
    if (zmq::is_usable(n)) names.push_back(n.nodename);
  NLOG_DEBUG(kLogTarget, "Requesting network inventory: awaiting for {} replies", names.size());
  // Nobody to ask: a record would wait for no one and a command would reach no one.
  if (names.empty()) co_return R(false);
  // Counted before the names are moved into the record. With five nodes of which three are usable,
  // jobs_required is 3 and node_list holds those three names.
  const auto awaited = static_cast<std::int32_t>(names.size());
  // Stored before the command goes out. If this fails, nothing is published, so no agent replies
  // to a round nobody recorded.
  if (auto stored = co_await port.stores->net().upsert(stores::NetRecord{.rpc_id = rpc_id,
                                                                       .method = "inventory",
                                                                       .params = json::object(),
                                                                       .jobs_required = awaited,
                                                                       .node_list = std::move(names)});
      !stored)
    co_return R(unexpected(std::move(stored.error())));
  // The deadline is taken here, after the status query and the store write, so their time does not
  // eat into the publish's 30 seconds.
  auto sent = co_await publish::publish_network_inventory_request(
      services, rpc_id, amqp::reply_queue(services.config, amqp::ReplyPool::Net),
      publish::Clock::now() + kPublishBound);
  if (!sent) {
    // No agent was asked: the round's record would only wait for its time-out.
    if (auto removed = co_await port.stores->net().remove(rpc_id); !removed)
      NLOG_WARN(kLogTarget, "net_inventory rpc_id={}: record not removed: {}", rpc_id, removed.error().to_string());
    // The caller gets the publish error even when removing the record failed as well; that second
    // failure is only logged.
    co_return R(unexpected(std::move(sent.error())));
  }
  NLOG_DEBUG(kLogTarget, "Publish completed: net_inventory rpc_id={}", rpc_id);
  co_return R(true);
}

boost::asio::awaitable<Result<std::uint32_t, DispatcherError>> request_v4_inventory(const InventoryPort& port) {
  using R = Result<std::uint32_t, DispatcherError>;
  const services::Services& services = *port.services;
  if (port.stores == nullptr) co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  // Decides both the method and what a queue stands for: one queue per online node, or one per
  // number in the configured pool range.
  const bool pool_agnostic = services.cluster_options.pool_agnostic_inventory;
  std::string method;
  std::vector<std::string> queues;
  if (pool_agnostic) {
    method = "host-inventory";
    auto status = co_await zmq::query_node_status(services.config, rpc_id);
    // The caller sees this one error whatever the cluster manager answered. No record exists yet,
    // so there is nothing to undo.
    if (!status) co_return R(unexpected(error::VmError::InventoryClusterStatusUnavailable()));
    for (auto id : publish::collect_online_node_ids_unsigned(*status)) queues.push_back(publish::vi_node_queue(id));
  } else {
    method = "vm-inventory";
    // Without a range the queue list stays empty; the block below is then skipped and the result
    // is 0, not an error.
    if (auto range = amqp::pool_range(services.config.cluster_node_base, services.config.cluster_node_quantity,
                                      services.cluster_options.pools_per_node))
      for (auto n : range->numbers()) queues.push_back(amqp::numbered_name("v4_pool_z", n));
  }
  const auto targets = static_cast<std::uint32_t>(queues.size());
  std::uint32_t sent = 0;
  std::optional<DispatcherError> failure;
  if (!queues.empty()) {
    stores::ViRecord vi{.rpc_id = rpc_id,
                        .method = method,
                        .params = json::object(),
                        .reply = json{{"data", json::object()}},
                        .jobs_required = static_cast<std::int32_t>(targets)};
    stores::JobRecord job{.rpc_id = rpc_id, .method = method, .required = static_cast<std::int32_t>(targets)};
    // Replies wait here until the records say what was sent: none of them counts against more
    // commands than went out.
    auto lock = port.stores->rpc_locks().entry(rpc_id, co_await boost::asio::this_coro::executor);
    // Held to the end of this block, through the publish and the corrections after it. Releasing
    // it earlier would let a reply be counted against the full number of targets.
    auto held = co_await lock.acquire();
    if (auto stored = co_await port.stores->vi().upsert(vi); !stored) co_return R(unexpected(std::move(stored.error())));
    // The two records belong together: when the job cannot be stored, the first one is taken back
    // before the error is returned.
    if (auto stored = co_await port.stores->jobs().upsert(job); !stored) {
      (void)co_await port.stores->vi().remove(rpc_id);
      co_return R(unexpected(std::move(stored.error())));
    }
    auto published = co_await publish::publish_to_vi_queue(services, rpc_id,
                                                           amqp::reply_queue(services.config, amqp::ReplyPool::Vm),
                                                           method, queues, pool_agnostic,
                                                           publish::Clock::now() + kPublishBound);
    if (published) {
      sent = *published;
    } else {
      // A failed fan-out still tells how many commands went out. If 5 of 8 were sent, sent is 5,
      // the error is kept for later, both records are rewritten to await 5, and the caller gets 5.
      sent = published.error().sent;
      failure = std::move(published.error().error);
    }
    if (sent == 0) {
      (void)co_await port.stores->jobs().remove(rpc_id);
      (void)co_await port.stores->vi().remove(rpc_id);
    } else if (sent < targets) {
      // Both records are written again whole, not just their counts. That does not overwrite a
      // reply's work, since replies are still waiting for the lock.
      vi.jobs_required = static_cast<std::int32_t>(sent);
      job.required = static_cast<std::int32_t>(sent);
      if (auto r = co_await port.stores->vi().upsert(vi); !r)
        NLOG_WARN(kLogTarget, "vm inventory rpc_id={}: record not narrowed: {}", rpc_id, r.error().to_string());
      if (auto r = co_await port.stores->jobs().upsert(job); !r)
        NLOG_WARN(kLogTarget, "vm inventory rpc_id={}: job not narrowed: {}", rpc_id, r.error().to_string());
    }
  }
  NLOG_INFO(kLogTarget, "v4 VM inventory upon cold start: rpc_id={} method={} queues={} sent={} pool_agnostic={}",
            rpc_id, method, targets, sent, pool_agnostic);
  // A failure becomes the result only when nothing was sent. After a partial send the agents
  // reached will answer, so the count is returned and the error goes to the log.
  if (failure) {
    if (sent == 0) co_return R(unexpected(std::move(*failure)));
    NLOG_WARN(kLogTarget, "vm inventory rpc_id={}: {} of {} queues served: {}", rpc_id, sent, targets,
              failure->to_string());
  }
  co_return R(sent);
}

}  // namespace ndd::background
