/*
 * Takes a SAN reply from raw bytes to a finished job. handle_san_reply arms a waiter guard, parses
 * the body, and under the lock of the rpc_id loads the job and lets san_flow_for and run_flow pick
 * the handler by the job's method. A reply without a usable job goes to the orphan recorder
 * instead. After the flow the lock is released and the waiter gets the reply, even if the flow
 * returned an error.
 */
#include "callbacks/san/mod.hpp"

#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "callbacks/san/handlers/auth_group.hpp"
#include "callbacks/san/handlers/initiator_group.hpp"
#include "callbacks/san/handlers/mod.hpp"
#include "callbacks/san/handlers/portal_group.hpp"
#include "callbacks/san/handlers/vdc_create_volume.hpp"
#include "callbacks/san/handlers/vdc_storage_iscsi_configure.hpp"
#include "callbacks/san/orphan.hpp"
#include "callbacks/san/reply_waiter.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san {

using nlohmann::json;
using Outcome = Result<void, error::DispatcherError>;

namespace {

// Names differ by word order alone: "iscsi-create-portal-group" is relayed,
// "iscsi-portal-group-create" also changes our tables. The count must match the rows: too many
// rows do not compile, too few leave a blank name mapped to Relay, the first enumerator.
constexpr std::array<std::pair<std::string_view, SanFlow>, 27> kJobMethods{{
    {"iscsi-create-target", SanFlow::Relay},
    {"iscsi-create-portal-group", SanFlow::Relay},
    {"volume-create", SanFlow::Relay},
    {"vdc-create-volume", SanFlow::VolumeCreate},
    {"vdc-storage-iscsi-configure", SanFlow::IscsiConfigure},
    {"iscsi-target-set-auth", SanFlow::TargetSetAuth},
    {"iscsi-portal-group-create", SanFlow::PortalGroupCreate},
    {"iscsi-portal-group-delete", SanFlow::PortalGroupDelete},
    {"iscsi-initiator-group-create", SanFlow::InitiatorGroupCreate},
    {"iscsi-initiator-group-delete", SanFlow::InitiatorGroupDelete},
    {"iscsi-auth-group-create", SanFlow::AuthGroupCreate},
    {"iscsi-auth-group-delete", SanFlow::AuthGroupDelete},
    {"iscsi-delete-portal-group", SanFlow::Chained},
    {"iscsi-destroy-target", SanFlow::Chained},
    {"iscsi-create-initiator-group", SanFlow::Chained},
    {"iscsi-delete-initiator-group", SanFlow::Chained},
    {"iscsi-change-secret-in-auth-group", SanFlow::Chained},
    {"iscsi-delete-auth-group", SanFlow::Chained},
    {"iscsi-add-target-pg-ig-maps", SanFlow::Chained},
    {"iscsi-add-target-lun", SanFlow::Chained},
    {"iscsi-add-target-lun-mask", SanFlow::Chained},
    {"iscsi-remove-target-lun", SanFlow::Chained},
    {"iscsi-remove-target-lun-mask", SanFlow::Chained},
    {"volume-destroy", SanFlow::Chained},
    {"volume-prop-get", SanFlow::Chained},
    {"iscsi-get-targets", SanFlow::Chained},
    {"iscsi-get-connections-target-node", SanFlow::Chained},
}};

boost::asio::awaitable<Outcome> run_flow(SanFlow flow, const SanReplyContext& ctx, const std::string& rpc_id,
                                         const json& reply, const handlers::JobRecord& job) {
  switch (flow) {
    case SanFlow::Relay:
      co_return co_await handlers::handle_san_relay_reply(ctx, rpc_id, reply, job);
    case SanFlow::VolumeCreate:
      co_return co_await handlers::handle_volume_create_reply(ctx, rpc_id, reply, job);
    case SanFlow::IscsiConfigure:
      co_return co_await handlers::handle_iscsi_configure_reply(ctx, rpc_id, reply, job);
    case SanFlow::TargetSetAuth:
      co_return co_await handlers::handle_target_set_auth_reply(ctx, rpc_id, reply, job);
    case SanFlow::PortalGroupCreate:
      co_return co_await handlers::handle_portal_group_create_reply(ctx, rpc_id, reply, job);
    case SanFlow::PortalGroupDelete:
      co_return co_await handlers::handle_portal_group_delete_reply(ctx, rpc_id, reply, job);
    case SanFlow::InitiatorGroupCreate:
      co_return co_await handlers::handle_initiator_group_create_reply(ctx, rpc_id, reply, job);
    case SanFlow::InitiatorGroupDelete:
      co_return co_await handlers::handle_initiator_group_delete_reply(ctx, rpc_id, reply, job);
    case SanFlow::AuthGroupCreate:
      co_return co_await handlers::handle_auth_group_create_reply(ctx, rpc_id, reply, job);
    case SanFlow::AuthGroupDelete:
      co_return co_await handlers::handle_auth_group_delete_reply(ctx, rpc_id, reply, job);
    case SanFlow::Chained:
      // Nothing is completed or removed here; the waiting method receives the reply from
      // notify_waiter in handle_san_reply.
      NLOG_DEBUG(kLogTarget, "SAN_REPLY: chained reply ({}) — completion via waiter", job.method);
      co_return Outcome{};
    case SanFlow::Unhandled:
      break;
  }
  // A method missing from kJobMethods is no error to the caller: the job is left as it is and a
  // waiter is still notified.
  NLOG_WARN(kLogTarget, "SAN_REPLY: unhandled job_method={}", job.method);
  co_return Outcome{};
}

}  // namespace

