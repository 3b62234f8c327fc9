#include "amqp/declare.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/runtime/group_wait.hpp"
#include "core/uuid.hpp"
#include "db/tx.hpp"
#include "nivaro_rabbitmq/channel.hpp"
#include "nivaro_rabbitmq/pools.hpp"

namespace ndd::amqp {

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using boost::asio::awaitable;
using error::DispatcherError;
using Kind = Operation::Kind;

constexpr std::string_view kEdgeIds = "SELECT id FROM network.an_edge";

std::string failed(std::string_view what, const rmq::AmqpClientError& e) { return fmt::format("{}: {}", what, e); }

// The broker refused a declaration because the existing object has other properties
// (durability, arguments): AMQP 406 PRECONDITION_FAILED, carried as "406 <reply text>".
bool is_precondition_failed(const rmq::AmqpClientError& e) { return e.message.starts_with("406 "); }

awaitable<rmq::Result<void>> declare_queue(rmq::Channel& ch, const std::string& name) {
  auto r = co_await ch.queue_declare({.queue = name, .durable = true});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return rmq::Result<void>{};
}

awaitable<rmq::Result<void>> bind_queue(rmq::Channel& ch, const Operation& op) {
  co_return co_await ch.queue_bind(op.name, op.exchange, op.routing_key);
}

// The storage "dispatch" queue: an older queue of that name with other properties is deleted
// (its messages with it) and declared again. Any other refusal is the result, and nothing is
// deleted. The refused declaration closed `ch`; the recovery continues on a fresh channel, which
// then replaces it.
awaitable<Result<void, std::string>> ensure_recreatable_queue(rmq::Channel& ch, const std::string& key,
                                                              const Operation& op) {
  auto declared = co_await declare_queue(ch, op.name);
  if (!declared) {
    if (!is_precondition_failed(declared.error())) co_return unexpected(failed(op.failure, declared.error()));
    NLOG_WARN(kLogTarget, "Failed to declare Stor dispatch as durable ({}); deleting existing queue and re-declaring",
              declared.error());
    std::string channel_key = key;
    auto fresh = co_await rmq::RabbitPools::get_channel(std::move(channel_key));
    if (!fresh) co_return unexpected(failed("Failed to get storage recovery channel", fresh.error()));
    ch = std::move(*fresh);
    rmq::QueueDeleteArgs del;
    del.queue = op.name;
    auto deleted = co_await ch.queue_delete(std::move(del));
    if (!deleted) co_return unexpected(failed("Failed to delete Stor dispatch", deleted.error()));
    auto again = co_await declare_queue(ch, op.name);
    if (!again) co_return unexpected(failed(op.failure, again.error()));
  }
  auto bound = co_await bind_queue(ch, op);
  if (!bound) co_return unexpected(failed("Failed to bind Stor dispatch", bound.error()));
  if (!declared) NLOG_WARN(kLogTarget, "Stor dispatch queue has been re-created as durable");
  co_return Result<void, std::string>{};
}

awaitable<Result<void, std::string>> declare_one(rmq::Channel& ch, const VhostPlan& plan, const Operation& op) {
  switch (op.kind) {
    case Kind::Exchange: {
      rmq::ExchangeDeclareArgs args;
      args.exchange = op.name;
      args.type = op.exchange_type;
      args.durable = true;
      auto r = co_await ch.exchange_declare(std::move(args));
      if (!r) co_return unexpected(failed(op.failure, r.error()));
      break;
    }
    case Kind::Queue: {
      auto r = co_await declare_queue(ch, op.name);
      if (!r) co_return unexpected(failed(op.failure, r.error()));
      break;
    }
    case Kind::Bind: {
      auto r = co_await bind_queue(ch, op);
      if (!r) co_return unexpected(failed(op.failure, r.error()));
      break;
    }
    case Kind::RecreatableQueue: co_return co_await ensure_recreatable_queue(ch, plan.key, op);
    case Kind::Log: NLOG_EVENT(op.level, kLogTarget, {}, "{}", op.name); break;
  }
  co_return Result<void, std::string>{};
}

// Units declared at once. Each declaration is one round trip, and a connection serves one at a
// time, so the units go to several channels, on as many of the pool's connections as it gives.
constexpr std::size_t kConcurrentUnits = 8;

// Adjacent units of one host, shared by the workers that declare them (all on one strand).
struct UnitRun {
  const VhostPlan& plan;
  std::vector<std::span<const Operation>> units;
  std::size_t next = 0;
  // The failure of the earliest unit, by plan order, that failed, with that unit's index.
  std::optional<std::pair<std::size_t, std::string>> failure;
};

// Takes the next unit until none is left or one has failed. `host_channel` is the host's own;
// the other workers take a channel of their own from the host's pool.
awaitable<void> declare_units_worker(UnitRun& run, rmq::Channel* host_channel) {
  rmq::Channel own;
  rmq::Channel* ch = host_channel;
  if (ch == nullptr) {
    auto opened = co_await rmq::RabbitPools::get_channel(std::string(run.plan.key));
    // A worker without a channel leaves its share to the others: the host's channel is always
    // one of them, and a unit's failure is still reported by the unit.
    if (!opened) co_return;
    own = std::move(*opened);
    ch = &own;
  }
  while (!run.failure && run.next < run.units.size()) {
    const std::size_t i = run.next++;
    for (const auto& op : run.units[i]) {
      auto r = co_await declare_one(*ch, run.plan, op);
      if (r) continue;
      if (!run.failure || i < run.failure->first) run.failure.emplace(i, std::move(r.error()));
      co_return;
    }
  }
}

// Declares adjacent units concurrently. A failed unit stops the taking of further units; units
// already under way finish. The result is the failure of the earliest failed unit in plan order.
awaitable<Result<void, std::string>> declare_units(rmq::Channel& ch, const VhostPlan& plan,
                                                   std::vector<std::span<const Operation>> units) {
  UnitRun run{plan, std::move(units)};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const std::size_t width = std::min(kConcurrentUnits, run.units.size());
  using Worker = decltype(asio::co_spawn(strand, declare_units_worker(run, &ch), asio::deferred));
  std::vector<Worker> workers;
  workers.reserve(width);
  for (std::size_t w = 0; w < width; ++w)
    workers.push_back(asio::co_spawn(strand, declare_units_worker(run, w == 0 ? &ch : nullptr), asio::deferred));
  // Waits for every worker, also when this run is cancelled: the workers share its state.
  auto [order, exceptions] = co_await core::runtime::group_wait(
      asio::experimental::make_parallel_group(std::move(workers))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  for (const auto& e : exceptions)
    if (e) std::rethrow_exception(e);
  if (run.failure) co_return unexpected(std::move(run.failure->second));
  co_return Result<void, std::string>{};
}

awaitable<Result<void, std::string>> declare_host(rmq::Channel& ch, const VhostPlan& plan) {
  const std::span<const Operation> ops(plan.operations);
  for (std::size_t i = 0; i < ops.size();) {
    if (ops[i].unit == 0) {
      if (auto r = co_await declare_one(ch, plan, ops[i]); !r) co_return r;
      ++i;
      continue;
    }
    std::vector<std::span<const Operation>> units;
    while (i < ops.size() && ops[i].unit != 0) {
      std::size_t end = i + 1;
      while (end < ops.size() && ops[end].unit == ops[i].unit) ++end;
      units.push_back(ops.subspan(i, end - i));
      i = end;
    }
    if (auto r = co_await declare_units(ch, plan, std::move(units)); !r) co_return r;
  }
  co_return Result<void, std::string>{};
}

}  // namespace

awaitable<Result<std::vector<std::string>, db::DbError>> fetch_edge_ids(db::PgPool pool) {
  co_return co_await pool.tx([](db::Tx& tx) -> Result<std::vector<std::string>, db::DbError> {
    auto rows = tx.exec(kEdgeIds);
    if (!rows) return unexpected(std::move(rows.error()));
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) {
      auto text = row.get<std::string>("id");
      auto id = core::Uuid::parse(text);
      if (!id) return unexpected(db::DbError::other(fmt::format("edge id '{}' is not a UUID", text)));
      ids.push_back(id->to_string());
    }
    return ids;
  });
}

