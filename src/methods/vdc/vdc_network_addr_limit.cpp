/*
 * Writes the address limit of one network assigned to a tenant. Parsing tests the raw JSON before
 * decoding it, which gives the common mistakes their own errors, and range checks follow on the
 * decoded values. The handler then checks the grants, touches the tenant and updates the
 * assignment, in that order, stopping at the first failure. Success is an empty object.
 */
#include "methods/vdc/vdc_network_addr_limit.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/vdc/networks.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc_assignment.hpp"
#include "frame/route_row.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_network_addr_limit";
using error::VdcAssignmentError;

// The empty string counts as blank too, since find_first_not_of finds nothing in it; " 5" does
// not.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }
}  // namespace

Result<VdcNetworkAddrLimitParams, error::DispatcherError> VdcNetworkAddrLimitParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  if (!request.params) return unexpected(VdcAssignmentError::LimitNoParams());
  const nlohmann::json& p = *request.params;
  if (!p.is_object()) return unexpected(VdcAssignmentError::LimitEmptyParams());
  const auto limit = p.find("addr_limit");
  // Presence has to be tested on the raw object: the decoded field is an optional, which cannot
  // tell a missing key from an empty value.
  if (limit == p.end()) return unexpected(VdcAssignmentError::LimitNoAddrLimit());
  // The type test must come first, as get_ref throws on a value that is not a string. Strings with
  // other content are left to the decoder.
  if (limit->is_string() && blank(limit->get_ref<const std::string&>()))
    return unexpected(VdcAssignmentError::LimitBadAddrLimit());
  auto decoded = params::decode_record<VdcNetworkAddrLimitParams>(&p, kFields);
  if (!decoded) return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  // Zero passes all three checks, and the first failure wins: with vdc_id -1 and network_id -1
  // only the vdc_id error is returned.
  if (decoded->vdc_id < 0) return unexpected(VdcAssignmentError::LimitBadVdcId());
  if (decoded->network_id < 0) return unexpected(VdcAssignmentError::LimitBadNetworkId());
  if (decoded->addr_limit && *decoded->addr_limit < 0) return unexpected(VdcAssignmentError::LimitBadAddrLimit());
  return std::move(*decoded);
}

boost::asio::awaitable<frame::MethodResult> vdc_network_addr_limit(frame::RouteContext& ctx,
                                                                        VdcNetworkAddrLimitParams params) {
  NLOG_DEBUG(kLogTarget, "VDC network addr limit REQ: UID == {}", ctx.caller.uid);
  // Must stay ahead of both updates, so that a caller without a grant for this tenant changes
  // nothing.
  if (!auth::grants_cover_vdc(ctx.grants, params.vdc_id)) co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  const auto now = db::entities::utc_now();
  // If touching the tenant fails, the request ends before the limit is written.
  auto touched = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-network-addr-limit: DB error: {}", e.text());
        return VdcAssignmentError::LimitDbError(e.text());
      },
      [&](db::Tx& tx) { return db::entities::vdc::touch_vdc(tx, params.vdc_id, now); }, frame::TxMode::Connection);
  if (!touched) co_return unexpected(std::move(touched.error()));
  auto changed = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-network-addr-limit: DB error: {}", e.text());
        return VdcAssignmentError::LimitDbError(e.text());
      },
      [&](db::Tx& tx) {
        return db::entities::vdc::set_vdc_assignment_addr_limit(tx, params.vdc_id, params.network_id,
                                                                params.addr_limit);
      },
      frame::TxMode::Connection);
  if (!changed) co_return unexpected(std::move(changed.error()));
  // The update itself does not fail when no assignment matches the tenant and network; a count of
  // 0 is the only sign, and it is turned into an error here.
  if (*changed == 0) co_return unexpected(VdcAssignmentError::LimitNotAssigned(params.network_id, params.vdc_id));
  co_return nlohmann::json::object();
}

const frame::RouteRow kVdcNetworkAddrLimitRoute = frame::route<&vdc_network_addr_limit>("vdc-network-addr-limit", kLogTarget);

}  // namespace ndd::methods::vdc
