/*
 * Compares the whole `internal` text with five marker words, so "SVC" or a JSON context counts as
 * a client's.
 */
#include "callbacks/shared/client_job.hpp"

#include <string_view>

#include "stores/job.hpp"

namespace ndd::callbacks {

bool is_client_job(const stores::JobRecord& job) {
  if (!job.internal) return true;
  const std::string_view internal = *job.internal;
  return internal != "svc" && internal != "edge" && internal != "wakeup" && internal != "liveness" &&
         internal != "stoppool";
}

}  // namespace ndd::callbacks
