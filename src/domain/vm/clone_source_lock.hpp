// The lock a clone holds on its source VM from the moment its rows are written until its job
// ends. The clone's job records it: `vm_id` is the source and `vm_locked` says that the clone
// took the lock (the time-out of the request releases it from there). Whoever else ends the job
// (the storage agent's and the VM agent's creation replies, once they removed the job) releases
// it with release_clone_source.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace ndd::db {
class PgPool;
}
namespace ndd::stores {
struct JobRecord;
}

namespace ndd::domain::vm {

// The source VM a clone's job holds locked; none for any other job (a plain creation's included).
std::optional<std::int32_t> clone_source_of(const stores::JobRecord& job) noexcept;

// Unlocks the source VM when `job` holds one; nothing for any other job. A source already gone is
// fine; another failure is logged at WARN ("vms-clone: unlock of source vm_id=<id> failed: <text>")
// and not returned, the caller's outcome stands.
boost::asio::awaitable<void> release_clone_source(db::PgPool pool, const stores::JobRecord& job);

}  // namespace ndd::domain::vm
