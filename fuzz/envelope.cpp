// A client's message body: the JSON-RPC envelope decode, the version check, the reply to a body
// that does not decode, and both envelopes written back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonrpc/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ndd::jsonrpc;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_request(body);
  if (!decoded) {
    auto reply = decode_error_response(decoded.error());
    (void)reply.to_json_text();
    return 0;
  }
  (void)decoded->to_json_text();
  if (auto valid = validate_jsonrpc_version(*decoded); !valid) (void)valid.error().to_string();
  return 0;
}
