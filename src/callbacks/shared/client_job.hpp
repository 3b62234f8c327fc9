// Whose job a VM agent command is, for every reply area that finishes one (the VM agents' and the
// storage agents', which a VM removal is handed on to).
#pragma once

namespace ndd::stores {
struct JobRecord;
}

namespace ndd::callbacks {

// Whether a client waits on the job's request: false only for the dispatcher's own commands,
// whose `internal` is exactly "svc", "edge", "wakeup", "liveness" or "stoppool" (they have no
// journal row).
bool is_client_job(const stores::JobRecord& job);

}  // namespace ndd::callbacks
