// What the vDC methods share: the checks of a caller's grants against one vDC and one network's
// creator, character counts of client texts, and the parse of the two network assignment records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/grants.hpp"
#include "core/result.hpp"
#include "core/types/text.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"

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

}  // namespace ndd::methods::vdc
