/*
 * Writes the saved admin status as a pending context and picks which of two records to read it
 * back from. The choice depends on the job, because an edge's job has its context field taken by
 * the "edge" marker.
 */
#include "domain/edge/removal_context.hpp"

#include "stores/contexts/vm.hpp"
#include "stores/job.hpp"
#include "stores/pending_context.hpp"
#include "stores/vi.hpp"

namespace ndd::domain::edge {

namespace {
constexpr std::int32_t kEdgeRelayService = 15;
}

std::string edge_removal_context(std::int32_t prev_admin_status) {
  return stores::pending::encode_context(stores::contexts::PrevAdminStatusContext{prev_admin_status, std::nullopt});
}

// Returns a reference into `job` or `record`, so both must outlive its use. Service and marker
// must both match: a job of service 15 with no context yields its own empty context.
const std::optional<std::string>& removal_admin_context(const stores::JobRecord& job, const stores::ViRecord& record) {
  if (job.service_id == kEdgeRelayService && job.internal == "edge") return record.svc_data;
  return job.internal;
}

}  // namespace ndd::domain::edge
