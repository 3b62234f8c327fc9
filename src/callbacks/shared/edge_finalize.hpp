// What is left of an edge router once an agent confirmed that its VM is gone: its rows (rules and
// edge row, in one statement) and its queue on the edge routers' host. The VM agents' and the
// storage agents' removal flows add it to their completion after the VM itself was removed; it
// neither answers anyone nor changes the answer: every failure is logged and the removal goes on.
#pragma once

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks {

// `done` unchanged for a job without `edge_id`. Otherwise the edge's rows are deleted as a change
// of the completion (ERROR "EDGE_REMOVE_FINALIZE: edge_delete_with_rules failed for edge_id={}: {}"
// on failure), then, once the reply lock is released, its queue, whatever the delete did (WARN
// "EDGE_REMOVE_FINALIZE: failed to delete edge queue {}: {}").
Completion finalizing_edge_remove(Completion done, const ReplyAreaContext& ctx, const stores::JobRecord& job);

}  // namespace ndd::callbacks
