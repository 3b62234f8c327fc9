// The `remote` header of a delivery: the client address the endpoint check reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "request/helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ndd::request;
  const std::string_view remote(reinterpret_cast<const char*>(data), size);
  (void)extract_client_ip(remote);
  (void)extract_client_ipv4(remote);
  // The same bytes as stored params: the VM id readers.
  auto params = nlohmann::json::parse(remote, nullptr, /*allow_exceptions=*/false);
  if (!params.is_discarded()) {
    (void)json_get_id_or_vm_id(&params);
    (void)json_vm_id(&params);
  }
  return 0;
}
