// The setup of a new "Windows" VM, which powers itself off between its stages: started again
// after its first and second Offline, marked created once it runs after two of them.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "callbacks/vm/event.hpp"
#include "callbacks/vm/event_support.hpp"

namespace ndd::db {
class PgPool;
}
namespace ndd::db::entities::vm {
struct VmOsTypeInfo;
}

namespace ndd::callbacks::vm {

// Whether a start was relayed for the event. `offline_count` is the VM's count of Offline/100
// history rows before this event (read for status 1 only), `migrating` the second migration flag.
boost::asio::awaitable<bool> run_guest_completion_sequence(const ReplyAreaContext& ctx, db::PgPool& pool,
                                                           const VmAgentEvent& event,
                                                           const db::entities::vm::VmOsTypeInfo& info,
                                                           std::int64_t offline_count, bool migrating);

}  // namespace ndd::callbacks::vm
