// The controller's answer to a tenant volume's creation: the reservation row of san.volume is
// confirmed when the controller created the volume and released when it did not.
#pragma once

#include "callbacks/san/handlers/common.hpp"

namespace ndd::callbacks::san::handlers {

boost::asio::awaitable<Completion> volume_create(const AgentReply& in, Decoded<VolumeCreateContext> context);

}  // namespace ndd::callbacks::san::handlers
