/*
 * Builds the port from the services' package query; a null one stays null.
 */
#include "domain/node/package_query.hpp"

#include "frame/port_source.hpp"
#include "services/services.hpp"

namespace ndd::domain::node {

PackageQueryPort PackageQueryPort::from(const frame::PortSource& source) { return {source.services().package_query}; }

}  // namespace ndd::domain::node
