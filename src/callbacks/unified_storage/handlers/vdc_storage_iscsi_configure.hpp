// The controller's answer to a tenant's iSCSI target creation: the target and its assignment to
// the tenant are registered once the controller created it.
#pragma once

#include "callbacks/unified_storage/handlers/common.hpp"

namespace ndd::callbacks::unified_storage::handlers {

boost::asio::awaitable<Completion> iscsi_configure(const AgentReply& in, Decoded<IscsiConfigureContext> context);

}  // namespace ndd::callbacks::unified_storage::handlers
