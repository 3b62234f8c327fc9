// The JSON-RPC 2.0 envelope of client requests and replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

// The records hold generic JSON values (params, result, error data) by value.
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"

namespace ndd::jsonrpc {

inline constexpr std::string_view kVersion = "2.0";

struct JsonRpcRequest {
  std::string jsonrpc;
  core::Uuid id;
  std::string method;
  std::optional<nlohmann::json> params;  // absent and JSON null both mean "no params"

  // A key the body named twice in one object of its params (`params` keeps the last value): the
  // object as a JSON pointer into params ("" for params itself, "/filters", "/1") and the key.
  // Filled by decode_request, for the methods that refuse such params.
  struct RepeatedKey {
    std::string object;
    std::string key;
  };
  std::vector<RepeatedKey> repeated_keys;

  // A request of our own: version "2.0" and a fresh random id.
  static JsonRpcRequest create(std::string method, std::optional<nlohmann::json> params = std::nullopt);

  // Members jsonrpc, id, method, params (params left out when there are none).
  std::string to_json_text() const;
  // Generic value: its members come out in ascending key order when written.
  nlohmann::json to_json() const;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::optional<std::string> message;
  std::optional<core::Uuid> id;  // the request it answers
  std::optional<nlohmann::json> data;

  // The ten-line record rendering used inside "Invalid JSON-RPC version: {}".
  std::string to_string() const;
};

struct JsonRpcResponse {
  std::string jsonrpc{kVersion};
  std::optional<core::Uuid> id;
  // Only for replies to bodies that could not be decoded: write "id": null when `id` is absent.
  bool null_id = false;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error_object;  // the wire member "error"

  // Error reply: error object {code, data?, message?}, the reply's id taken from the error.
  static JsonRpcResponse error(JsonRpcError err);
  static JsonRpcResponse success(core::Uuid id, nlohmann::json result);

  // Members in the order jsonrpc, id, result, error; each of the last three only when present.
  void write_json(std::string& out) const;
  std::string to_json_text() const;
};

// An error reply as a generic value: {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
// (written in ascending key order, as every generic value is).
nlohmann::json json_rpc_error_value(std::string_view id, std::int32_t code, std::string_view message);

// Succeeds only for exactly "2.0"; otherwise -32600 "Invalid 'jsonrpc' version" with the request's id.
Result<void, JsonRpcError> validate_jsonrpc_version(const JsonRpcRequest& request);

struct DecodeError {
  enum class Kind : std::uint8_t {
    Parse,           // the body is not one well-formed JSON value
    InvalidRequest,  // well-formed JSON, but not a usable request
  };
  Kind kind = Kind::Parse;
  std::string text;  // for the log; bounded in length, never the client's values
};

// Exactly one JSON value (object or 4-element array) with only blanks around it; see decode.cpp.
Result<JsonRpcRequest, DecodeError> decode_request(std::string_view body);

inline constexpr std::int32_t kParseErrorCode = -32700;
inline constexpr std::int32_t kInvalidRequestCode = -32600;

// The reply to a body that did not decode: -32700 "Parse error" or -32600 "Invalid Request",
// "id": null. An invalid request carries the decoder's text as data.
JsonRpcResponse decode_error_response(const DecodeError& error);

}  // namespace ndd::jsonrpc
