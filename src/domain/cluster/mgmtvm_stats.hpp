// The management VM's statistics as a port of the cluster methods: what get-statusmap shows of
// the VM it runs on (none when the service was started without them).
#pragma once

#include <memory>

namespace ndd::services {
class MgmtvmStatistics;
}
namespace ndd::frame {
class PortSource;
}

namespace ndd::domain::cluster {

struct MgmtvmStatsPort {
  std::shared_ptr<const services::MgmtvmStatistics> stats;
  static MgmtvmStatsPort from(const frame::PortSource& source);
};

}  // namespace ndd::domain::cluster
