/*
 * Builds the linked pair of job records for one edge step from the request's context and the
 * command's details. Nothing is stored or sent here; the caller gets both records by value.
 */
#include "domain/edge/step_jobs.hpp"

#include "amqp/message_context.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"

namespace ndd::domain::edge {

StepJobs step_jobs(const frame::RouteContext& ctx, const std::string& relay_rpc_id, const std::string& command,
                   const std::string& edge_id, std::int32_t vm_id, bool vm_locked) {
  // The request's id as text serves twice, as the parent job's own id and as the relay's `parent`,
  // so the two must be the same string for the relay to lead back to its parent.
  const std::string rpc_id = ctx.request.id.to_string();
  // Each job requires one reply. A request without a reply queue gives the parent an empty
  // `reply_to`; the relay leaves `reply_to`, `sync` and `uid` at their defaults, as those belong
  // to the client's side.
  return StepJobs{.parent = {.rpc_id = rpc_id,
                             .method = std::string(ctx.method()),
                             .reply_to = ctx.reply_to.value_or(""),
                             .sync = ctx.message_context.sync,
                             .required = 1,
                             .service_id = kEdgeServiceId,
                             .internal = std::string(kEdgeJobContext),
                             .edge_id = edge_id,
                             .vm_id = vm_id,
                             .uid = ctx.caller.uid,
                             .vm_locked = vm_locked},
                  .relay = {.rpc_id = relay_rpc_id,
                            .method = command,
                            .required = 1,
                            .parent = rpc_id,
                            .service_id = kEdgeServiceId,
                            .internal = std::string(kEdgeJobContext),
                            .edge_id = edge_id,
                            .vm_id = vm_id,
                            .vm_locked = vm_locked}};
}

}  // namespace ndd::domain::edge
