// task: one earlier request as the journal keeps it: its method and parameters, when it came,
// whether and when it was answered, and the stored outcome. Privilege 8002 reads any request,
// 8000 only the caller's own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::jsonrpc {
struct JsonRpcRequest;
}

namespace ndd::methods::misc {

inline constexpr std::int32_t kTaskAnyPrivilege = 8002;
inline constexpr std::int32_t kTaskOwnPrivilege = 8000;

struct TaskParams {
  std::string id;  // a UUID, in its hyphenated lower-case form once read

  static params::Decoded<std::string> read_id(const nlohmann::json& v);
  static constexpr auto kFields =
      params::record<TaskParams>("Params", params::field("id", &TaskParams::id, &TaskParams::read_id))
          .positional_in_full();
  // Absent or null params: TaskError NoParams (-9701); otherwise the record's decoding.
  static Result<TaskParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {method, replied, reply_time, request, response, sync_req, ts}, the request's secrets masked.
// Neither privilege: Authz. No row (or, with 8000 alone, another user's): TaskNotFound (-9704).
// A failed read: TaskError DbError (-9705) with its text.
boost::asio::awaitable<frame::MethodResult> task(frame::RouteContext& ctx, TaskParams params);
// Its route row, "task".
extern const frame::RouteRow kTaskRoute;

}  // namespace ndd::methods::misc
