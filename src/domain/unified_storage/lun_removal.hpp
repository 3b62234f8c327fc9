// Taking a mapped volume's exposure away on the SAN controller: its LUN mask, then its LUN, each
// a waiting exchange of its own. A mask or LUN the controller no longer has counts as removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::frame {
class RouteContext;
}

namespace ndd::domain::unified_storage {

// `caller` ("vdc-volume-unmap", "vdc-volume-delete") names the steps in the log and the errors.
// Errors: TargetError TeardownTimeout "<caller>: <step>" (no reply in time), TeardownFailed
// "<caller>: <step>: <text>" (the exchange failed), the controller's own error (ControllerError)
// for any other refusal. A failed mask step sends no LUN command; nothing is rolled back.
boost::asio::awaitable<Result<void, error::DispatcherError>> remove_volume_lun(
    frame::RouteContext& ctx, std::chrono::milliseconds timeout, std::string pool, std::string volname,
    std::string target_iqn, std::string caller, std::int32_t vdc_id, std::int32_t ig_tag);

}  // namespace ndd::domain::unified_storage
