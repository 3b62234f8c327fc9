// What is left of an edge router once an agent confirmed that its VM is gone: its rows (rules and
// edge row, in one statement) and its queue on the edge routers' host. The VM agents' and the
// storage agents' removal flows call it after the VM itself was removed; it neither completes the
// request nor answers anyone, and never fails: every failure is logged and the caller goes on.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
struct JobRecord;
}

namespace ndd::callbacks {

// A job without `edge_id` does nothing. Otherwise the edge's rows are deleted (ERROR
// "EDGE_REMOVE_FINALIZE: edge_delete_with_rules failed for edge_id={}: {}" on failure), then its
// queue, whatever the delete did (WARN "EDGE_REMOVE_FINALIZE: failed to delete edge queue {}: {}").
boost::asio::awaitable<void> finalize_edge_remove(const services::Services& services, const stores::JobRecord& job);

}  // namespace ndd::callbacks
