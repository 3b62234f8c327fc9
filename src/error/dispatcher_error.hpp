// DispatcherError: the one error a method handler, the router or the dispatcher core returns for
// a failed client request, and its mapping to the JSON-RPC error reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/uuid.hpp"
#include "error/area_error.hpp"
#include "error/auth.hpp"
#include "error/auth_security.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "error/network.hpp"
#include "error/node.hpp"
#include "error/os_image.hpp"
#include "error/os_library.hpp"
#include "error/security_intent.hpp"
#include "error/security_log.hpp"
#include "error/storage.hpp"
#include "error/target.hpp"
#include "error/task.hpp"
#include "error/user.hpp"
#include "error/vdc.hpp"
#include "error/vdc_assignment.hpp"
#include "error/vm.hpp"

namespace ndd::jsonrpc {
struct JsonRpcError;
}

namespace ndd::error {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::error";

struct AccessDenied {
  static constexpr std::int32_t code() noexcept { return -403; }
  static std::string message() { return "Access denied"; }
  static constexpr std::string_view name() noexcept { return "AccessDenied"; }
};

class DispatcherError {
 public:
  enum class Kind : std::uint8_t {
    Auth, AuthSecurity, Network, User, Vdc, VdcAssignment, Task, Vm, Cluster, Node, Edge, Storage, Target,
    OsLibrary, OsImage, Authz, Security, SecurityLog,
    ConfigError, AmqpError, DatabaseError, InfluxError, SerializationError, MigrationError, InternalError,
    JsonRpcValidationError, RouterError, WaitTimeout, WaitClosed, DuplicateRequest,
    ControllerError,
  };

  // An error object relayed from a controller or agent, passed on unchanged.
  struct Controller {
    std::int32_t code;
    std::string message;
    std::optional<JsonHolder> data;
  };

  // Area errors convert implicitly, so a handler can return std::unexpected(VmError::X(...)).
  DispatcherError(AuthError e) : kind_(Kind::Auth), value_(std::move(e)) {}
  DispatcherError(AuthSecurityError e) : kind_(Kind::AuthSecurity), value_(std::move(e)) {}
  DispatcherError(NetworkError e) : kind_(Kind::Network), value_(std::move(e)) {}
  DispatcherError(UserError e) : kind_(Kind::User), value_(std::move(e)) {}
  DispatcherError(VdcError e) : kind_(Kind::Vdc), value_(std::move(e)) {}
  DispatcherError(VdcAssignmentError e) : kind_(Kind::VdcAssignment), value_(std::move(e)) {}
  DispatcherError(TaskError e) : kind_(Kind::Task), value_(std::move(e)) {}
  DispatcherError(VmError e) : kind_(Kind::Vm), value_(std::move(e)) {}
  DispatcherError(ClusterError e) : kind_(Kind::Cluster), value_(std::move(e)) {}
  DispatcherError(NodeError e) : kind_(Kind::Node), value_(std::move(e)) {}
  DispatcherError(EdgeError e) : kind_(Kind::Edge), value_(std::move(e)) {}
  DispatcherError(StorageError e) : kind_(Kind::Storage), value_(std::move(e)) {}
  DispatcherError(TargetError e) : kind_(Kind::Target), value_(std::move(e)) {}
  DispatcherError(OsLibraryError e) : kind_(Kind::OsLibrary), value_(std::move(e)) {}
  DispatcherError(OsImageError e) : kind_(Kind::OsImage), value_(std::move(e)) {}
  DispatcherError(AccessDenied e) : kind_(Kind::Authz), value_(e) {}
  DispatcherError(SecurityLogError e) : kind_(Kind::Security), value_(std::move(e)) {}
  DispatcherError(SecurityIntentError e) : kind_(Kind::SecurityLog), value_(std::move(e)) {}

  // The variants that carry a failure text.
  static DispatcherError ConfigError(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static DispatcherError AmqpError(std::string text) { return {Kind::AmqpError, std::move(text)}; }
  static DispatcherError DatabaseError(std::string text) { return {Kind::DatabaseError, std::move(text)}; }
  static DispatcherError InfluxError(std::string text) { return {Kind::InfluxError, std::move(text)}; }
  static DispatcherError SerializationError(std::string text) { return {Kind::SerializationError, std::move(text)}; }
  static DispatcherError MigrationError(std::string text) { return {Kind::MigrationError, std::move(text)}; }
  static DispatcherError InternalError(std::string text) { return {Kind::InternalError, std::move(text)}; }
  static DispatcherError JsonRpcValidationError(std::string text) {
    return {Kind::JsonRpcValidationError, std::move(text)};
  }
  static DispatcherError RouterError(std::string text) { return {Kind::RouterError, std::move(text)}; }
  static DispatcherError WaitTimeout(std::string text) { return {Kind::WaitTimeout, std::move(text)}; }
  static DispatcherError WaitClosed(std::string text) { return {Kind::WaitClosed, std::move(text)}; }
  static DispatcherError DuplicateRequest(std::string text) { return {Kind::DuplicateRequest, std::move(text)}; }
  static DispatcherError ControllerError(std::int32_t code, std::string message);
  static DispatcherError ControllerError(std::int32_t code, std::string message, nlohmann::json data);

  Kind kind() const noexcept { return kind_; }
  // Variant name, for logs: "Vm", "DatabaseError", ...
  std::string_view kind_name() const noexcept;

  // The display text: the area error's text, "Access denied", or the carried text behind its prefix.
  std::string to_string() const;
  // Variant name and payload, e.g. Vm(GetVmNotFound(17)) or DatabaseError("...").
  std::string debug_string() const;

  // The error object of the client reply. Never fails; a DatabaseError is logged and masked.
  jsonrpc::JsonRpcError to_jsonrpc_response(const std::optional<core::Uuid>& id) const;

  // The carried area error (variants Auth..SecurityLog except Authz), else nullptr.
  const AreaError* area() const noexcept;
  // The carried text of the text variants, else nullptr.
  const std::string* text() const noexcept;
  const Controller* controller() const noexcept { return std::get_if<Controller>(&value_); }
  template <class E>
  const E* get_if() const noexcept {
    return std::get_if<E>(&value_);
  }

 private:
  using Value = std::variant<AuthError, AuthSecurityError, NetworkError, UserError, VdcError, VdcAssignmentError,
                             TaskError, VmError, ClusterError, NodeError, EdgeError, StorageError, TargetError,
                             OsLibraryError, OsImageError, AccessDenied, SecurityLogError, SecurityIntentError,
                             std::string, Controller>;
  DispatcherError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

}  // namespace ndd::error
