// What every area error enumeration shares: a row of its variant table plus the carried values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/uuid.hpp"

namespace ndd::error {

// A carried JSON value, shared and immutable, so copying an error stays cheap.
class JsonHolder {
 public:
  explicit JsonHolder(nlohmann::json value);
  const nlohmann::json& get() const noexcept { return *value_; }

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// One carried value. Signed integers are widened to int64, unsigned to uint64; an absent
// optional integer is the monostate.
using ErrorArg = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, core::Uuid, JsonHolder,
                              std::vector<std::string>>;

// One row of a variant table.
//  message: "{}" takes the next carried value, "{N}" the value at position N.
//  kinds:   carried kinds joined by '_' (S, I32, I64, U32, U64, UUID, J, OI64, SL) or NONE.
//  fields:  field names, comma-separated, for variants with named fields; empty otherwise.
//  data:    "" none; "=N" the carried JSON value N itself; "key=N,..." an object of carried values.
struct VariantInfo {
  std::string_view name;
  std::int32_t code;
  std::string_view message;
  std::string_view kinds;
  std::string_view fields;
  std::string_view data;
};

class AreaError {
 public:
  std::int32_t code() const noexcept { return info().code; }
  // The display text, which is also the client message.
  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name, for logs.
  std::string_view name() const noexcept { return info().name; }
  // Variant name with its values: Name, Name(1, "x") or Name {field: 1, other: "x"}.
  std::string debug_string() const;
  // The reply's `data` member, for the few variants that have one.
  std::optional<nlohmann::json> data() const;
  const std::vector<ErrorArg>& args() const noexcept { return args_; }
  std::size_t index() const noexcept { return index_; }
  const VariantInfo& info() const noexcept { return table_[index_]; }

 protected:
  AreaError(std::span<const VariantInfo> table, std::size_t index, std::vector<ErrorArg> args);

 private:
  const VariantInfo* table_;
  std::size_t index_;
  std::vector<ErrorArg> args_;
};

namespace detail {
inline ErrorArg to_arg(std::int32_t v) { return std::int64_t{v}; }
inline ErrorArg to_arg(std::int64_t v) { return v; }
inline ErrorArg to_arg(std::uint32_t v) { return std::uint64_t{v}; }
inline ErrorArg to_arg(std::uint64_t v) { return v; }
inline ErrorArg to_arg(std::optional<std::int64_t> v) { return v ? ErrorArg{*v} : ErrorArg{}; }
inline ErrorArg to_arg(std::string v) { return v; }
inline ErrorArg to_arg(core::Uuid v) { return v; }
inline ErrorArg to_arg(std::vector<std::string> v) { return v; }
ErrorArg to_arg(nlohmann::json v);

// Fills a message template; exposed for the table checks.
std::string render_template(std::string_view tmpl, const std::vector<ErrorArg>& args);
}  // namespace detail

}  // namespace ndd::error
