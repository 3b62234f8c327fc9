// What is left of an edge router once an agent confirmed that its VM is gone: its rows (rules and
// edge row, in one statement), its queue on the edge routers' host and its broker user. The VM agents' and the
// storage agents' removal flows add it to their completion after the VM itself was removed; it
// neither answers anyone nor changes the answer: every failure is logged and the removal goes on.
#pragma once

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks {

// `done` unchanged for a job without `edge_id`. Otherwise the edge's rows are deleted as a change
// of the completion (ERROR "EDGE_REMOVE_FINALIZE: edge_delete_with_rules failed for edge_id={}: {}"
// on failure), then, once the reply lock is released, its queue, whatever the delete did (WARN
// "EDGE_REMOVE_FINALIZE: failed to delete edge queue {}: {}"), and its broker user (WARN
// "EDGE_REMOVE_FINALIZE: failed to remove broker user {}: {}").
Completion finalizing_edge_remove(Completion done, const ReplyAreaContext& ctx, const stores::JobRecord& job);

// Whether the job is a command to an edge router's VM given for its edge's request (its parent).
bool is_edge_router_job(const stores::JobRecord& job);

// An edge router's VM is removed for its edge's removal request; the command's own request has no
// client. An outcome of the removal that answers the command (a failure, an orphan) goes to that
// request instead: the answer readdressed to the parent and journalled there, the command's
// records removed, and so the answer a failed change puts in its place. `done` unchanged for any
// other job, without an answer or already addressed to another request. `not_recorded`, when
// given, is the area's line for a parent's outcome the journal refuses.
Completion answering_edge_parent(Completion done, const stores::JobRecord& job, std::string_view not_recorded = {});

}  // namespace ndd::callbacks
