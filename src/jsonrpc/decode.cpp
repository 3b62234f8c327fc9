// Decoding of client request bodies. Strict where the generic reader is lenient: a member given
// twice, nesting beyond kMaxDepth, a byte-order mark and a NUL byte are refused. A key repeated
// inside the params keeps its last value and is noted in the request, for the methods that refuse
// it.
#include <array>
#include <vector>

#include "core/utf8.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::jsonrpc {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxErrorText = 256;
constexpr std::array<std::string_view, 4> kMembers = {"jsonrpc", "id", "method", "params"};

DecodeError invalid(std::string text) { return {DecodeError::Kind::InvalidRequest, std::move(text)}; }

// Keeps log lines short whatever the parser quoted; cut on a UTF-8 boundary.
std::string bounded(std::string text) {
  if (text.size() <= kMaxErrorText) return text;
  std::size_t cut = kMaxErrorText;
  while (cut > 0 && core::utf8::is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

// A JSON pointer token: "~" and "/" escaped.
void append_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (const char c : token) {
    if (c == '~') pointer += "~0";
    else if (c == '/') pointer += "~1";
    else pointer += c;
  }
}

// Builds the document like the library's own DOM parser, adding the depth limit, the
// duplicate-member check on the request object and the note of keys repeated below it.
class RequestSax {
 public:
  json root;
  std::optional<DecodeError> error;
  // Below the request object: the object (a JSON pointer from the root) and the repeated key.
  std::vector<JsonRpcRequest::RepeatedKey> repeated;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (stack_.size() == 1) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (name != kMembers[i]) continue;
        if (seen_[i]) {
          error = invalid(fmt::format("duplicate field `{}`", kMembers[i]));
          return false;
        }
        seen_[i] = true;
      }
    }
    json& object = *stack_.back();
    if (stack_.size() > 1 && object.contains(name)) repeated.push_back({pointer(), name});
    last_key_ = name;
    pending_ = &object[name];  // a repeated unknown or nested key keeps the last value
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = DecodeError{DecodeError::Kind::Parse, bounded(ex.what())};
    return false;
  }

 private:
  std::vector<json*> stack_;
  // The key or index under which each container of stack_ sits in its parent (none for the root).
  std::vector<std::string> steps_;
  std::string last_key_;
  json* pending_ = nullptr;
  std::array<bool, kMembers.size()> seen_{};

  // The pointer of the innermost open container.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 1; i < steps_.size(); ++i) append_token(out, steps_[i]);
    return out;
  }

  json* place(json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (stack_.size() >= kMaxDepth) {
      error = invalid(fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxDepth));
      return false;
    }
    std::string step;
    if (!stack_.empty()) step = stack_.back()->is_array() ? std::to_string(stack_.back()->size()) : last_key_;
    stack_.push_back(place(std::move(container)));
    steps_.push_back(std::move(step));
    return true;
  }
  bool close() {
    stack_.pop_back();
    steps_.pop_back();
    return true;
  }
};

Result<std::string, DecodeError> take_string(const json& v, std::string_view member) {
  if (!v.is_string())
    return unexpected(invalid(fmt::format("invalid type for `{}`: {}, expected a string", member, v.type_name())));
  return v.get<std::string>();
}

Result<core::Uuid, DecodeError> take_id(const json& v) {
  if (!v.is_string())
    return unexpected(invalid(fmt::format("invalid type for `id`: {}, expected a UUID string", v.type_name())));
  auto id = core::Uuid::parse(v.get_ref<const std::string&>());
  if (!id) return unexpected(invalid("invalid value for `id`: expected a UUID"));
  return *id;
}

Result<JsonRpcRequest, DecodeError> assemble(const json* jsonrpc, const json* id, const json* method,
                                             const json* params) {
  if (!jsonrpc) return unexpected(invalid("missing field `jsonrpc`"));
  if (!id) return unexpected(invalid("missing field `id`"));
  if (!method) return unexpected(invalid("missing field `method`"));
  JsonRpcRequest request;
  auto version = take_string(*jsonrpc, "jsonrpc");
  if (!version) return unexpected(version.error());
  auto uuid = take_id(*id);
  if (!uuid) return unexpected(uuid.error());
  auto name = take_string(*method, "method");
  if (!name) return unexpected(name.error());
  request.jsonrpc = std::move(*version);
  request.id = *uuid;
  request.method = std::move(*name);
  if (params && !params->is_null()) request.params = *params;
  request.params_null = params && params->is_null();
  return request;
}

}  // namespace

Result<JsonRpcRequest, DecodeError> decode_request(std::string_view body) {
  // The generic reader skips a byte-order mark; on the wire only blanks may surround the value.
  if (body.starts_with("\xEF\xBB\xBF"))
    return unexpected(DecodeError{DecodeError::Kind::Parse, "expected value at line 1 column 1"});
  // The generic reader takes a NUL byte for the end of its input and would ignore what follows;
  // JSON has no place for one, inside a string or out.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos)
    return unexpected(DecodeError{DecodeError::Kind::Parse, fmt::format("NUL byte at offset {}", nul)});

  RequestSax sax;
  const bool ok = json::sax_parse(body.begin(), body.end(), &sax);
  if (!ok || sax.error) {
    if (sax.error) return unexpected(std::move(*sax.error));
    return unexpected(DecodeError{DecodeError::Kind::Parse, "malformed JSON"});
  }

  const json& root = sax.root;
  // The repeats inside params, their objects as pointers into params.
  const auto with_repeats = [&](Result<JsonRpcRequest, DecodeError> request, std::string_view params_pointer) {
    if (!request || !request->params) return request;
    for (auto& r : sax.repeated) {
      if (!r.object.starts_with(params_pointer)) continue;
      const std::string_view rest = std::string_view(r.object).substr(params_pointer.size());
      if (!rest.empty() && rest.front() != '/') continue;
      request->repeated_keys.push_back({std::string(rest), std::move(r.key)});
    }
    return request;
  };
  if (root.is_object()) {
    auto member = [&](std::string_view name) -> const json* {
      auto it = root.find(name);
      return it == root.end() ? nullptr : &*it;
    };
    return with_repeats(assemble(member("jsonrpc"), member("id"), member("method"), member("params")), "/params");
  }
  if (root.is_array()) {
    if (root.size() != kMembers.size())
      return unexpected(invalid(fmt::format("invalid length {}, expected struct JsonRpcRequest with 4 elements",
                                            root.size())));
    return with_repeats(assemble(&root[0], &root[1], &root[2], &root[3]), "/3");
  }
  return unexpected(invalid(fmt::format("invalid type: {}, expected struct JsonRpcRequest", root.type_name())));
}

}  // namespace ndd::jsonrpc
