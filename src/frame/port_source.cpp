/*
 * Turns a null request store pointer into an InternalError that a port can pass on.
 */
#include "frame/port_source.hpp"

namespace ndd::frame {

Result<const stores::RequestStores*, error::DispatcherError> PortSource::request_stores() const {
  if (stores_ == nullptr) return unexpected(error::DispatcherError::InternalError("request stores not initialized"));
  return stores_;
}

}  // namespace ndd::frame
