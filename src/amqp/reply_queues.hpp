// The queues the agents answer the dispatcher's commands on, one per agent host. Every instance
// declares and reads the shared one (agents and instances that name it still answer there); an
// instance started with DISPATCHER_INSTANCE has one of its own on every host besides, which its
// commands name as their reply_to, so an agent's answer reaches the instance that keeps the
// request's pending records. Every reply_to of a command to an agent comes from reply_queue().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ndd::config {
struct Config;
}

namespace ndd::amqp {

// The agent hosts whose commands name a reply queue (the image distributor's included).
enum class ReplyPool : std::uint8_t { Vm, Nodeside, Storage, San, Net, Edge, Imgdistr };
inline constexpr std::array<ReplyPool, 7> kReplyPools{ReplyPool::Vm,  ReplyPool::Nodeside, ReplyPool::Storage,
                                                      ReplyPool::San, ReplyPool::Net,      ReplyPool::Edge,
                                                      ReplyPool::Imgdistr};

// The longest queue name the broker takes, in bytes.
inline constexpr std::size_t kMaxQueueName = 255;

// The pool's virtual host (also its pool key).
std::string_view reply_vhost(ReplyPool pool) noexcept;

// The queue every instance reads: AMQP_QUEUE_PREFIX + "2dispatcher" on the VM agents' host,
// "event" (no prefix) on the image distributor's, AMQP_QUEUE_PREFIX + "reply_queue" on the others.
std::string shared_reply_queue(const config::Config& cfg, ReplyPool pool);

// This instance's own queue: the shared name, "." and DISPATCHER_INSTANCE ("desk_2dispatcher.a");
// none when DISPATCHER_INSTANCE is unset.
std::optional<std::string> own_reply_queue(const config::Config& cfg, ReplyPool pool);

// The reply_to of this instance's commands to the pool's agents: its own queue, else the shared one.
std::string reply_queue(const config::Config& cfg, ReplyPool pool);

}  // namespace ndd::amqp
