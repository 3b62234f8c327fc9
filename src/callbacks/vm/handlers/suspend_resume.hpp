// The VM agents' replies to a suspend or resume: of one VM ("vms-suspend", "vms-resume") and of a
// pool's VMs ("vms-suspend-pool", "vms-resume-pool"). Each answers the client once the command's
// last reply is in, as an error when any of its replies failed.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kSuspendResumeLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::suspend_resume";

// One VM: a refusal puts back the wanted status the method wrote (and the node binding it
// replaced, from the job's pending context) while that status still holds, unless the agent's
// code says the VM is already where it was sent (a success for the client) or, for a resume,
// running on another node (the status stays). The VM lock the request took is released either
// way. Tag VI_REPLY_SUSPEND_RESUME.
boost::asio::awaitable<Completion> handle_suspend_resume_reply(const AgentReply& in);

// A pool's VMs: nothing to put back or release. Tag VI_REPLY_POOL_SUSPEND_RESUME.
boost::asio::awaitable<Completion> handle_suspend_resume_pool_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
