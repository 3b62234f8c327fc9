// vdc-delete: removes a tenant. A tenant with storage has it torn down first, object by object on
// the SAN controller and the storage agent (vdc_delete_teardown.cpp); then its database records
// go in one transaction. The checks before the teardown run under the tenant's lock, the one VM
// creation and every method adding to the tenant take, and mark the tenant's storage there: while
// the mark stands those methods refuse, and so does a second deletion while the first's request is
// open. The final checks run under the lock again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "frame/route_context.hpp"
#include "error/vdc.hpp"
#include "params/record.hpp"

namespace ndd::db {
class Tx;
}
namespace ndd::stores {
struct CallbackOutcome;
}

namespace ndd::methods::vdc {

struct VdcDeleteParams {
  std::int32_t id = 0;  // 0 or more

  static constexpr auto kFields =
      params::record<VdcDeleteParams>("Params", params::field("id", &VdcDeleteParams::id)).positional_in_full();
  // Absent or null params: "No params at all" (-3402); then the field; then `id` of 0 or more.
  static Result<VdcDeleteParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}.
boost::asio::awaitable<frame::MethodResult> vdc_delete(frame::RouteContext& ctx, VdcDeleteParams params);
// Its route row, "vdc-delete".
extern const frame::RouteRow kVdcDeleteRoute;

// The longest the teardown waits for one object's removal.
inline constexpr std::chrono::seconds kTeardownStepWait{60};
// How many such waits a deletion is bounded for: a large tenant's target, portal groups, groups
// and dataset. One with more stops there, marked interrupted, and the next deletion goes on.
inline constexpr int kTeardownStepsBounded = 20;

// What the storage teardown is given.
struct VdcTeardownPlan {
  std::string fs_name;
  std::string pool_name;
  std::optional<std::string> target_qn;
  std::string root_dataset_guid;  // decimal text
  std::int32_t node_id = 0;
  // The portal groups to remove: those the target exports through, with those an interrupted
  // teardown left (recorded with the mark), ascending.
  std::vector<std::int32_t> portal_groups;
};

// The tenant's dependencies that refuse its deletion, checked on `tx` in this order: the vDC
// row, networks, ports, VM ports, VMs, datasets, owned OS images. A refusal or a database error
// (logged) is the VdcError the client gets.
Result<void, error::VdcError> check_vdc_deletable(db::Tx& tx, std::int32_t vdc);
// On the transaction of the final step, under the tenant's lock: the checks again (a completed
// volume or a storage reservation that appeared meanwhile refuse too), the role scopes and the
// role assignments they alone held, the pending volume reservations, the vDC row.
Result<void, error::VdcError> delete_vdc_records(db::Tx& tx, std::int32_t vdc);

// The plan of a tenant with storage, read on `tx`; none when it has no root dataset assignment.
// A pending reservation, a root dataset without name or pool, or a pool without name or node
// refuse (TargetError Db or UnknownPool), as does a failed statement (Db with its text).
Result<std::optional<VdcTeardownPlan>, error::DispatcherError> read_teardown_plan(db::Tx& tx, std::int32_t vdc);
// The teardown proper (the stages target, portal groups, initiator groups, auth groups, dataset)
// of a tenant marked in progress.
boost::asio::awaitable<Result<void, error::DispatcherError>> teardown_vdc_storage(frame::RouteContext& ctx,
                                                                                const VdcTeardownPlan& plan,
                                                                                std::int32_t vdc);

// Whether a reply says the step's object is gone: a reply without error; for "remove dataset"
// the code -52; otherwise a message holding an "already gone" marker together with one of the
// object's names as a whole word: its IQN, its group name, or its number in the form
// "<kind> <n>" or "tag <n>" ("portal group 12", "tag=12"), never the number alone.
bool teardown_step_done(const stores::CallbackOutcome& outcome, std::string_view step,
                        const std::vector<std::string>& names, std::int32_t vdc);

}  // namespace ndd::methods::vdc
