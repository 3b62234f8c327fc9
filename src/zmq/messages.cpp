/*
 * Converts between the cluster service's JSON and typed values. Requests are written out member by
 * member; a reply goes through reply_text and read_cluster_response, and its response may then go
 * to read_node_list or read_service_list. The inner readers throw ReadError at the first bad
 * value, and read_list and read_cluster_response catch it and return its text, so callers see
 * these failures as a Result.
 */
#include "zmq/messages.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/json_kind.hpp"
#include "config/parse.hpp"
#include "core/integer.hpp"
#include "core/json_bounded.hpp"

namespace ndd::zmq {

using nlohmann::json;

namespace {

// A JSON string literal; invalid UTF-8 (never produced by our own callers) is replaced.
std::string json_string(std::string_view text) {
  // The default error handler of dump would throw on invalid UTF-8.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}


std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", core::json_value_kind(v), expected);
}

// A thrown reader failure, caught at the reader's border.
struct ReadError {
  std::string text;
};

std::string read_string(const json& v) {
  if (!v.is_string()) throw ReadError{invalid_type(v, "a string")};
  return v.get<std::string>();
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) throw ReadError{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

std::int32_t read_i32(const json& v) {
  // An integer that does not fit gets its own message: 3000000000 is reported as an invalid value,
  // a value of another kind as an invalid type.
  if (auto n = core::json_integer<std::int32_t>(v)) return *n;
  if (v.is_number_integer()) throw ReadError{fmt::format("invalid value: integer `{}`, expected i32", v.dump())};
  throw ReadError{invalid_type(v, "i32")};
}

std::optional<std::string> read_optional_string(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

std::optional<std::int32_t> read_optional_i32(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_i32(v);
}

// The members of a struct read from an object (by name, first missing one named) or from an
// array of exactly `names.size()` values (in order). `optional_from` names the first member that
// may be missing from an object.
template <std::size_t N>
std::array<const json*, N> fields_of(const json& v, std::string_view type, const std::array<std::string_view, N>& names,
                                     std::size_t optional_from = N) {
  // A slot stays null only for a missing object member at or after optional_from. The pointers
  // look into v, so v must outlive them.
  std::array<const json*, N> out{};
  // Members with other names are ignored.
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) {
        out[i] = &*it;
      } else if (i < optional_from) {
        throw ReadError{fmt::format("missing field `{}`", names[i])};
      }
    }
    return out;
  }
  if (v.is_array()) {
    // The array form has no optional members: a service given this way must list all four values,
    // with null for no run node.
    if (v.size() != N) throw ReadError{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), type, N)};
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  throw ReadError{invalid_type(v, fmt::format("struct {}", type))};
}

NodeStatus read_node(const json& v) {
  static constexpr std::array<std::string_view, 4> kNames = {"id", "nodename", "enabled", "state"};
  auto f = fields_of(v, "NodeStatus", kNames);
  // Braced initializers are evaluated left to right, so of several bad fields the first in kNames
  // order is the one reported.
  return NodeStatus{read_i32(*f[0]), read_string(*f[1]), read_bool(*f[2]), read_string(*f[3])};
}

ServiceStatus read_service(const json& v) {
  static constexpr std::array<std::string_view, 4> kNames = {"name", "enabled", "state", "run_node"};
  // The 3 lets run_node alone be missing, which is why only f[3] is tested before use. Missing and
  // null both give no node.
  auto f = fields_of(v, "ServiceStatus", kNames, 3);
  return ServiceStatus{read_string(*f[0]), read_bool(*f[1]), read_string(*f[2]),
                       f[3] ? read_optional_i32(*f[3]) : std::nullopt};
}

template <class T, class ReadOne>
Result<std::vector<T>, std::string> read_list(const json& response, ReadOne read_one) {
  try {
    if (!response.is_array()) throw ReadError{invalid_type(response, "a sequence")};
    std::vector<T> out;
    out.reserve(response.size());
    // One bad element throws out of the loop and drops the whole list; an empty array gives an
    // empty vector.
    for (const auto& element : response) out.push_back(read_one(element));
    return out;
  } catch (const ReadError& e) {
    return unexpected(e.text);
  }
}

}  // namespace

