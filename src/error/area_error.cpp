/*
 * Turns an error's table row and carried values into its three outputs: client message, log text
 * and reply data. The row holds small text formats, which split, to_index and render_template
 * parse on each call, while the values sit in a vector addressed by position. display, debug_value
 * and to_json each convert one value for one of those outputs. A position beyond the carried
 * values reads as an absent value.
 */
#include "error/area_error.hpp"

#include "core/debug_text.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ndd::error {
namespace {

// Compact, on one line. The replace handler substitutes invalid UTF-8, where the default one would
// throw while an error is being reported.
std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Client wording: an absent value prints as nothing, and a list is joined without brackets or
// quotes.
std::string display(const ErrorArg& arg) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const core::Uuid& v) const { return v.to_string(); }
    std::string operator()(const JsonHolder& v) const { return dump(v.get()); }
    std::string operator()(const std::vector<std::string>& v) const { return fmt::format("{}", fmt::join(v, ", ")); }
  };
  return std::visit(Visitor{}, arg);
}

// Log wording: strings are quoted and lists bracketed, so an empty string stays visible. The kind
// matters only for an absent OI64, which reads "none" here.
std::string debug_value(const ErrorArg& arg, std::string_view kind) {
  if (kind == "OI64" && std::holds_alternative<std::monostate>(arg)) return "none";
  if (const auto* s = std::get_if<std::string>(&arg)) return core::debug_quote(*s);
  if (const auto* list = std::get_if<std::vector<std::string>>(&arg)) {
    std::vector<std::string> items;
    for (const auto& item : *list) items.push_back(core::debug_quote(item));
    return fmt::format("[{}]", fmt::join(items, ", "));
  }
  return display(arg);
}

nlohmann::json to_json(const ErrorArg& arg) {
  struct Visitor {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(std::int64_t v) const { return v; }
    nlohmann::json operator()(std::uint64_t v) const { return v; }
    nlohmann::json operator()(const std::string& v) const { return v; }
    nlohmann::json operator()(const core::Uuid& v) const { return v.to_string(); }
    nlohmann::json operator()(const JsonHolder& v) const { return v.get(); }
    nlohmann::json operator()(const std::vector<std::string>& v) const { return v; }
  };
  return std::visit(Visitor{}, arg);
}

// Empty text gives no parts, which debug_string relies on to detect a row without field names.
// Otherwise empty parts are kept: "a,,b" gives "a", "" and "b". The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + 1)
    parts.push_back(text.substr(start, pos - start));
  parts.push_back(text.substr(start));
  return parts;
}

// "12" gives 12; text that does not start with a digit leaves 0.
std::size_t to_index(std::string_view digits) {
  std::size_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// The fallback is static, so the returned reference stays valid after the call.
const ErrorArg& arg_at(const std::vector<ErrorArg>& args, std::size_t i) {
  static const ErrorArg kNone;
  return i < args.size() ? args[i] : kNone;
}

}  // namespace

// Defined here because the header only forward-declares the JSON type.
JsonHolder::JsonHolder(nlohmann::json value) : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

namespace detail {

ErrorArg to_arg(nlohmann::json v) { return JsonHolder(std::move(v)); }

// "{}" and "{N}" count separately: with the values 17 and 3, "{1} {}" gives "3 17", since "{1}"
// does not advance `next`. Inserted text is not scanned again, so a value containing "{}" stays as
// it is.
std::string render_template(std::string_view tmpl, const std::vector<ErrorArg>& args) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view inside = tmpl.substr(i + 1, close - i - 1);
        // Braces around anything but digits are no placeholder and are copied literally, as is a
        // "{" that is never closed.
        if (inside.empty() || inside.find_first_not_of("0123456789") == std::string_view::npos) {
          out += display(arg_at(args, inside.empty() ? next++ : to_index(inside)));
          // The loop's own increment then steps past the closing brace.
          i = close;
          continue;
        }
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

}  // namespace detail

// Only the table's address is kept, so the table must outlive the error; info() does not check the
// index, which must lie within the table.
AreaError::AreaError(std::span<const VariantInfo> table, std::size_t index, std::vector<ErrorArg> args)
    : table_(table.data()), index_(index), args_(std::move(args)) {}

std::string AreaError::message() const { return detail::render_template(info().message, args_); }

std::string AreaError::debug_string() const {
  std::string out(info().name);
  if (args_.empty()) return out;
  // Runs parallel to the values: "I32_S" gives I32 for value 0 and S for value 1.
  const auto kinds = split(info().kinds, '_');
  const auto fields = split(info().fields, ',');
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < args_.size(); ++i) {
    std::string value = debug_value(args_[i], i < kinds.size() ? kinds[i] : std::string_view{});
    // A row that names fields must name one for each carried value, since fields[i] is read
    // directly.
    parts.push_back(fields.empty() ? std::move(value) : fmt::format("{}: {}", fields[i], value));
  }
  if (fields.empty()) return fmt::format("{}({})", out, fmt::join(parts, ", "));
  // Doubled braces are fmt's escape for a literal one; fields "pool,node" with "tank" and 3 give
  // Name {pool: "tank", node: 3}.
  return fmt::format("{} {{{}}}", out, fmt::join(parts, ", "));
}

std::optional<nlohmann::json> AreaError::data() const {
  const std::string_view shape = info().data;
  if (shape.empty()) return std::nullopt;
  // "=1" returns value 1 bare, whereas "id=0,name=1" builds an object with two members.
  if (shape.front() == '=') return to_json(arg_at(args_, to_index(shape.substr(1))));
  nlohmann::json object = nlohmann::json::object();
  for (const auto entry : split(shape, ',')) {
    const auto eq = entry.find('=');
    object[std::string(entry.substr(0, eq))] = to_json(arg_at(args_, to_index(entry.substr(eq + 1))));
  }
  return object;
}

}  // namespace ndd::error
