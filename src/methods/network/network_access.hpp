// What the network methods share: the network id as they read it and who may act on a network.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "frame/route_context.hpp"

namespace ndd::db::entities::network {
struct IppoolUsageScope;
}

namespace ndd::methods::network {

// A JSON integer in the signed 32-bit range, or a non-empty string of ASCII digits that fits.
std::optional<std::int32_t> usable_network_id(const nlohmann::json& v);

// The validator's text for a negative network_id.
std::string negative_network_id(std::int32_t network_id);

// NetworkError::DbError with the database's text.
error::DispatcherError network_db_error(const db::DbError& e);

// The creator a restricted caller's scope names: its first entry of the creator attribute.
std::optional<std::int32_t> scoped_creator(const ::ndd::auth::CallerGrants& grants);

// What the address pool reports show a caller: everything when unrestricted, else the networks of
// its vDCs and those its scope's creator made.
db::entities::network::IppoolUsageScope ippool_scope(const ::ndd::auth::CallerGrants& grants);

// A restricted caller must reach the network through one of its vDCs or as the creator its scope
// names (the first creator entry); otherwise "Access denied", before any read of the network.
boost::asio::awaitable<Result<void, error::DispatcherError>> check_network_access(frame::RouteContext& ctx,
                                                                                 std::int32_t network_id);

}  // namespace ndd::methods::network
