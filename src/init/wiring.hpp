// What start-up hands the dispatcher core over one services context: the request road (gate,
// journal, router, replies), the login queue, the SAN replies and the periodic upkeep of the
// journal counters and the SAN request locks.
#pragma once

#include <memory>

#include "road/dispatcher.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::init {

// The objects behind the entries (counters, request stores, locks, the bcrypt pool) live as long
// as the last entry that uses them. The reply channel and the security log are read from the
// context when an entry runs, since the core fills them when it takes over.
road::DispatcherWiring make_dispatcher_wiring(std::shared_ptr<services::Services> services);

}  // namespace ndd::init