std::string to_json_text(const ClusterRequest& r) {
  // Doubled braces stand for literal ones in the format string. The key is request_id here but
  // requestId in the command form below, so the two writers cannot share it.
  return fmt::format(R"({{"call":{},"cmd":{},"request_id":{}}})", json_string(r.call), json_string(r.cmd), json_string(r.request_id));
}

std::string to_json_text(const ClusterCommandRequest& r) {
  std::string out = fmt::format(R"({{"call":{},"cmd":{},"requestId":{})", json_string(r.call), json_string(r.cmd),
                                json_string(r.request_id));
  // The object is left open until the end so that the set members can be appended: for node 3 this
  // adds ,"id":3 before the closing brace.
  if (r.id) fmt::format_to(std::back_inserter(out), R"(,"id":{})", *r.id);
  if (r.node_id) fmt::format_to(std::back_inserter(out), R"(,"nodeId":{})", *r.node_id);
  if (r.service_name) fmt::format_to(std::back_inserter(out), R"(,"serviceName":{})", json_string(*r.service_name));
  out += '}';
  return out;
}

Result<std::string, std::string> reply_text(const nivaro_zmq::Message& reply) {
  // An empty message fails here too, which is what makes front() valid below.
  if (reply.size() != 1) return unexpected(std::string("Message must have only 1 frame to convert to String"));
  if (!config::is_valid_utf8(reply.front())) return unexpected(std::string("Could not parse string from message"));
  return reply.front();
}

Result<ClusterResponse, std::string> read_cluster_response(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"response", "error", "errorMessage"};
  try {
    // The DOM keeps the last of repeated keys; the envelope's own fields must not repeat.
    bool root_is_object = false;
    std::set<std::string> seen;
    // Runs during parsing, because repeated keys can no longer be seen in the finished document
    // and excessive nesting should stop the parse before more is built.
    auto guard = [&](int depth, json::parse_event_t event, json& parsed) {
      // The response is copied out of the document: it nests no deeper than any outside text.
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= core::kMaxJsonDepth)
        throw ReadError{core::json_too_deep_text()};
      if (depth == 0 && event == json::parse_event_t::object_start) root_is_object = true;
      // The outermost container has depth 0 and its keys depth 1, so an error key nested inside
      // the response is not counted as a repeat.
      if (root_is_object && depth == 1 && event == json::parse_event_t::key) {
        const auto& key = parsed.get_ref<const std::string&>();
        // The second insert of a name reports false, so {"error":null,"error":"x"} is refused
        // instead of being read by its last value. Keys outside kNames may repeat.
        if (std::ranges::find(kNames, key) != kNames.end() && !seen.insert(key).second)
          throw ReadError{fmt::format("duplicate field `{}`", key)};
      }
      return true;
    };
    const json v = json::parse(text, guard);
    // With optional_from 0 any member may be missing, so {} reads as an envelope with nothing set.
    // An array still needs exactly three values.
    auto f = fields_of(v, "ClusterResponse", kNames, 0);
    ClusterResponse out;
    // A null response is left unset, so callers treat null and absent alike.
    if (f[0] && !f[0]->is_null()) out.response = *f[0];
    if (f[1]) out.error = read_optional_string(*f[1]);
    if (f[2]) out.error_message = read_optional_string(*f[2]);
    return out;
  } catch (const ReadError& e) {
    return unexpected(e.text);
  } catch (const json::exception& e) {
    // Malformed JSON text arrives here, as the parser's own exception rather than a ReadError.
    return unexpected(std::string(e.what()));
  }
}

Result<std::vector<NodeStatus>, std::string> read_node_list(const json& response) {
  return read_list<NodeStatus>(response, read_node);
}

Result<std::vector<ServiceStatus>, std::string> read_service_list(const json& response) {
  return read_list<ServiceStatus>(response, read_service);
}

// The state is compared exactly, case included, and a disabled node is not usable even when it is
// ONLINE.
bool is_usable(const NodeStatus& node) noexcept { return node.enabled && node.state == "ONLINE"; }

}  // namespace ndd::zmq
