/*
 * Reads one message of the image distributor and passes it on as one import event. The handler
 * drops messages of another broker user, parses the body, has the reader classify it as a JSON-RPC
 * error, a status list or a state event, and calls the context's forward function with the result.
 * The small helpers return nothing for a missing or mistyped field, so a malformed field costs
 * only itself unless the message cannot do without it. No state is kept between messages.
 */
#include "callbacks/image_distributor/area.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::image_distributor {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::image_distributor";

namespace ii = background::image_import;
using nlohmann::json;

// The pointer refers into object and lasts no longer than it does. A value that is no object gives
// null, so lookups can go through values of unknown type.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An integer within the signed 64-bit range; fractions and larger numbers count as absent.
std::optional<std::int64_t> integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  // The reader keeps a number above the signed range as unsigned; is_number_integer() holds for both.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Clamped to 0..100 before narrowing: 250 gives 100 and -3 gives 0, while 80.5 is no integer and
// counts as absent.
std::optional<std::uint16_t> percent(const json* value) {
  auto n = integer(value);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(*n, 0, 100));
}

std::optional<std::string> text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Pools whose value is no integer are skipped one by one. An empty object still gives an empty
// map, which differs from the absent result of a missing field.
std::optional<ii::PoolsProgress> pools_progress(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  ii::PoolsProgress out;
  for (auto it = value->begin(); it != value->end(); ++it)
    if (auto p = percent(&it.value())) out.emplace(it.key(), *p);
  return out;
}

// rpc_id is the one field an element cannot lack; without it the caller skips the element and
// keeps the rest.
std::optional<ii::DistributorJobStatus> job_status(const json& element) {
  auto rpc_id = text(member(element, "rpc_id"));
  if (!rpc_id) return std::nullopt;
  ii::DistributorJobStatus job{.rpc_id = std::move(*rpc_id)};
  job.job_epoch = integer(member(element, "job_epoch")).value_or(0);
  job.progress_pct = percent(member(element, "progress_pct"));
  job.pools_progress_pct = pools_progress(member(element, "pools_progress_pct"));
  // A download that is no object leaves both byte counts absent, through member().
  if (const json* download = member(element, "download")) {
    job.bytes_done = integer(member(*download, "bytes_done"));
    job.bytes_total = integer(member(*download, "bytes_total"));
  }
  return job;
}

}  // namespace

std::optional<ii::ImportEvent> read_image_distr_event(const json& body) {
  const json* error = member(body, "error");
  // Tested before the state event, which may carry an "error" text of its own: only jsonrpc beside
  // result or error marks a reply.
  if (member(body, "jsonrpc") != nullptr && (member(body, "result") != nullptr || error != nullptr)) {
    if (error != nullptr) {
      const auto code = integer(member(*error, "code")).value_or(0);
      // Keeps the low 32 bits, so a negative code survives: -32000 masks to 4294935296 and casts
      // back to -32000.
      return ii::DistributorRpcError{.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code & 0xffffffff)),
                                     .message = text(member(*error, "message")).value_or("")};
    }
    // result cannot be null here: the condition above held and error is null.
    const json* data = member(*member(body, "result"), "data");
    const json* jobs = data != nullptr ? member(*data, "jobs") : nullptr;
    if (jobs == nullptr) return std::nullopt;
    // A jobs value that is no array gives an empty list, not an absent event.
    ii::StatusSnapshot snapshot;
    if (jobs->is_array())
      for (const auto& element : *jobs)
        if (auto job = job_status(element)) snapshot.jobs.push_back(std::move(*job));
    return snapshot;
  }
  auto state = text(member(body, "state"));
  if (!state) {
    NLOG_DEBUG(kLogTarget, "IMAGE_DISTR_EVENT: unrecognized message shape");
    return std::nullopt;
  }
  auto rpc_id = text(member(body, "rpc_id"));
  if (!rpc_id) {
    NLOG_WARN(kLogTarget, "IMAGE_DISTR_EVENT: event without rpc_id");
    return std::nullopt;
  }
  return ii::StateEvent{.rpc_id = std::move(*rpc_id),
                        .state = std::move(*state),
                        .pool = text(member(body, "pool")),
                        .reason = text(member(body, "reason")),
                        .error = text(member(body, "error")),
                        .job_epoch = integer(member(body, "job_epoch")).value_or(0),
                        .pools_progress_pct = pools_progress(member(body, "pools_progress_pct")),
                        .progress_pct = percent(member(body, "progress_pct")),
                        .sha256 = text(member(body, "sha256"))};
}

void handle_image_distr_event(const DistributorEventContext& ctx, const amqp::MessageContext& message) {
  // The broker refuses a user_id that is not the publishing connection's own: a message that
  // names someone else's came from another client of the virtual host.
  if (message.user_id && *message.user_id != ctx.publisher_user) {
    NLOG_WARN(kLogTarget, "IMAGE_DISTR_EVENT: event from user {} dropped: not the image distributor",
              *message.user_id);
    return;
  }
  auto body = parse_reply(std::span<const std::uint8_t>(message.body.data(), message.body.size()));
  if (!body) {
    NLOG_WARN(kLogTarget, "IMAGE_DISTR_EVENT: non-JSON body: {}", body.error().to_string());
    return;
  }
  NLOG_TRACE(kLogTarget, "IMAGE_DISTR_EVENT body: {}", body->dump());
  auto event = read_image_distr_event(*body);
  if (!event) return;
  // State events pass even on the shared queue; status lists and errors answer one instance's
  // request.
  if (ctx.replies_elsewhere && !std::holds_alternative<background::image_import::StateEvent>(*event)) {
    NLOG_DEBUG(kLogTarget, "IMAGE_DISTR_EVENT: a reply on the shared queue, left to the instance that asked");
    return;
  }
  if (ctx.forward) ctx.forward(std::move(*event));
}

}  // namespace ndd::callbacks::image_distributor
