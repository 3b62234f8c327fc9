// What comes back from agents and what the dispatcher keeps to read it by: the reply body as the
// SAN reply consumer parses it, the readers of its `result` and `error` members, the hand-over to
// a waiting method, and the pending contexts written with a command and read with its reply.
//   input: one byte choosing the reader (modulo 3), then its text: 0 a reply body, 1 a pending
//   context, 2 a number, a network or a job method. Run with -max_len of 100000 or more now and
//   then: only long bodies nest deep enough to matter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/unified_storage/handlers/initiator_group.hpp"
#include "callbacks/unified_storage/handlers/common.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "callbacks/shared/reply_waiter.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/contexts/san.hpp"
#include "stores/contexts/storage.hpp"
#include "stores/pending_context.hpp"

namespace {

using nlohmann::json;
namespace handlers = ndd::callbacks::unified_storage::handlers;
namespace pending = ndd::stores::pending;
namespace contexts = ndd::stores::contexts;
using ndd::callbacks::compact_json;
using ndd::callbacks::reply_code;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "agent_reply: %s\n", what);
  std::abort();
}

// The outcome a method waiting on the reply's rpc_id is handed.
std::optional<ndd::stores::CallbackOutcome> hand_over(const json& reply) {
  auto waiters = std::make_shared<ndd::stores::CallbackWaiters>();
  auto receiver = waiters->register_waiter("rpc");
  if (!receiver) fault("a first registration was refused");
  {
    ndd::callbacks::ReplyWaiterGuard guard(waiters, "rpc");
    ndd::callbacks::notify_waiter(guard, reply);
  }
  std::optional<ndd::stores::CallbackOutcome> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::nanoseconds(0)),
                        [&](std::exception_ptr failed, auto result) {
                          if (failed) fault("the wait threw");
                          if (result) out = std::move(*result);
                        });
  io.run();
  return out;
}

void reply_body(std::string_view body) {
  auto parsed = ndd::callbacks::unified_storage::parse_san_reply(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!parsed) {
    if (parsed.error().kind() != ndd::error::DispatcherError::Kind::SerializationError)
      fault("a body was refused with another kind than SerializationError");
    return;
  }
  const json reply = std::move(*parsed);
  const bool has_error = reply.is_object() && reply.contains("error");
  if (handlers::controller_succeeded(reply) && (has_error || reply_code(reply) != 1))
    fault("a reply counted as success has an error or another code");

  const json forwarded = handlers::forwarded_reply(reply);
  if (reply.is_object()) {
    if (forwarded.contains("method") || forwarded.size() != reply.size() - (reply.contains("method") ? 1 : 0))
      fault("the forwarded reply kept its method or lost another member");
  } else if (forwarded != reply) {
    fault("a reply that is no object was changed on its way through");
  }

  const json data = handlers::result_data_with_id(reply, 42);
  if (!data.is_object() || data.value("id", json()) != 42) fault("the result data lost its id");

  for (const json* written : {&reply, &forwarded}) {
    const std::string text = compact_json(*written);
    if (json::parse(text, nullptr, false) != *written) fault("a reply does not read back as itself");
  }
  const std::string answer = compact_json(handlers::success_reply("rpc", data));
  if (json::parse(answer, nullptr, false).value("result", json()).value("data", json()) != data)
    fault("the success reply lost its data");
  (void)handlers::reply_reports_portal_group_missing(reply);
  (void)handlers::reply_reports_initiator_group_missing(reply);
  (void)handlers::reply_reports_auth_group_missing(reply);

  const auto outcome = hand_over(reply);
  if (!outcome) fault("the waiting method got nothing");
  if (outcome->ok == has_error || outcome->reply != reply) fault("the waiting method got another outcome");
}

// A record read from any text is written as the canonical text, which reads back as the same
// record and is written again unchanged.
template <class R>
void round_trip(const std::optional<std::string>& stored) {
  auto read = pending::decode_context<R>(stored);
  if (!read) return;
  const std::string written = pending::encode_context(*read);
  auto again = pending::decode_context<R>(written);
  if (!again) fault("a written context does not read back");
  if (pending::encode_context(*again) != written) fault("a context changed on its way through");
}

void pending_context(std::string_view text) {
  const std::optional<std::string> stored{std::string(text)};
  round_trip<contexts::VolumeCreateContext>(stored);
  round_trip<contexts::TargetSetAuthContext>(stored);
  round_trip<contexts::AuthGroupCreateContext>(stored);
  round_trip<contexts::AuthGroupDeleteContext>(stored);
  round_trip<contexts::PortalGroupCreateContext>(stored);
  round_trip<contexts::PortalGroupDeleteContext>(stored);
  round_trip<contexts::InitiatorGroupCreateContext>(stored);
  round_trip<contexts::InitiatorGroupDeleteContext>(stored);
  round_trip<contexts::IscsiConfigureContext>(stored);
  if (auto c = pending::decode_context<contexts::IscsiConfigureContext>(stored);
      c && !pending::is_decimal_text(c->pool_guid))
    fault("an iSCSI context with a pool_guid that is no number was read");
  round_trip<contexts::SanEnableContext>(stored);
}

void texts(std::string_view text) {
  // A decimal number is what strtod reads whole, less its hexadecimal, infinite and NaN forms.
  const std::string s(text);
  char* end = nullptr;
  (void)std::strtod(s.c_str(), &end);
  const bool whole = !s.empty() && end == s.c_str() + s.size() && s.find_first_of("xXiInNpP \t\n\v\f\r") == std::string::npos;
  if (pending::is_decimal_text(text) != whole) fault("is_decimal_text disagrees with strtod");
  (void)handlers::is_ip_network(text);
  for (const auto& row : ndd::callbacks::unified_storage::kArea.flows) (void)row.matches(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: reply_body(rest); break;
    case 1: pending_context(rest); break;
    default: texts(rest); break;
  }
  return 0;
}
