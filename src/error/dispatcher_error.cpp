/*
 * Renders a DispatcherError for people, for logs and for the JSON-RPC reply. The three renderers
 * test the held alternative in the same order: area error, access denied, relayed controller
 * error. What remains is a plain text, whose prefix and code come from text_rule.
 */
#include "error/dispatcher_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_text.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::error {
namespace {

// Display prefix and client code of a text kind, from the kind list.
struct TextRule {
  // Put directly before the text by to_string, so any separator must be part of it.
  std::string_view prefix;
  std::int32_t code;
};

// The cases are generated from the kind list. Kinds without a text entry fall to the default: no
// prefix and -32603, JSON-RPC's internal error.
constexpr TextRule text_rule(ErrorKind kind) {
  switch (kind) {
#define NDD_KIND_TEXT(name, prefix, code) \
  case ErrorKind::name: return {prefix, code};
#include "error/kinds.def"
    default: return {"", -32603};
  }
}

}  // namespace

// Two factories per relayed kind. The second marks data as present even for a JSON null, a
// difference that debug_string shows.
#define NDD_KIND_CONTROLLER(name)                                                                      \
  DispatcherError DispatcherError::name(std::int32_t code, std::string message) {                     \
    return {Kind::name, Controller{code, std::move(message), std::nullopt}};                          \
  }                                                                                                    \
  DispatcherError DispatcherError::name(std::int32_t code, std::string message, nlohmann::json data) { \
    return {Kind::name, Controller{code, std::move(message), JsonHolder(std::move(data))}};           \
  }
#include "error/kinds.def"

const AreaError* DispatcherError::area() const noexcept { return std::get_if<AreaError>(&value_); }

std::string DispatcherError::to_string() const {
  if (const auto* e = area()) return e->message();
  if (std::holds_alternative<AccessDenied>(value_)) return AccessDenied::message();
  if (const auto* c = controller()) return c->message;
  // text() cannot be null here: the three checks above have ruled out the other alternatives of
  // the variant.
  return fmt::format("{}{}", text_rule(kind_).prefix, *text());
}

std::string DispatcherError::debug_string() const {
  if (const auto* e = area()) return fmt::format("{}({})", kind_name(), e->debug_string());
  if (std::holds_alternative<AccessDenied>(value_)) return fmt::format("{}({})", kind_name(), AccessDenied::name());
  if (const auto* c = controller()) {
    // An absent data member reads "none"; a present JSON null reads "null".
    const std::string data = c->data ? c->data->get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                     : std::string("none");
    return fmt::format("{} {{code: {}, message: {}, data: {}}}", kind_name(), c->code, core::debug_quote(c->message),
                       data);
  }
  return fmt::format("{}({})", kind_name(), core::debug_quote(*text()));
}

// Area and relayed errors bring their own code; text kinds take theirs from text_rule. Access
// denied leaves the data unset.
jsonrpc::JsonRpcError DispatcherError::to_jsonrpc_response(const std::optional<core::Uuid>& id) const {
  jsonrpc::JsonRpcError out;
  out.id = id;
  if (const auto* e = area()) {
    out.code = e->code();
    out.message = e->message();
    out.data = e->data();
    return out;
  }
  if (std::holds_alternative<AccessDenied>(value_)) {
    out.code = AccessDenied::code();
    out.message = AccessDenied::message();
    return out;
  }
  if (const auto* c = controller()) {
    out.code = c->code;
    out.message = c->message;
    // The holder is shared and immutable, so the reply gets its own copy of the JSON.
    if (c->data) out.data = c->data->get();
    return out;
  }
  out.code = text_rule(kind_).code;
  // The code set above still goes out, but the text is replaced by a fixed one. Returning here
  // matters, as the lines below would send the original.
  if (kind_ == Kind::DatabaseError) {
    // Driver texts name tables and constraints; they stay in our log.
    NLOG_WITH(nivaro_observability::Level::Error, kLogTarget, ({{"db_error", *text()}}),
              "database error masked before client reply");
    out.message = "Internal database error";
    return out;
  }
  // Without the prefix that to_string adds; the client gets the bare text.
  out.message = *text();
  return out;
}

}  // namespace ndd::error
