/*
 * Builds the port from the statistics pointer held by the source's services; a null one stays
 * null.
 */
#include "domain/cluster/mgmtvm_stats.hpp"

#include "frame/port_source.hpp"
#include "services/services.hpp"

namespace ndd::domain::cluster {

MgmtvmStatsPort MgmtvmStatsPort::from(const frame::PortSource& source) { return {source.services().mgmtvm}; }

}  // namespace ndd::domain::cluster
