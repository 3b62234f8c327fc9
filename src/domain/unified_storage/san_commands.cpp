/*
 * Builds the JSON-RPC bodies sent to the SAN controller and turns its answers into results or
 * errors. Each builder only fills in params and leaves the envelope to san_request; nothing is
 * sent from here. On the way back, classify_san_reply decides whether a refusal counts as success
 * and uses controller_error_of for the rest, while san_teardown_error covers exchanges that
 * produced no reply to judge.
 */
#include "domain/unified_storage/san_commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "error/target.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::domain::unified_storage {

using error::DispatcherError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage";

// An integer member as the controller's code: a negative one, or a non-negative one below 2^63,
// keeps its low 32 bits; anything else (a fraction, a text, a bigger number) is 0.
std::int32_t code_of(const json* v) {
  if (v == nullptr) return 0;
  // is_number_integer is also true for unsigned values, so the second test keeps those for the
  // branch below. Going through unsigned types keeps the low 32 bits: -32000 stays -32000.
  if (v->is_number_integer() && !v->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->get<std::int64_t>())));
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 4294967297 (2^32 + 1) passes this bound and becomes 1, while 2^63 fails it and falls through
    // to 0.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  return 0;
}

const json* at_pointer(const json& v, const char* pointer) {
  // The contains check has to come first, because at() throws when the path is missing.
  const json::json_pointer p(pointer);
  return v.contains(p) ? &v.at(p) : nullptr;
}

}  // namespace

json san_request(std::string_view rpc_id, std::string_view method, json params) {
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

json auth_secret_json(const stores::contexts::AuthSecretRecord& secret) {
  json out = {{"secret", secret.secret}, {"user", secret.user}};
  // An absent optional leaves its member out altogether; it is not sent as null or as an empty
  // text.
  if (secret.msecret) out["msecret"] = *secret.msecret;
  if (secret.muser) out["muser"] = *secret.muser;
  return out;
}

json build_iscsi_create_initiator_group(std::string_view rpc_id, std::int32_t tag,
                                        const std::vector<std::string>& initiators,
                                        const std::vector<std::string>& netmasks) {
  // An empty vector is sent as [], so both members are present in every request.
  return san_request(rpc_id, "iscsi-create-initiator-group",
                     {{"initiators", initiators}, {"netmasks", netmasks}, {"tag", tag}});
}

json build_iscsi_create_auth_group(std::string_view rpc_id, std::int32_t tag,
                                   const stores::contexts::AuthSecretRecord& secret) {
  return san_request(rpc_id, "iscsi-create-auth-group", {{"secrets", auth_secret_json(secret)}, {"tag", tag}});
}

json build_iscsi_change_secret_in_auth_group(std::string_view rpc_id, std::int32_t tag,
                                             const stores::contexts::AuthSecretRecord& secret,
                                             std::string_view old_user) {
  // The double braces around "user" matter: a single pair would make the array ["user", old_user]
  // instead of an object.
  return san_request(rpc_id, "iscsi-change-secret-in-auth-group",
                     {{"secrets", {{"new", auth_secret_json(secret)}, {"old", {{"user", old_user}}}}}, {"tag", tag}});
}

json build_iscsi_remove_target_lun_mask(std::string_view rpc_id, std::string_view target_iqn, std::string_view volname,
                                        std::int32_t ig_tag) {
  return san_request(rpc_id, "iscsi-remove-target-lun-mask",
                     {{"ig_tag", ig_tag}, {"target_iqn", target_iqn}, {"volname", volname}});
}

json build_iscsi_remove_target_lun(std::string_view rpc_id, std::string_view target_iqn, std::string_view volname) {
  return san_request(rpc_id, "iscsi-remove-target-lun", {{"target_iqn", target_iqn}, {"volname", volname}});
}

json build_volume_prop_get(std::string_view rpc_id, std::string_view volname) {
  return san_request(rpc_id, "volume-prop-get", {{"volname", volname}});
}

bool reports_already_gone(std::string_view message) {
  static constexpr std::array<std::string_view, 6> kPhrases = {"not exists", "does not exist", "doesn't exist",
                                                               "not found",  "no such",        "no lun"};
  // Matching is by substring on a lower-case copy, so "LUN Not Found on target" matches through
  // "not found". A new phrase in the table must be lower case, or it can never match.
  std::string folded(message);
  // The unsigned char parameter is needed because tolower has undefined behaviour for negative
  // values, which bytes above 127 can be as plain char.
  std::ranges::transform(folded, folded.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(kPhrases, [&](std::string_view p) { return folded.find(p) != std::string::npos; });
}

DispatcherError controller_error_of(const json& reply) {
  // The presence of the member is enough, whatever its type: {"error": "busy"} gives code 0 and
  // "controller error", and /result is not looked at.
  if (reply.is_object() && reply.contains("error")) {
    const json& e = reply["error"];
    const json* code = e.is_object() && e.contains("code") ? &e["code"] : nullptr;
    const json* message = e.is_object() && e.contains("message") ? &e["message"] : nullptr;
    std::string text = message && message->is_string() ? message->get<std::string>() : "controller error";
    // A data member that is null still counts as present and is passed on.
    if (e.is_object() && e.contains("data")) return DispatcherError::ControllerError(code_of(code), std::move(text), e["data"]);
    return DispatcherError::ControllerError(code_of(code), std::move(text));
  }
  const json* code = reply.is_object() ? at_pointer(reply, "/result/code") : nullptr;
  std::string text = "controller error";
  if (reply.is_object()) {
    // A message here that is not a string is skipped like a missing one, and the nested one is
    // tried next.
    if (const json* m = at_pointer(reply, "/result/message"); m && m->is_string())
      text = m->get<std::string>();
    else if (const json* dm = at_pointer(reply, "/result/data/message"); dm && dm->is_string())
      text = dm->get<std::string>();
  }
  return DispatcherError::ControllerError(code_of(code), std::move(text));
}

Result<void, DispatcherError> classify_san_reply(const stores::CallbackOutcome& outcome, std::string_view caller,
                                                 std::string_view step, std::string_view volname) {
  // The outcome's own flag decides first; the reply body is read only when it is false.
  if (outcome.ok) return {};
  const json& reply = outcome.reply;
  // Only an error object with a text message can count as already gone. A failed outcome without
  // one, such as a reply that carries just /result, goes on to the warning and becomes an error.
  if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
    const json& e = reply["error"];
    if (e.contains("message") && e["message"].is_string() && reports_already_gone(e["message"].get<std::string>()))
      return {};
  }
  NLOG_WARN(kLogTarget, "{}: volname={} {} failed on controller — proxying error", caller, volname, step);
  return unexpected(controller_error_of(reply));
}

DispatcherError san_teardown_error(std::string_view caller, std::string_view step, const DispatcherError& failure) {
  // Without a reply it stays unknown whether the controller carried out the command, so this case
  // is kept apart from a failed exchange. The unmap caller's second step gives "vdc-volume-unmap:
  // remove-target-lun".
  if (failure.kind() == DispatcherError::Kind::WaitTimeout || failure.kind() == DispatcherError::Kind::WaitClosed)
    return error::TargetError::TeardownTimeout(fmt::format("{}: {}", caller, step));
  return error::TargetError::TeardownFailed(fmt::format("{}: {}: {}", caller, step, failure.to_string()));
}

}  // namespace ndd::domain::unified_storage
