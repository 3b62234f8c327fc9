// DispatcherError: the one error a method handler, the router or the dispatcher core returns for
// a failed client request, and its mapping to the JSON-RPC error reply.
//
// Area errors are held through their AreaError part (the area classes add no data), so this
// header needs no area header: a handler includes the one area header it raises from.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/uuid.hpp"
#include "error/area_error.hpp"
#include "error/kind.hpp"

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
  using Kind = ErrorKind;

  // An error object relayed from a controller or agent, passed on unchanged.
  struct Controller {
    std::int32_t code;
    std::string message;
    std::optional<JsonHolder> data;
  };

  // Area errors convert implicitly, so a handler can return std::unexpected(VmError::X(...)).
  template <class E>
    requires std::derived_from<E, AreaError> && FiledKind<E>
  DispatcherError(E e) : kind_(KindOf<E>::value), value_(std::in_place_type<AreaError>, static_cast<AreaError&&>(e)) {}
  DispatcherError(AccessDenied e) : kind_(KindOf<AccessDenied>::value), value_(e) {}

  // The variants that carry a failure text: DispatcherError::DatabaseError("..."), ...
#define NDD_KIND_TEXT(name, prefix, code) \
  static DispatcherError name(std::string text) { return {Kind::name, std::move(text)}; }
  // The relayed error object, with or without its data.
#define NDD_KIND_CONTROLLER(name)                                       \
  static DispatcherError name(std::int32_t code, std::string message); \
  static DispatcherError name(std::int32_t code, std::string message, nlohmann::json data);
#include "error/kinds.def"

  Kind kind() const noexcept { return kind_; }
  // Variant name, for logs: "Vm", "DatabaseError", ...
  std::string_view kind_name() const noexcept { return error::kind_name(kind_); }

  // The display text: the area error's text, "Access denied", or the carried text behind its prefix.
  std::string to_string() const;
  // Variant name and payload, e.g. Vm(GetVmNotFound(17)) or DatabaseError("...").
  std::string debug_string() const;

  // The error object of the client reply. Never fails; a DatabaseError is logged and masked.
  jsonrpc::JsonRpcError to_jsonrpc_response(const std::optional<core::Uuid>& id) const;

  // The carried area error (the area kinds, Auth..SecurityLog without Authz), else nullptr.
  const AreaError* area() const noexcept;
  // The carried area error if this error is of that kind, else nullptr; needs no area header.
  const AreaError* area_of(Kind kind) const noexcept { return kind_ == kind ? area() : nullptr; }
  // A copy of the carried error as its own type, if this error is filed under E's kind:
  // error.as<VmError>() with error/vm.hpp included, or as<AccessDenied>().
  template <FiledKind E>
  std::optional<E> as() const {
    if (kind_ != KindOf<E>::value) return std::nullopt;
    if constexpr (std::derived_from<E, AreaError>)
      return E(*area());
    else
      return E{};
  }
  // The carried text of the text variants, else nullptr.
  const std::string* text() const noexcept { return std::get_if<std::string>(&value_); }
  const Controller* controller() const noexcept { return std::get_if<Controller>(&value_); }

 private:
  using Value = std::variant<AreaError, AccessDenied, std::string, Controller>;
  DispatcherError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

}  // namespace ndd::error
