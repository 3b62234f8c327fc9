/*
 * Returns one journalled request and its stored outcome to a caller entitled to see it. Parsing
 * brings the id into one canonical UUID form; the method then checks the privileges, reads the
 * row, compares its owner with the caller and builds the reply. The request and the response are
 * both masked on the way out, after the read, so the stored row itself is not changed.
 */
#include "methods/misc/task.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/api_request/journal.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "road/journal_claim.hpp"
#include "error/task.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::misc {

using error::DispatcherError;
using error::TaskError;
using nlohmann::json;
namespace journal = db::entities::api_request;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::misc::task";

std::int64_t epoch_seconds(const db::entities::Timestamp& ts) {
  // Rounds down to whole seconds, also before 1970: 1.9 s gives 1, and -0.5 s gives -1 where a
  // plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(ts).time_since_epoch().count();
}

// The journal keeps the whole request ({jsonrpc, id, method, params}); its params are masked as
// the journal masks them when written, so that a row from before that masking shows no secret.
json masked_request(std::optional<json> stored, const std::string& method) {
  if (!stored) return nullptr;
  json out = std::move(*stored);
  // With both members present this is the whole request and only its params are masked by the
  // method's rules; anything else is taken as bare params and masked as a whole.
  if (out.is_object() && out.contains("jsonrpc") && out.contains("params"))
    road::mask_journalled_params(method, out["params"]);
  else
    road::mask_journalled_params(method, out);
  road::mask_url_credentials(out);
  return out;
}

}  // namespace

params::Decoded<std::string> TaskParams::read_id(const json& v) {
  if (!v.is_string()) return unexpected(params::invalid_type(v, "a formatted UUID string"));
  const auto& text = v.get_ref<const std::string&>();
  // Returns the parsed value's own text rather than the client's, so later code sees one spelling
  // of each id.
  if (auto id = core::Uuid::parse(text)) return id->to_string();
  return unexpected("UUID parsing failed: " + journal::uuid_parse_message(text));
}

Result<TaskParams, DispatcherError> TaskParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // Handled ahead of the general decoder so that absent and null params give the task's own error.
  if (!request.params || request.params->is_null()) return unexpected(TaskError::NoParams());
  return params::parse_params<TaskParams>(request);
}

boost::asio::awaitable<frame::MethodResult> task(frame::RouteContext& ctx, TaskParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "task: uid={}, request_id={}", uid, params.id);
  // read_id has already accepted this text, so this fails only for params that did not come
  // through parsing.
  const auto id = core::Uuid::parse(params.id);
  if (!id) co_return unexpected(DispatcherError::JsonRpcValidationError(journal::uuid_parse_message(params.id)));
  const bool any = ctx.grants.has_privilege(kTaskAnyPrivilege);
  if (!any && !ctx.grants.has_privilege(kTaskOwnPrivilege))
    co_return unexpected(DispatcherError(error::AccessDenied{}));

  auto row = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "task: DB error: {}", e.text());
        return TaskError::DbError(e.text());
      },
      [&](db::Tx& tx) { return journal::find_api_request_by_id(tx, *id); }, frame::TxMode::Connection);
  if (!row) co_return unexpected(std::move(row.error()));
  // With 8000 alone another user's request is as unknown as one never made.
  if (!*row || (!any && (*row)->an_user != uid)) co_return unexpected(TaskError::TaskNotFound());
  auto& r = **row;

  json response = nullptr;
  // The response stays null unless the row is marked replied and also holds one. It is moved out
  // of the row, so r.response must not be read after this.
  if (r.replied && r.response) {
    response = std::move(*r.response);
    road::mask_secret_members(response);
    road::mask_url_credentials(response);
  }
  // The two flags go out as the numbers 1 and 0, not as booleans, and a request without an answer
  // has a null reply_time.
  co_return json{{"sync_req", r.sync_req ? 1 : 0},
                 {"ts", epoch_seconds(r.ts)},
                 {"method", r.method},
                 {"replied", r.replied ? 1 : 0},
                 {"reply_time", r.reply_time ? json(epoch_seconds(*r.reply_time)) : json(nullptr)},
                 {"request", masked_request(std::move(r.params), r.method)},
                 {"response", std::move(response)}};
}

const frame::RouteRow kTaskRoute = frame::route<&task>("task", kLogTarget);

}  // namespace ndd::methods::misc
