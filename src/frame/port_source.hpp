// What an area's port is built from: the part of the handler's frame a port may take (the
// services context, the request stores, the request's deadline). A handler asks its frame for a
// port (`ctx.port<VmTargets>()`), whose own `static Port from(const PortSource&)` picks what it
// needs; only the ports see the source, so a handler never sees the services context itself.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
class RequestStores;
}

namespace ndd::frame {

class RouteContext;

class PortSource {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // For a reply area's own work, which serves no request: no deadline.
  PortSource(const services::Services& services, const stores::RequestStores* stores,
             std::optional<Deadline> deadline = std::nullopt)
      : services_(&services), stores_(stores), deadline_(deadline) {}

  const services::Services& services() const noexcept { return *services_; }
  // Null when the frame has no request stores.
  const stores::RequestStores* stores() const noexcept { return stores_; }
  // The same, or InternalError "request stores not initialized" when the frame has none.
  Result<const stores::RequestStores*, error::DispatcherError> request_stores() const;
  std::optional<Deadline> deadline() const noexcept { return deadline_; }

 private:
  const services::Services* services_;
  const stores::RequestStores* stores_;
  std::optional<Deadline> deadline_;
};

// A port of an area: built from what the frame holds.
template <class Port>
concept AreaPort = requires(const PortSource& source) {
  { Port::from(source) } -> std::same_as<Port>;
};

}  // namespace ndd::frame
