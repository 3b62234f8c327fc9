// node-software: the kernel and package versions every node's node-side agent last reported, and
// the versions of the management packages installed on this machine, read on the spot.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

// No members: absent, null, any object and an empty array.
struct NodeSoftwareParams {
  static constexpr auto kFields = params::record<NodeSoftwareParams>("Params");
};

// The management packages whose versions "cluster" reports, in this order.
inline constexpr std::array<std::string_view, 2> kManagementPackages{"Nivaro-web", "Nivaro-control-pane"};

// Whether a version text is one the reply reports: digits, commas and full stops, at least one.
bool is_reported_version(std::string_view version) noexcept;

// The node's member of the reply's "node" object: `slot` as it is when it already holds one,
// else {"node_id": node_id} put there.
nlohmann::json& node_software_entry(nlohmann::json& slot, std::int32_t node_id);

// {"cluster": {package: {"version", "last_seen"}}, "node": {id: {"node_id", "kernvers",
// "last_seen", "pkg": {name: {"version", "last_seen"}}}}}. Unrestricted callers only (Authz,
// before anything is read); a failed read: DatabaseError. A package whose version cannot be read
// or does not look like one is left out of "cluster" with an error line; it never fails the call.
boost::asio::awaitable<frame::MethodResult> node_software(frame::RouteContext& ctx, NodeSoftwareParams params);
// Its route row, "node-software".
extern const frame::RouteRow kNodeSoftwareRoute;

}  // namespace ndd::methods::node
