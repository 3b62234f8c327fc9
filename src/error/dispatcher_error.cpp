#include "error/dispatcher_error.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::error {
namespace {

constexpr std::array<std::string_view, 31> kKindNames = {
    "Auth",          "AuthSecurity",   "Network",           "User",
    "Vdc",           "VdcAssignment",  "Task",              "Vm",
    "Cluster",       "Node",           "Edge",              "Storage",
    "Target",        "OsLibrary",      "OsImage",           "Authz",
    "Security",      "SecurityLog",    "ConfigError",       "AmqpError",
    "DatabaseError", "InfluxError",    "SerializationError", "MigrationError",
    "InternalError", "JsonRpcValidationError", "RouterError", "WaitTimeout",
    "WaitClosed",    "DuplicateRequest", "ControllerError",
};

// Display prefix of each text variant; RouterError and DuplicateRequest show the text alone.
std::string_view text_prefix(DispatcherError::Kind kind) {
  using K = DispatcherError::Kind;
  switch (kind) {
    case K::ConfigError: return "Config error: ";
    case K::AmqpError: return "AMQP error: ";
    case K::DatabaseError: return "Database error: ";
    case K::InfluxError: return "InfluxDB error: ";
    case K::SerializationError: return "Serialization error: ";
    case K::MigrationError: return "Migration error: ";
    case K::InternalError: return "Internal error: ";
    case K::JsonRpcValidationError: return "JSON-RPC validation error: ";
    case K::WaitTimeout: return "Callback wait timeout: ";
    case K::WaitClosed: return "Callback wait channel closed before outcome: ";
    default: return "";
  }
}

std::int32_t text_code(DispatcherError::Kind kind) {
  using K = DispatcherError::Kind;
  switch (kind) {
    case K::JsonRpcValidationError: return -32602;
    case K::RouterError: return -32601;
    case K::DuplicateRequest: return -1000;
    default: return -32603;
  }
}

std::string debug_quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

DispatcherError DispatcherError::ControllerError(std::int32_t code, std::string message) {
  return {Kind::ControllerError, Controller{code, std::move(message), std::nullopt}};
}

DispatcherError DispatcherError::ControllerError(std::int32_t code, std::string message, nlohmann::json data) {
  return {Kind::ControllerError, Controller{code, std::move(message), JsonHolder(std::move(data))}};
}

std::string_view DispatcherError::kind_name() const noexcept { return kKindNames[static_cast<std::size_t>(kind_)]; }

const AreaError* DispatcherError::area() const noexcept {
  return std::visit(
      [](const auto& v) -> const AreaError* {
        if constexpr (std::is_base_of_v<AreaError, std::decay_t<decltype(v)>>) return &v;
        else return nullptr;
      },
      value_);
}

const std::string* DispatcherError::text() const noexcept { return std::get_if<std::string>(&value_); }

std::string DispatcherError::to_string() const {
  if (const auto* e = area()) return e->message();
  if (kind_ == Kind::Authz) return AccessDenied::message();
  if (const auto* c = controller()) return c->message;
  return fmt::format("{}{}", text_prefix(kind_), *text());
}

std::string DispatcherError::debug_string() const {
  if (const auto* e = area()) return fmt::format("{}({})", kind_name(), e->debug_string());
  if (kind_ == Kind::Authz) return "Authz(AccessDenied)";
  if (const auto* c = controller()) {
    const std::string data = c->data ? fmt::format("Some({})", c->data->get().dump()) : std::string("None");
    return fmt::format("ControllerError {{code: {}, message: {}, data: {}}}", c->code, debug_quote(c->message), data);
  }
  return fmt::format("{}({})", kind_name(), debug_quote(*text()));
}

jsonrpc::JsonRpcError DispatcherError::to_jsonrpc_response(const std::optional<core::Uuid>& id) const {
  jsonrpc::JsonRpcError out;
  out.id = id;
  if (const auto* e = area()) {
    out.code = e->code();
    out.message = e->message();
    out.data = e->data();
    return out;
  }
  if (kind_ == Kind::Authz) {
    out.code = AccessDenied::code();
    out.message = AccessDenied::message();
    return out;
  }
  if (const auto* c = controller()) {
    out.code = c->code;
    out.message = c->message;
    if (c->data) out.data = c->data->get();
    return out;
  }
  if (kind_ == Kind::DatabaseError) {
    // Driver texts name tables and constraints; they stay in our log.
    NLOG_WITH(nivaro_observability::Level::Error, kLogTarget, ({{"db_error", *text()}}),
              "database error masked before client reply");
    out.code = -32603;
    out.message = "Internal database error";
    return out;
  }
  out.code = text_code(kind_);
  out.message = *text();
  return out;
}

}  // namespace ndd::error
