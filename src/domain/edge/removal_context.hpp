// The admin status an edge router's VM had before its removal was asked for. An edge's jobs keep
// "edge" as their context (the reply areas tell an edge relay by it), so the removal's command
// keeps the saved status with its VM agent record instead, where both agents' reply areas find it
// when they refuse and put it back by compare-and-set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ndd::stores {
struct JobRecord;
struct ViRecord;
}  // namespace ndd::stores

namespace ndd::domain::edge {

// The saved status as a VM removal's pending context ({"prev_admin_status": N}).
std::string edge_removal_context(std::int32_t prev_admin_status);

// The pending context a VM removal's refusal puts the admin status back from: the VM agent
// record's for an edge router's VM (service 15, context "edge"), the job's for any other.
const std::optional<std::string>& removal_admin_context(const stores::JobRecord& job, const stores::ViRecord& record);

}  // namespace ndd::domain::edge
