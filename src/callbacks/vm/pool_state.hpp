// A storage pool's consuming state as a VM agent reports it, and the wanted status of a VM that
// went Offline while it was wanted running: kept or turned Offline by how the VM ended, with a
// recovery pass requested when a pool can serve the VMs waiting for it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/vm/event.hpp"

namespace ndd::db {
class PgPool;
}

namespace ndd::callbacks::vm {

// An event whose /data/pool_name is a text. Fails only without the main PostgreSQL pool.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_pool_state_event(const ReplyAreaContext& ctx,
                                                                                   const nlohmann::json& body);

// A terminal Offline of a VM wanted running (admin status 3): the wanted status becomes 1 for a
// guest power-off after a confirmed start, the dispatcher's own stop and a report without exit
// record; it stays otherwise, and a recovery pass is asked for when the VM's pool is consuming.
boost::asio::awaitable<void> reconcile_admin_status(const ReplyAreaContext& ctx, db::PgPool& pool, std::int32_t vm_id,
                                                    const nlohmann::json& body);

}  // namespace ndd::callbacks::vm
