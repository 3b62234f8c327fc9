#include "amqp/declare.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "db/tx.hpp"
#include "nivaro_rabbitmq/channel.hpp"
#include "nivaro_rabbitmq/pools.hpp"

namespace ndd::amqp {

namespace {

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

awaitable<Result<void, std::string>> declare_host(rmq::Channel& ch, const VhostPlan& plan) {
  for (const auto& op : plan.operations) {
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
      case Kind::RecreatableQueue: {
        auto r = co_await ensure_recreatable_queue(ch, plan.key, op);
        if (!r) co_return unexpected(std::move(r.error()));
        break;
      }
      case Kind::Log: NLOG_EVENT(op.level, kLogTarget, {}, "{}", op.name); break;
    }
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
