/*
 * Builds JSON-RPC requests and replies and turns them into text. The envelope is concatenated by
 * hand so that its members keep a fixed order, while strings, params, results and error objects go
 * through one dump helper that settles escaping and bad UTF-8. Replies start in the error or
 * success factory, and write_json then emits whichever members are set. A body that failed to
 * decode takes the same road through decode_error_response.
 */
#include "jsonrpc/jsonrpc.hpp"

#include "core/debug_text.hpp"

#include <fmt/format.h>

namespace ndd::jsonrpc {
namespace {

// Writing must not fail: invalid UTF-8 in a carried text is replaced, not thrown.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  // Going through a JSON value adds the quotes and escapes: a"b is appended as "a\"b".
  out += dump(nlohmann::json(std::string(text)));
}

void append_uuid(std::string& out, const core::Uuid& id) {
  out.push_back('"');
  out += id.to_string();
  out.push_back('"');
}

}  // namespace

JsonRpcRequest JsonRpcRequest::create(std::string method, std::optional<nlohmann::json> params) {
  // The writers test only whether params is present, so a JSON null kept here would go out as
  // "params":null.
  if (params && params->is_null()) params.reset();
  return JsonRpcRequest{std::string(kVersion), core::Uuid::random_v4(), std::move(method), std::move(params), {}};
}

std::string JsonRpcRequest::to_json_text() const {
  std::string out;
  out.reserve(64 + method.size());
  out += "{\"jsonrpc\":";
  append_string(out, jsonrpc);
  out += ",\"id\":";
  append_uuid(out, id);
  out += ",\"method\":";
  append_string(out, method);
  if (params) {
    out += ",\"params\":";
    out += dump(*params);
  }
  out.push_back('}');
  return out;
}

nlohmann::json JsonRpcRequest::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["jsonrpc"] = jsonrpc;
  out["id"] = id.to_string();
  out["method"] = method;
  if (params) out["params"] = *params;
  return out;
}

std::string JsonRpcError::to_string() const {
  std::string out = "JsonRpcError {\n";
  out += fmt::format("    code: {},\n", code);
  // An absent field takes one line and a present one three: message and id without data, as
  // validate_jsonrpc_version fills them, give 1+1+3+3+1+1 = 10 lines.
  if (message)
    out += fmt::format("    message: Some(\n        \"{}\",\n    ),\n", core::escape_debug(*message));
  else
    out += "    message: None,\n";
  if (id)
    out += fmt::format("    id: Some(\n        {},\n    ),\n", id->to_string());
  else
    out += "    id: None,\n";
  if (data)
    out += fmt::format("    data: Some(\n        {},\n    ),\n", dump(*data));
  else
    out += "    data: None,\n";
  out += "}";
  return out;
}

JsonRpcResponse JsonRpcResponse::error(JsonRpcError err) {
  nlohmann::json obj = nlohmann::json::object();
  obj["code"] = err.code;
  if (err.message) obj["message"] = std::move(*err.message);
  if (err.data) obj["data"] = std::move(*err.data);  // a JSON null stays a present member
  JsonRpcResponse response;
  response.id = err.id;
  response.error_object = std::move(obj);
  return response;
}

JsonRpcResponse JsonRpcResponse::success(core::Uuid id, nlohmann::json result) {
  JsonRpcResponse response;
  response.id = id;
  response.result = std::move(result);
  return response;
}

// Appends to out without clearing it. Nothing here stops result and error from both being written;
// the factories set just one of them.
void JsonRpcResponse::write_json(std::string& out) const {
  out += "{\"jsonrpc\":";
  append_string(out, jsonrpc);
  if (id) {
    out += ",\"id\":";
    append_uuid(out, *id);
  } else if (null_id) {
    out += ",\"id\":null";
  }
  if (result) {
    out += ",\"result\":";
    out += dump(*result);
  }
  if (error_object) {
    out += ",\"error\":";
    out += dump(*error_object);
  }
  out.push_back('}');
}

std::string JsonRpcResponse::to_json_text() const {
  std::string out;
  out.reserve(128);
  write_json(out);
  return out;
}

Result<void, JsonRpcError> validate_jsonrpc_version(const JsonRpcRequest& request) {
  if (request.jsonrpc == kVersion) return {};
  return unexpected(JsonRpcError{-32600, "Invalid 'jsonrpc' version", request.id, std::nullopt});
}

JsonRpcResponse decode_error_response(const DecodeError& error) {
  JsonRpcError err;
  if (error.kind == DecodeError::Kind::Parse) {
    // The parser's text may quote the body; it stays in our log.
    err.code = kParseErrorCode;
    err.message = "Parse error";
  } else {
    err.code = kInvalidRequestCode;
    err.message = "Invalid Request";
    // A body without an id, for example, is answered with data "missing field `id`".
    err.data = error.text;
  }
  JsonRpcResponse response = JsonRpcResponse::error(std::move(err));
  // err.id was never set, so without this flag write_json would leave the id member out
  // altogether.
  response.null_id = true;
  return response;
}

nlohmann::json json_rpc_error_value(std::string_view id, std::int32_t code, std::string_view message) {
  // Nested lists of pairs that start with a string become objects, not arrays. The id is written
  // as a string, even when empty.
  return {{"jsonrpc", kVersion}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace ndd::jsonrpc
