// The `remote` header of a delivery: the client address the endpoint check reads, and the
// network text it is compared with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/network.hpp"
#include "auth/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view remote(reinterpret_cast<const char*>(data), size);
  if (const auto address = ndd::auth::extract_remote_address(remote)) {
    if (const auto host = ndd::auth::ParsedNetwork::parse(*address)) (void)host->contains(*host);
  }
  // The same bytes as a user's stored allowed remote.
  (void)ndd::auth::ParsedNetwork::parse(remote);
  return 0;
}
