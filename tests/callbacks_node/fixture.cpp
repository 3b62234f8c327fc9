/*
 * Supplies the handlers and database rows that the node-side reply suites run against. A reply
 * routed through the probe table reaches a coroutine that logs what it was handed under the
 * request's rpc_id, then leaves, fails or answers the request. Tests read that log back by rpc_id.
 * The log and the extra node data are process-wide statics, and the latter is filled during suite
 * set-up.
 */
#include "fixture.hpp"

#include <fmt/format.h>

#include "callbacks/node/handlers/common.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace nodeside_test {

namespace asio = boost::asio;
namespace handlers = ndd::callbacks::node::handlers;
using ndd::callbacks::flow;

void Probes::add(ProbeCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns copies in arrival order, so the caller can inspect them after the lock is released; an
// unknown rpc_id gives an empty vector.
std::vector<ProbeCall> Probes::of(const std::string& rpc_id) const {
  std::lock_guard lock(mutex_);
  std::vector<ProbeCall> out;
  for (const auto& c : calls_)
    if (c.rpc_id == rpc_id) out.push_back(c);
  return out;
}

Probes& probes() {
  static Probes p;
  return p;
}

namespace {

// Dereferences hostname, node and user_id unchecked, so the reply must carry all three pointers.
// The values are copied and outlive the reply.
void record(const char* probe, const AgentReply& r) {
  probes().add({probe, r.rpc_id, *r.hostname, r.node->id, *r.user_id, r.body});
}

template <const char* Name>
asio::awaitable<Completion> probe(const AgentReply& r) {
  record(Name, r);
  co_return Completion::leave({});
}

asio::awaitable<Completion> probe_fail(const AgentReply& r) {
  record("fail", r);
  co_return Completion::fail(ndd::error::DispatcherError::DatabaseError("probe handler failed"));
}

// A flow as the real ones go: the frame has taken the reply only from a node the request's
// node-side record names; the first such reply answers the client.
asio::awaitable<Completion> probe_answer(const AgentReply& r) {
  record("answer", r);
  // The node id in the result lets a test tell which node's reply was used.
  const json answer = {{"id", r.rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"node", r.node->id}}}};
  co_return handlers::answered(answer, 1);
}

// The same with an error the agent reported, its process result -7.
asio::awaitable<Completion> probe_answer_error(const AgentReply& r) {
  record("answer", r);
  const json answer = {{"id", r.rpc_id}, {"jsonrpc", "2.0"}, {"error", {{"code", -7}, {"message", "no"}}}};
  co_return handlers::answered(answer, -7);
}

// Named arrays because a string literal cannot be a template argument.
constexpr char kPd[] = "pd";
constexpr char kConfig[] = "config";
constexpr char kSoftware[] = "software";
constexpr char kInventory[] = "inventory";

// The trailing * marks a prefix: "pd-led" and "pd-" match, "pd" does not.
constexpr FlowRow kProbeRoutes[] = {
    flow<&probe<kPd>>("pd-*"),
    flow<&probe<kConfig>>("node-config-get"),
    flow<&probe<kConfig>>("node-config-set"),
    flow<&probe<kSoftware>>("node-software-inventory"),
    flow<&probe<kSoftware>>("soft-inventory"),
    flow<&probe<kInventory>>("node-inventory"),
    flow<&probe_fail>("probe-fail"),
    flow<&probe_answer>("probe-answer"),
    flow<&probe_answer_error>("probe-answer-error"),
};

// Holds 0 and an empty name until suite set-up fills it.
struct Extra {
  std::int32_t numeric = 0;
  std::string twin;
};
Extra& extra() {
  static Extra e;
  return e;
}

}  // namespace

std::span<const FlowRow> probe_routes() { return kProbeRoutes; }
std::int32_t numeric_node() { return extra().numeric; }
std::string twin_hostname() { return extra().twin; }

void NsReplyTest::SetUpTestSuite() {
  nodeside_stand_up({.name = "ns_reply", .nodes = 3, .capture_orphans = true, .then = [] {
                       auto& e = extra();
                       e.numeric = unused_node_id() - 1;
                       e.twin = fmt::format("{}-twin", node(0).hostname);
                       // If unused_node_id() gave 100, this would insert node 99 with host name
                       // "99", then 98 and 97 sharing the twin name.
                       exec(fmt::format(
                           "INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({0}, '{0}', '10.78.0.1'), "
                           "({1}, '{3}', '10.78.0.2'), ({2}, '{3}', '10.78.0.3')",
                           e.numeric, e.numeric - 1, e.numeric - 2, e.twin));
                       return std::string();
                     }});
}

}  // namespace nodeside_test
