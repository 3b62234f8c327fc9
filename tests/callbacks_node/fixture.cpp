#include "fixture.hpp"

#include <fmt/format.h>

#include "callbacks/node/handlers/common.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace nodeside_test {

namespace asio = boost::asio;
namespace handlers = ndd::callbacks::node::handlers;
using ndd::callbacks::node::ns_route;

void Probes::add(ProbeCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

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

void record(const char* probe, const NsReply& r) {
  probes().add({probe, r.rpc_id, r.hostname, r.node.id, r.user_id, r.body});
}

template <const char* Name>
asio::awaitable<Outcome> probe(const NsReply& r) {
  record(Name, r);
  co_return Outcome{};
}

asio::awaitable<Outcome> probe_fail(const NsReply& r) {
  record("fail", r);
  co_return ndd::unexpected(ndd::error::DispatcherError::DatabaseError("probe handler failed"));
}

// A handler as the real ones go: the request's node-side record names who was asked; a reply
// from anybody else is dropped, the first from a target answers the client.
asio::awaitable<Outcome> probe_answer(const NsReply& r) {
  auto record_read = co_await r.ctx.stores.nodes().get(r.rpc_id);
  if (!record_read) co_return ndd::unexpected(std::move(record_read.error()));
  const auto targets =
      *record_read ? handlers::NsTargets::of(**record_read) : handlers::NsTargets::every_node();
  const auto sender = handlers::check_ns_sender(r, targets);
  if (!sender) co_return Outcome{};
  record("answer", r);
  const json answer = {{"id", r.rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"node", sender->id}}}};
  co_return co_await handlers::answer_ns_client(r, answer, 1);
}

constexpr char kPd[] = "pd";
constexpr char kConfig[] = "config";
constexpr char kSoftware[] = "software";
constexpr char kInventory[] = "inventory";

const NsRoute kProbeRoutes[] = {
    ns_route("pd-", NsMatch::Prefix, &probe<kPd>),
    ns_route("node-config-get", NsMatch::Exact, &probe<kConfig>),
    ns_route("node-config-set", NsMatch::Exact, &probe<kConfig>),
    ns_route("node-software-inventory", NsMatch::Exact, &probe<kSoftware>),
    ns_route("soft-inventory", NsMatch::Exact, &probe<kSoftware>),
    ns_route("node-inventory", NsMatch::Exact, &probe<kInventory>),
    ns_route("probe-fail", NsMatch::Exact, &probe_fail),
    ns_route("probe-answer", NsMatch::Exact, &probe_answer),
};

struct Extra {
  std::int32_t numeric = 0;
  std::string twin;
};
Extra& extra() {
  static Extra e;
  return e;
}

}  // namespace

std::span<const NsRoute> probe_routes() { return kProbeRoutes; }
std::int32_t numeric_node() { return extra().numeric; }
std::string twin_hostname() { return extra().twin; }

void NsReplyTest::SetUpTestSuite() {
  nodeside_stand_up({.name = "ns_reply", .nodes = 3, .capture_orphans = true, .then = [] {
                       auto& e = extra();
                       e.numeric = unused_node_id() - 1;
                       e.twin = fmt::format("{}-twin", node(0).hostname);
                       exec(fmt::format(
                           "INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({0}, '{0}', '10.78.0.1'), "
                           "({1}, '{3}', '10.78.0.2'), ({2}, '{3}', '10.78.0.3')",
                           e.numeric, e.numeric - 1, e.numeric - 2, e.twin));
                       return std::string();
                     }});
}

}  // namespace nodeside_test
