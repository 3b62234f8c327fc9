// The VM agents' replies to the settings a method wrote before the agent applied them: on a
// refusal the previous value kept in the VM agent record's carrier goes back (compare-and-set), a
// VM lock the request took is released, and a success forgets the VM's cached configuration
// check result. Each flow answers the client once the command's last reply is in.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kSettingsLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::settings";

// "vms-balloon": a refusal puts the previous request back; the lock (vm_locked) is released
// either way; a success forgets the check result. Tag VI_REPLY_SUSPEND_RESUME.
boost::asio::awaitable<Completion> handle_balloon_reply(const AgentReply& in);

// "vms-cpu-priority", "vms-vcpu-class": a refusal puts the previous value back, except a vCPU
// class whose agent answers -3 (the VM was not running: the class stands and the client gets a
// result saying so). Tag VI_REPLY_CPU_VCPU.
boost::asio::awaitable<Completion> handle_cpu_priority_vcpu_class_reply(const AgentReply& in);

// "vm-set", "vm-disk-set-label": a refusal puts back what the request replaced (the settings, the
// label); a vm-set that succeeded forgets the check result. Tag VI_REPLY_GENERIC.
boost::asio::awaitable<Completion> handle_generic_v4_reply(const AgentReply& in);

// "vm-ratelimit-nic", "vm-ratelimit-disk" of a client: the VM is unlocked, nothing reverted; a
// refusal is answered as a result (code 10 or 11) saying the limit is set but not applied.
// Tag VI_REPLY_RATELIMIT.
boost::asio::awaitable<Completion> handle_ratelimit_reply(const AgentReply& in);

// "vm-ratelimit-nic", "vm-ratelimit-disk" an edge router's operation sent for its parent request:
// a refusal puts the previous limit back and the parent gets result 10 ("Rate limit has not been
// applied; the previous value was restored."), else the agent's result; the parent's journal row
// and waiting client are completed, the internal command's records go, the VM stays locked.
// Tag VI_REPLY_EDGE_RATELIMIT.
boost::asio::awaitable<Completion> relay_edge_ratelimit_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