Result<json, error::DispatcherError> parse_san_reply(std::span<const std::uint8_t> body) {
  // A container past the limit is dropped as it opens, so the document built stays shallow.
  bool too_deep = false;
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    // The outermost container opens at depth 0, so depths 0 to 127 make the 128 allowed levels.
    // With 129 nested arrays the last one opens at depth 128 and is dropped.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxReplyDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json reply;
  try {
    reply = json::parse(body.begin(), body.end(), limit);
  } catch (const json::exception& e) {
    return unexpected(error::DispatcherError::SerializationError(e.what()));
  }
  // Dropping a container raises no exception, so without this flag a body with a part cut out
  // would pass as whole. Parsing goes on after the drop, so a later syntax error is reported in
  // place of this one.
  if (too_deep)
    return unexpected(error::DispatcherError::SerializationError(
        fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxReplyDepth)));
  return reply;
}

SanFlow san_flow_for(std::string_view job_method) {
  for (const auto& [method, flow] : kJobMethods)
    if (method == job_method) return flow;
  return SanFlow::Unhandled;
}

boost::asio::awaitable<Outcome> handle_san_reply(const SanReplyContext& ctx, std::string rpc_id,
                                                 std::span<const std::uint8_t> body) {
  // The guard exists before parsing, so it covers the early returns below as well. Without a
  // waiter registry it is given a null pointer.
  auto waiters = ctx.stores.callback_waiters();
  ReplyWaiterGuard guard(waiters ? *waiters : nullptr, rpc_id);
  NLOG_DEBUG(kLogTarget, "SAN_REPLY: body_len={}", body.size());

  auto parsed = parse_san_reply(body);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  const json reply = std::move(*parsed);
  NLOG_TRACE(kLogTarget, "SAN_REPLY body: {}", handlers::compact_json(reply));

  Outcome result;
  {
    // The lock must be taken before the job is read; otherwise two deliveries of one reply could
    // both find the job and both run its flow.
    auto lock_entry = ctx.rpc_locks.entry(rpc_id, co_await boost::asio::this_coro::executor);
    // `held` looks unused but keeps the lock until the end of this block.
    auto held = co_await lock_entry.acquire();

    auto job = co_await ctx.stores.jobs().get(rpc_id);
    if (!job) co_return unexpected(std::move(job.error()));
    // A job with an empty method cannot be matched to a flow and is treated like a missing one.
    if (!*job || (*job)->method.empty()) {
      if (ctx.record_orphan)
        co_await ctx.record_orphan(rpc_id, reply, std::string(kMissingJobContext));
      else
        co_await record_orphan_reply(ctx.services.postgres, rpc_id, reply, std::string(kMissingJobContext));
      // The guard stays armed: a method waiting on this rpc_id learns the consumer gave up.
      co_return Outcome{};
    }
    NLOG_DEBUG(kLogTarget, "SAN_REPLY: job_method={}", (*job)->method);
    // The error is kept rather than returned at once, so that the waiter below is notified first.
    result = co_await run_flow(san_flow_for((*job)->method), ctx, rpc_id, reply, **job);
  }
  notify_waiter(guard, reply);
  co_return result;
}

boost::asio::awaitable<Outcome> handle_san_reply(const SanReplyContext& ctx,
                                                 const amqp::MessageContext& message) {
  // Deliveries without a correlation id share the key "unknown", and with it one lock.
  co_return co_await handle_san_reply(ctx, message.correlation_id.value_or("unknown"), message.body);
}

}  // namespace ndd::callbacks::san
