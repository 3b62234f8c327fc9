// This host's package database as a port of the node methods: what node-software asks for the
// versions of the management packages (none when the service was started without one).
#pragma once

#include <memory>

namespace ndd::platform {
class PackageQuery;
}
namespace ndd::frame {
class PortSource;
}

namespace ndd::domain::node {

struct PackageQueryPort {
  std::shared_ptr<platform::PackageQuery> query;
  static PackageQueryPort from(const frame::PortSource& source);
};

}  // namespace ndd::domain::node
