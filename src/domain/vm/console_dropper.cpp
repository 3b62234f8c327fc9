/*
 * Wraps the services' connection dropper in a ConsoleDropper, without checking that one is there.
 */
#include "domain/vm/console_dropper.hpp"

#include "frame/port_source.hpp"
#include "services/services.hpp"

namespace ndd::domain::vm {

ConsoleDropper ConsoleDropper::from(const frame::PortSource& source) { return {source.services().connection_dropper}; }

}  // namespace ndd::domain::vm
