/*
 * Renders errors and verification outcomes as text by appending to the caller's string, so nested
 * values share one buffer and its earlier content stays. The DispatcherError overload unwraps a
 * VDC or auth error and hands it to that type's overload, which goes through append_area. From
 * there append_arg picks a form by each argument's type, and JSON arguments recurse through
 * append_json. String values and JSON keys are quoted and escaped by append_text on the way.
 */
#include "router/diagnostic.hpp"

#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_text.hpp"
#include "security_log/security_verify.hpp"
#include "error/auth.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vdc.hpp"

namespace ndd::router {

namespace {

void append_text(std::string& sink, std::string_view text) {
  sink += '"';
  core::append_escaped_debug(sink, text);
  sink += '"';
}

// Recurses once per nesting level, so stack use grows with the depth of the document. For
// {"a":[1,null]} it appends Object {"a": Array [Number(1), Null]}.
void append_json(std::string& sink, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: sink += "Null"; return;
    case T::boolean: sink += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    // dump gives the number's JSON text, so 10 becomes Number(10) and 1.0 keeps its fraction as
    // Number(1.0).
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: sink += "Number(" + v.dump() + ")"; return;
    case T::string:
      sink += "String(";
      append_text(sink, v.get_ref<const std::string&>());
      sink += ')';
      return;
    case T::array: {
      sink += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) sink += ", ";
        first = false;
        append_json(sink, e);
      }
      sink += ']';
      return;
    }
    case T::object: {
      sink += "Object {";
      bool first = true;
      // nlohmann::json keeps object keys sorted, so the output follows key order and not the order
      // of insertion.
      for (const auto& [key, value] : v.items()) {
        if (!first) sink += ", ";
        first = false;
        append_text(sink, key);
        sink += ": ";
        append_json(sink, value);
      }
      sink += '}';
      return;
    }
    // Binary and discarded values end up here and read the same as a real null.
    default: sink += "Null"; return;
  }
}

void append_arg(std::string& sink, const error::ErrorArg& arg) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The final else takes every alternative not named above it and needs size() and text
        // elements, so a new scalar kind in ErrorArg has to get its own branch or this stops
        // compiling.
        if constexpr (std::is_same_v<V, std::monostate>) sink += "None";
        else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) sink += fmt::format("{}", v);
        else if constexpr (std::is_same_v<V, std::string>) append_text(sink, v);
        else if constexpr (std::is_same_v<V, core::Uuid>) sink += v.to_string();
        else if constexpr (std::is_same_v<V, error::JsonHolder>) append_json(sink, v.get());
        else {
          sink += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) sink += ", ";
            append_text(sink, v[i]);
          }
          sink += ']';
        }
      },
      arg);
}

// Name; Name(a, b); Name { f: a, g: b }.
void append_area(std::string& sink, const error::AreaError& e) {
  sink += e.name();
  const auto& args = e.args();
  // Without arguments the bare name is the whole form, even where the error declares field names.
  if (args.empty()) return;
  const std::string_view fields = e.info().fields;
  if (fields.empty()) {
    sink += '(';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) sink += ", ";
      append_arg(sink, args[i]);
    }
    sink += ')';
    return;
  }
  sink += " { ";
  // Field names come as one comma-separated list and are paired with the arguments by position.
  // With "requested_gb,used_gb" and 10, 25, the first pass prints requested_gb: 10 and leaves
  // "used_gb"; the second finds no comma, so substr takes all that remains. Names are copied as
  // written, so a space after a comma would show in the output.
  std::string_view rest = fields;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto comma = rest.find(',');
    if (i) sink += ", ";
    sink += rest.substr(0, comma);
    sink += ": ";
    append_arg(sink, args[i]);
    // Once the names run out, rest stays empty and a surplus argument prints with an empty name;
    // surplus names are not printed.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  sink += " }";
}

}  // namespace

void diagnostic_form(const error::VdcError& value, std::string& sink) { append_area(sink, value); }
void diagnostic_form(const error::AuthError& value, std::string& sink) { append_area(sink, value); }

void diagnostic_form(const security_log::VerificationOutcome& value, std::string& sink) {
  using K = security_log::VerificationOutcome::Kind;
  switch (value.kind) {
    case K::Success: sink += fmt::format("Success({})", value.checked); return;
    case K::ChainBroken: sink += fmt::format("ChainBroken({}, {})", value.checked, value.broken_id); return;
    case K::Cancelled: sink += "Cancelled"; return;
    case K::Error:
      sink += "Error(";
      append_text(sink, value.text);
      sink += ')';
      return;
  }
}

void diagnostic_form(const error::DispatcherError& value, std::string& sink) {
  if (auto vdc = value.as<error::VdcError>()) {
    sink += "Vdc(";
    diagnostic_form(*vdc, sink);
    sink += ')';
  } else if (auto auth = value.as<error::AuthError>()) {
    sink += "Auth(";
    diagnostic_form(*auth, sink);
    sink += ')';
  } else {
    sink += value.debug_string();
  }
}

}  // namespace ndd::router
