// The AMQP topology as data: for every virtual host, in order, the operations that bring the
// broker to the state the dispatcher and its agents rely on. Built from the configuration, the
// cluster options and the edge router ids, then declared by declare_topology.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "amqp/keys.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "core/types/cluster_options.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace ndd::amqp {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::amqp";


struct Operation {
  enum class Kind {
    Exchange,  // exchange.declare, durable, of `exchange_type`
    Queue,     // queue.declare, durable
    Bind,      // queue.bind of `name` to `exchange` under `routing_key`
    // The storage "dispatch" queue: declared durable and bound to `exchange` under `routing_key`;
    // when an older queue of that name has other properties it is deleted and declared again.
    RecreatableQueue,
    Log,  // a progress line (`name`) at `level`
  };

  Kind kind = Kind::Queue;
  std::string name;           // exchange, queue, or the log line
  std::string exchange_type;  // Exchange: "direct" or "fanout"
  std::string exchange;       // Bind, RecreatableQueue
  std::string routing_key;    // Bind, RecreatableQueue
  // What failed, put in front of ": <client error>" (e.g. "Failed to declare host_01").
  std::string failure;
  nivaro_observability::Level level = nivaro_observability::Level::Debug;  // Log
  // Nonzero: the operation belongs to a unit of its own, one numbered queue and its binding,
  // that depends on nothing but what the host declared before the unit. Adjacent units are
  // declared concurrently, each unit's operations in their order; an operation outside a unit (0)
  // waits for everything before it and is declared alone.
  std::uint32_t unit = 0;

  bool operator==(const Operation&) const = default;
};

struct VhostPlan {
  std::string key;  // pool key and virtual host
  std::optional<nivaro_rabbitmq::QosSettings> qos;
  std::string channel_failure;   // put in front of ": <channel error>"
  bool release_channel = false;  // give the channel up as soon as the host is done
  std::vector<Operation> operations;
};

// Every virtual host the dispatcher declares on, in declaration order.
struct AmqpTopology {
  std::vector<VhostPlan> hosts;

  const VhostPlan* host(std::string_view key) const;
};

// Whether the optional hosts take part; the pool step registers their pools by the same tests.
bool san_enabled(const core::types::ClusterOptions& options);
bool ndmp_enabled(const config::Config& cfg, const core::types::ClusterOptions& options);

// The catalogue for these settings and edge router ids (canonical UUID texts, in the order read).
// With DISPATCHER_INSTANCE, every agent host declares this instance's reply queue right after the
// shared one, bound as the shared one is (amqp/reply_queues.hpp). Fails only when a number range
// does not fit in 64 bits or an instance's reply queue name would be longer than the broker takes.
Result<AmqpTopology, std::string> build_amqp_topology(const config::Config& cfg,
                                                      const core::types::ClusterOptions& options,
                                                      const std::vector<std::string>& edge_ids);

}  // namespace ndd::amqp
