// The name this dispatcher goes by among the instances that share one database and broker.
#pragma once

#include <string>

namespace ndd::config {
struct Config;
}

namespace ndd::road {

// DISPATCHER_INSTANCE, or the host name when it is empty ("localhost" when even that is unknown).
std::string instance_name(const config::Config& config);

}  // namespace ndd::road
