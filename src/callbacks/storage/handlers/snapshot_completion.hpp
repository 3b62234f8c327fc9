// The completion the storage agent's snapshot replies share (a VM's snapshot taken, removed or
// rolled back to): the reply as the flow settled it goes to the journal and to a waiting client
// with the process result read from it, the VM lock the request took is released in the same
// transaction, and "<tag>: completing" is logged. The frame has by then read and removed the
// request's records under its reply lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kVmSnapshotLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::vm_snapshot";

// `answer` completed under `tag` (its lines "<tag>: unlock_vm failed vm_id=<id>: <text>" and
// "<tag>: failed to complete api_request: <text>" under `log_target`), the job and the VM agent
// record going. The lock of the record's VM goes only when the job says the request took it.
// `completing` off: the line was logged already (an answer that stands in for another).
Completion snapshot_completion(const AgentReply& in, nlohmann::json answer, std::string_view tag,
                               std::string_view log_target = kVmSnapshotLogTarget, bool completing = true);

// The text of a guid the agent reports: a JSON string as it stands, an integer in decimal; none
// otherwise.
std::optional<std::string> reported_guid(const nlohmann::json* value);

}  // namespace ndd::callbacks::storage::handlers
