/*
 * Picks the name by fallback, so the result is never empty.
 */
#include "road/instance.hpp"

#include <unistd.h>

#include <array>

#include "config/config.hpp"

namespace ndd::road {

std::string instance_name(const config::Config& config) {
  if (!config.dispatcher_instance.empty()) return config.dispatcher_instance;
  // The last byte stays zero, so even a cut-off host name ends inside the buffer.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') return std::string(host.data());
  return "localhost";
}

}  // namespace ndd::road
