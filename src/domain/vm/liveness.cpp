/*
 * Asks the VM agents of the online nodes side by side for what they run, and folds the answers
 * into one report from which a verdict on a single VM can be drawn. The node list is fetched
 * first; each probe then fills a slot of its own, and the slots are read in list order once all
 * have ended. A failed node list fails the whole run, while a node that fails only lands in the
 * silent list. That list decides the verdict later: one silent node is enough to keep a VM seen
 * nowhere from counting as not running.
 */
#include "domain/vm/liveness.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/integer.hpp"
#include "core/runtime/side_by_side.hpp"
#include "frame/agent_call.hpp"
#include "nivaro_observability/log.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "publish/vm.hpp"
#include "services/services.hpp"
#include "stores/vi.hpp"
#include "zmq/cluster.hpp"

namespace ndd::domain::vm {

namespace asio = boost::asio;
using error::DispatcherError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::liveness";
constexpr std::string_view kTag = "VM_LIVENESS";
constexpr std::string_view kMethod = "host-inventory";
// What the command after the probe needs of the request's time.
constexpr std::chrono::seconds kCommandMargin{2};

// An error answer's code and message, never the rest of the reply.
std::string error_brief(const json& reply) {
  // A reply without an error object leaves this empty, so the log line then shows "{}".
  json brief = json::object();
  if (const auto* error = reply.is_object() && reply.contains("error") ? &reply.at("error") : nullptr;
      error && error->is_object()) {
    if (auto it = error->find("code"); it != error->end()) brief["code"] = *it;
    if (auto it = error->find("message"); it != error->end() && it->is_string()) {
      std::string text = it->get<std::string>();
      // The cut counts bytes and may split a multi-byte character; the `replace` handler in the
      // dump below then substitutes the broken part, where the default handler would throw.
      if (text.size() > 256) text.resize(256);
      brief["message"] = std::move(text);
    }
  }
  return brief.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The configured timeout is capped at a day, which keeps a huge setting from overflowing the
// conversion to milliseconds, then shortened to leave the margin before the deadline. With a
// timeout of 5 s and a deadline 6 s away the bound is 4 s; with a deadline 1 s away the rest is -1
// s and the bound becomes 0.
std::chrono::milliseconds probe_bound(const LivenessPort& port) {
  auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<std::uint64_t>(port.config().vm_liveness_probe_timeout_secs, 24 * 3600)));
  if (const auto deadline = port.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - kCommandMargin - std::chrono::steady_clock::now());
    bound = std::max(std::chrono::milliseconds(0), std::min(bound, left));
  }
  return bound;
}

// One node's slot. The outcome is empty until the probe ends, and the report loop reads it without
// a check, so each way out of `probe_node` has to set it.
struct Probe {
  std::int32_t node = 0;
  std::optional<Result<stores::CallbackOutcome, DispatcherError>> outcome;
};

// Takes its arguments by reference: they live in the frame of `probe_vm_liveness`, which stays
// suspended until the probes are done.
asio::awaitable<void> probe_node(const LivenessPort& port, const std::string& rpc_id,
                                 std::chrono::milliseconds bound, Probe& probe) {
  // The node in the id keeps the probes of one request apart in the stores: request "abc" asks
  // node 7 as "abc-live-7".
  const std::string probe_id = fmt::format("{}-live-{}", rpc_id, probe.node);
  auto message = publish::vi_node_message(port.config(), probe.node, probe_id,
                                          publish::agent_request_body(probe_id, kMethod));
  // A command that cannot be built ends the probe before anything is stored or sent; the error
  // makes the node silent.
  if (!message) {
    probe.outcome.emplace(unexpected(std::move(message.error())));
    co_return;
  }
  stores::ViRecord vi{.rpc_id = probe_id,
                      .method = std::string(kMethod),
                      .params = json{{"liveness_probe", true}, {"node_id", probe.node}},
                      .reply = json{{"data", json::object()}},
                      .jobs_required = 1};
  stores::JobRecord job{.rpc_id = probe_id, .method = std::string(kMethod), .required = 1, .internal = "liveness"};
  probe.outcome.emplace(co_await port.call(frame::Pending{std::move(job), std::move(vi)},
                                          frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)},
                                          bound));
}

}  // namespace

// A malformed answer gives fewer VMs, never an error. A section whose "VMs" is {"12": 3, "14": 5}
// yields 12 alone.
std::vector<std::int32_t> running_vms_of_inventory(const json& reply) {
  std::vector<std::int32_t> running;
  const json::json_pointer path("/result/data");
  if (!reply.is_object() || !reply.contains(path)) return running;
  const json& data = reply.at(path);
  if (!data.is_object()) return running;
  for (const auto& [_, section] : data.items()) {
    if (!section.is_object()) continue;
    auto vms = section.find("VMs");
    if (vms == section.end() || !vms->is_object()) continue;
    for (const auto& [key, status] : vms->items()) {
      // The key is wrapped as a JSON string so that the same reader serves ids and statuses; a key
      // that is no 32-bit integer is passed over.
      const auto vm_id = core::json_value_as_i32(json(key));
      if (!vm_id) continue;
      // The type is tested first, so a boolean or a floating-point 3.0 does not count as running.
      if ((status.is_number_integer() || status.is_string()) && core::json_value_as_i32(status) == 3)
        running.push_back(*vm_id);
    }
  }
  return running;
}

