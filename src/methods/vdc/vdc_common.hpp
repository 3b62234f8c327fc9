// What the vDC methods share: the checks of a caller's grants against one vDC and one network's
// creator, character counts of client texts, and the parse and the opening checks of the two
// network assignment records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/grants.hpp"
#include "core/result.hpp"
#include "core/types/text.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vdc_assignment.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::frame {
class RouteContext;
}

namespace ndd::methods::vdc {

// The caller may act on a network made by `creator`: a grant without scope, or a grant of scope
// attribute 2 naming the creator (that attribute refers to the caller himself).
bool creator_in_scope(const auth::CallerGrants& grants, std::int32_t creator);

using core::types::char_count;

// The record of vdc-assign-network and vdc-deassign-network: members read in ascending name
// order from an object (the first wrong one reported), or [vdc_id, network_id] by position.
struct VdcNetworkPair {
  std::int32_t vdc_id = 0;
  std::int32_t network_id = 0;
};
// `no_params`, `bad_vdc`, `bad_network`: the method's own refusals.
Result<VdcNetworkPair, error::DispatcherError> parse_vdc_network_pair(const jsonrpc::JsonRpcRequest& request,
                                                                      error::DispatcherError no_params,
                                                                      error::DispatcherError bad_vdc,
                                                                      error::DispatcherError bad_network);

// The own refusals of one of the two assignment methods.
struct NetworkAssignmentMethod {
  error::VdcAssignmentError (*db_error)(std::string);
  error::VdcAssignmentError (*network_not_exist)(std::int32_t);
  error::VdcAssignmentError (*unknown_creator)(std::int32_t);
  error::VdcAssignmentError (*not_creator)(std::int32_t);
};
// The checks both methods open with: a caller limited to some tenants must be granted the tenant
// (Authz otherwise) and be the network's creator; the network must exist with a known creator (a
// creator 0 counts as no network). A failed read is logged "<method>: failed to fetch network: {}".
boost::asio::awaitable<Result<void, error::DispatcherError>> check_network_assignment(
    frame::RouteContext& ctx, VdcNetworkPair pair, const NetworkAssignmentMethod& method);

}  // namespace ndd::methods::vdc
