// What drops this host's TCP connections to a VM's console, as a port of the VM methods: vm-console
// cuts off whoever is still on a console before it hands out a new token (none when the service
// was started without one).
#pragma once

#include <memory>

namespace ndd::platform {
class ConnectionDropper;
}
namespace ndd::frame {
class PortSource;
}

namespace ndd::domain::vm {

struct ConsoleDropper {
  std::shared_ptr<platform::ConnectionDropper> dropper;
  static ConsoleDropper from(const frame::PortSource& source);
};

}  // namespace ndd::domain::vm
