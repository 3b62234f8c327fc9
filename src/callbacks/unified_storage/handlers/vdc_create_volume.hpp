// The controller's answer to a tenant volume's creation: the reservation row of san.volume is
// confirmed when the controller created the volume and released when it did not.
#pragma once

#include "callbacks/unified_storage/handlers/common.hpp"

namespace ndd::callbacks::unified_storage::handlers {

boost::asio::awaitable<Completion> volume_create(const AgentReply& in, Decoded<VolumeCreateContext> context);

}  // namespace ndd::callbacks::unified_storage::handlers
