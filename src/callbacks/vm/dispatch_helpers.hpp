// Readers the VM agents' replies and events share. The exit block of a VM that went offline, the
// time a correlation id carries and the observation barrier check live with the events
// (event_support.hpp); this adds whether a migration owns a VM's status, as the reply side asks.
#pragma once

#include <cstdint>

#include "callbacks/vm/event_support.hpp"

namespace ndd::stores {
class RequestStores;
}

namespace ndd::callbacks::vm {

// Whether a migration moves the VM (its status then belongs to the migration).
bool vm_in_migration(const stores::RequestStores& stores, std::int32_t vm_id);

}  // namespace ndd::callbacks::vm
