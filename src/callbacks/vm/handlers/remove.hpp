// The VM agent's reply to "vms-remove". A success hands the removal on to the storage agent of
// the node serving the VM's pool, under the same rpc_id, and leaves the request open for that
// agent's reply (callbacks/storage/vm_remove). An error is answered at once, but for a VM the
// agent does not know (-449): it is deleted from the database as an orphan once nothing runs it
// anywhere, the liveness probe that says so running as the request's own task once the delivery
// is over. A VM running elsewhere (-453) and every other failure release the lock and put the
// admin status back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kRemoveLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::vms_remove";
inline constexpr std::string_view kRemoveTag = "VI_REPLY_VMS_REMOVE";

// The removal handed to the storage agent: {"id","jsonrpc","method":"vms-remove","params"}, the
// params being the record's own (an object, else {}) with "pool_name" set to the record's pool
// name ("" without one).
nlohmann::json build_storage_remove_request(const std::string& rpc_id, const stores::ViRecord& record);

// The VM the record's params name ("id", else "vm_id", as a 64-bit integer cut to 32 bits); 0
// without one.
std::int32_t params_vm_id(const stores::ViRecord& record);

// `done` with the lock the request took released and the admin status put back from the job's
// context (an edge router VM's: its record's) while the VM still shows 9, as changes of its
// completion; nothing for a service VM id (below 30). Never fails the completion.
Completion rolling_back(Completion done, const stores::JobRecord& job, const stores::ViRecord& record,
                        std::int32_t vm_id);

// The flow of a "vms-remove" reply (job and VM agent record set).
boost::asio::awaitable<Completion> handle_vms_remove_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm::handlers