awaitable<Result<void, DispatcherError>> declare_topology(const AmqpTopology& topology) {
  // Channels stay open until the run ends and are given up last-opened first.
  std::vector<rmq::Channel> held;
  auto release_all = [&held] {
    while (!held.empty()) held.pop_back();
  };
  for (const auto& plan : topology.hosts) {
    std::string key = plan.key;
    std::optional<rmq::QosSettings> qos = plan.qos;
    auto channel = co_await rmq::RabbitPools::get_channel(std::move(key), qos);
    if (!channel) {
      release_all();
      co_return unexpected(DispatcherError::AmqpError(failed(plan.channel_failure, channel.error())));
    }
    held.push_back(std::move(*channel));
    auto done = co_await declare_host(held.back(), plan);
    if (!done) {
      release_all();
      co_return unexpected(DispatcherError::AmqpError(std::move(done.error())));
    }
    if (plan.release_channel) held.pop_back();
  }
  release_all();
  co_return Result<void, DispatcherError>{};
}

awaitable<Result<void, DispatcherError>> declare_amqp_topology(const config::Config& cfg,
                                                               const core::types::ClusterOptions& options,
                                                               db::PgPool pool) {
  auto edge_ids = co_await fetch_edge_ids(std::move(pool));
  if (!edge_ids) {
    co_return unexpected(
        DispatcherError::AmqpError(fmt::format("Failed to fetch edge IDs from DB: {}", edge_ids.error())));
  }
  auto topology = build_amqp_topology(cfg, options, *edge_ids);
  if (!topology) co_return unexpected(DispatcherError::AmqpError(std::move(topology.error())));
  co_return co_await declare_topology(*topology);
}

}  // namespace ndd::amqp