asio::awaitable<Result<LivenessProbeReport, DispatcherError>> probe_vm_liveness(const LivenessPort& port,
                                                                              std::string rpc_id) {
  LivenessProbeReport report;
  const auto& config = port.config();
  // Nothing is probed here, so a verdict drawn from this report is Undetermined, not NotRunning.
  // The same holds below when no node is online.
  if (config.vm_liveness_probe_enabled == 0) {
    NLOG_DEBUG(kLogTarget, "{}: probe disabled by configuration", kTag);
    report.disabled = true;
    co_return report;
  }
  auto nodes = co_await zmq::query_node_status(config, rpc_id);
  if (!nodes) co_return unexpected(std::move(nodes.error()));
  const auto online = placement::collect_online_node_ids(*nodes);
  if (online.empty()) {
    NLOG_WARN(kLogTarget, "{}: no ONLINE nodes to probe, liveness undetermined", kTag);
    co_return report;
  }
  const auto started = std::chrono::steady_clock::now();
  // Taken after the node query, so the time that query used is already off the remaining time, and
  // one bound serves all probes.
  const auto bound = probe_bound(port);

  std::vector<Probe> probes;
  // All slots exist before the first probe starts, since growing the vector later would move the
  // elements the probes refer to.
  for (std::int32_t node : online) probes.push_back({node, std::nullopt});
  // Every probe ends (and has removed its rows) before the report is read, a cancelled one too.
  co_await core::runtime::side_by_side(
      probes, [&](Probe& probe) { return probe_node(port, rpc_id, bound, probe); });

  for (const auto& probe : probes) {
    report.probed.push_back(probe.node);
    const auto& out = *probe.outcome;
    if (!out) {
      const auto kind = out.error().kind();
      // The kind of error only chooses the wording of the log; either way the node is silent.
      if (kind == DispatcherError::Kind::WaitTimeout || kind == DispatcherError::Kind::WaitClosed)
        NLOG_WARN(kLogTarget, "{}: node={} did not answer the probe ({})", kTag, probe.node, out.error().to_string());
      else
        NLOG_WARN(kLogTarget, "{}: publish failed node={}: {}", kTag, probe.node, out.error().to_string());
      report.silent.push_back(probe.node);
      continue;
    }
    // An error answer says nothing about the node's VMs, so it must not count as answered.
    if (!out->ok) {
      NLOG_WARN(kLogTarget, "{}: node={} answered the probe with an error: {}", kTag, probe.node,
                error_brief(out->reply));
      report.silent.push_back(probe.node);
      continue;
    }
    report.answered.push_back(probe.node);
    for (std::int32_t vm_id : running_vms_of_inventory(out->reply)) {
      // The first node to report a VM is entered, and a later one replaces it only if lower. If
      // node 7 and then node 3 report VM 12, the entry goes from 7 to 3, the same result as in the
      // other order.
      auto [at, first] = report.alive.try_emplace(vm_id, probe.node);
      if (first || at->second == probe.node) continue;
      const auto low = std::min(at->second, probe.node);
      const auto high = std::max(at->second, probe.node);
      NLOG_WARN(kLogTarget, "{}: vm_id={} reported alive by nodes {} and {} (split-brain), keeping {}", kTag, vm_id,
                low, high, low);
      at->second = low;
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  NLOG_INFO(kLogTarget, "{}: probe done {} alive={} elapsed_ms={}", kTag, liveness_probe_summary(report),
            report.alive.size(), elapsed);
  co_return report;
}

const config::Config& LivenessPort::config() const { return source_.services().config; }

asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> LivenessPort::call(
    frame::Pending records, frame::AgentCommand command, std::chrono::milliseconds timeout) const {
  const auto publish_by = source_.deadline() ? *source_.deadline() : std::chrono::steady_clock::now() + timeout;
  co_return co_await frame::call_internal(source_, std::move(records), std::move(command), timeout, publish_by);
}

asio::awaitable<Result<LivenessProbeReport, DispatcherError>> probe_vm_liveness(frame::RouteContext& ctx,
                                                                              std::string rpc_id) {
  const auto port = ctx.port<LivenessPort>();
  // Awaited here rather than handed on, because the inner coroutine refers to the local `port`,
  // which must live until it ends.
  co_return co_await probe_vm_liveness(port, std::move(rpc_id));
}

LivenessVerdict liveness_verdict(const LivenessProbeReport& report, std::int32_t vm_id,
                                 std::optional<std::int32_t> target) {
  // A sighting outweighs silent nodes. With VM 12 alive on node 1, target 1 gives AliveOnTarget;
  // target 2 or no target gives AliveOn with node 1.
  if (auto it = report.alive.find(vm_id); it != report.alive.end()) {
    if (target && *target == it->second) return {LivenessVerdict::Kind::AliveOnTarget, it->second};
    return {LivenessVerdict::Kind::AliveOn, it->second};
  }
  // Without the check on `probed`, a disabled probe would pass for proof that the VM runs nowhere.
  if (!report.probed.empty() && report.silent.empty()) return {LivenessVerdict::Kind::NotRunning, 0};
  return {LivenessVerdict::Kind::Undetermined, 0};
}

std::string liveness_probe_summary(const LivenessProbeReport& report) {
  return fmt::format("probed={} answered={} silent={}", report.probed.size(), report.answered.size(),
                     json(report.silent).dump());
}

}  // namespace ndd::domain::vm
