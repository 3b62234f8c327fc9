// The one way client parameter records are read from a request's `params`:
//   - absent or null is an empty object;
//   - an object is read by key, keys the record does not have being ignored;
//   - an array is read by position in the record's field order (more elements than fields fail;
//     missing trailing elements are absent fields, unless the record asks for a minimum length:
//     `record<R>(...).positional_in_full()` or `.positional_at_least(n)`);
//   - a string, number or boolean fails.
// A record without fields therefore takes absent, null, any object and an empty array.
//
// A record describes itself once, beside its struct:
//
//   struct VmListParams {
//     std::optional<nlohmann::json> objective;
//     std::optional<std::int32_t> vdc;
//     static constexpr auto kFields = params::record<VmListParams>(
//         "VmListParams", params::field("objective", &VmListParams::objective),
//         params::field("vdc", &VmListParams::vdc));
//     // optional: field checks after decoding, failing with the validator's text
//     std::optional<std::string> validate() const;
//   };
//   auto p = params::parse_params<VmListParams>(request);   // Result<VmListParams, DispatcherError>
//
// A type whose params are read by hand says so once, with a static member the routes call instead
// (its kFields, when it has them, still names the keys it reads):
//
//   struct UserGetParams {
//     std::int32_t id = 0;
//     static Result<UserGetParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
//   };
//
// An std::optional member may be missing or null; a member made with `defaulted` keeps its
// initial value when missing; any other member is required ("missing field `id`"). A member may
// name its own reader (the lenient readers of lenient.hpp fit). Failures carry the JSON reader's
// texts and become JsonRpcValidationError.
//
// The parsed params hold one value per key (the body's last). A record whose method refuses a
// key the body gives twice says so with `record<R>(...).refusing_repeated_keys()` (parse_params
// then fails with "duplicate field `<key>`" before reading a field); a record read by hand calls
// check_repeated_keys<R>(request) itself.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/lenient.hpp"

namespace ndd::params {

enum class Presence : std::uint8_t {
  Required,   // missing fails (std::optional members are never required)
  Defaulted,  // missing keeps the member's initial value
};

template <class R, class T>
struct FieldRule {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  Decoded<T> (*read)(const nlohmann::json&) = nullptr;  // the type's own reading when null
  Presence presence = Presence::Required;
  std::string_view alias{};  // a second key for the same member; both at once fail as a duplicate
};

template <class R, class T>
constexpr FieldRule<R, T> field(std::string_view key, T R::*member) {
  return {key, member, nullptr, Presence::Required};
}
template <class R, class T>
constexpr FieldRule<R, T> field(std::string_view key, T R::*member, Decoded<T> (*read)(const nlohmann::json&)) {
  return {key, member, read, Presence::Required};
}
template <class R, class T>
constexpr FieldRule<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, nullptr, Presence::Defaulted};
}
// A member a client may name by either of two keys ("node_id" or "nodeId").
template <class R, class T>
constexpr FieldRule<R, T> aliased(std::string_view key, std::string_view alias, T R::*member) {
  return {key, member, nullptr, Presence::Required, alias};
}

template <class R, class... Fs>
struct RecordLayout {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
  // An array of fewer elements fails before any field is read (0: the plain rule).
  std::size_t positional_minimum = 0;
  // parse_params refuses an object whose body named one of the record's keys twice.
  bool refuse_repeated_keys = false;

  // By position every field must be given, optional ones included: a shorter array fails with
  // "invalid length <n>, expected struct <name> with <size> elements".
  constexpr RecordLayout positional_in_full() const { return positional_at_least(size); }
  // The same for an array of fewer than `n` elements; the text still counts every field.
  constexpr RecordLayout positional_at_least(std::size_t n) const {
    RecordLayout out = *this;
    out.positional_minimum = n;
    return out;
  }
  constexpr RecordLayout refusing_repeated_keys() const {
    RecordLayout out = *this;
    out.refuse_repeated_keys = true;
    return out;
  }
};

template <class R, class... Fs>
constexpr RecordLayout<R, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

// "invalid type: <what it was>, expected <what>"
std::string invalid_type(const nlohmann::json& v, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// The validator's text of a failed range rule:
// "<field>: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]".
std::string range_failure(std::string_view field, double min, std::int64_t value);
// The same for a rule with both bounds:
// "<field>: Validation error: range [{\"max\": Number(99.0), \"min\": Number(0.0), \"value\": Number(100)}]".
std::string range_failure(std::string_view field, double min, double max, std::int64_t value);

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {};

template <class T>
concept DescribedRecord = requires { T::kFields; };

namespace detail {
template <class T>
struct optional_value {
  using type = T;
};
template <class U>
struct optional_value<std::optional<U>> {
  using type = U;
};
}  // namespace detail

template <class T>
concept ParsedByHand = requires(const jsonrpc::JsonRpcRequest& request) {
  { T::parse(request) } -> std::same_as<Result<T, error::DispatcherError>>;
};

template <class R, class Layout>
Decoded<R> decode_record(const nlohmann::json* params, const Layout& layout);

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else return "u64";
}

template <class I>
Decoded<I> read_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
    return unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, int_name<I>()));
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max()) return static_cast<I>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<I>::max()) return static_cast<I>(i);
    }
    return unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<I>()));
  }
  return unexpected(invalid_type(v, int_name<I>()));
}
}  // namespace detail

// One value of type T: the JSON reader's rules for that type.
template <class T>
Decoded<T> read_value(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(v);
    if (!inner) return unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return unexpected(invalid_type(v, "a boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return static_cast<T>(v.get<double>());
    return unexpected(invalid_type(v, "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return unexpected(invalid_type(v, "a string"));
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = read_value<typename T::value_type>(element);
      if (!item) return unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (DescribedRecord<T>) {
    return decode_record<T>(&v, T::kFields);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this member type: give the field a reader");
  }
}

namespace detail {
template <class R, class F>
Result<void, std::string> read_field(R& out, const F& f, const nlohmann::json* value) {
  using T = typename F::Type;
  if (value == nullptr) {
    if constexpr (is_optional<T>::value) return {};
    if (f.presence == Presence::Defaulted) return {};
    return unexpected(missing_field(f.key));
  }
  auto decoded = f.read != nullptr ? f.read(*value) : read_value<T>(*value);
  if (!decoded) return unexpected(std::move(decoded.error()));
  out.*(f.member) = std::move(*decoded);
  return {};
}
}  // namespace detail

// Reads `params` (nullptr: absent) into R by the rules at the top of this file.
template <class R, class Layout>
Decoded<R> decode_record(const nlohmann::json* params, const Layout& layout) {
  R out{};
  Result<void, std::string> failed;
  // Each field in order; the first failure stops the walk.
  const auto walk = [&](auto step) {
    std::apply([&](const auto&... f) { (void)(((failed = step(f)).has_value() && ...)); }, layout.fields);
  };
  if (params == nullptr || params->is_null() || params->is_object()) {
    const bool object = params != nullptr && params->is_object();
    walk([&](const auto& f) {
      const nlohmann::json* value = nullptr;
      if (object) {
        const auto it = params->find(f.key);
        if (it != params->end()) value = &*it;
        if (!f.alias.empty()) {
          const auto other = params->find(f.alias);
          if (other != params->end()) {
            if (value != nullptr) return Result<void, std::string>(unexpected(fmt::format("duplicate field `{}`", f.key)));
            value = &*other;
          }
        }
      }
      return detail::read_field(out, f, value);
    });
  } else if (params->is_array()) {
    if (params->size() > Layout::size) {
      return unexpected(fmt::format("invalid length {}, expected fewer elements in array", params->size()));
    }
    if (params->size() < layout.positional_minimum) {
      return unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", params->size(),
                                    layout.name, Layout::size, Layout::size == 1 ? "" : "s"));
    }
    std::size_t index = 0;
    walk([&](const auto& f) -> Result<void, std::string> {
      const std::size_t i = index++;
      if (i < params->size()) return detail::read_field(out, f, &(*params)[i]);
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      if (is_optional<T>::value || f.presence == Presence::Defaulted) return {};
      return unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", i, layout.name,
                                    Layout::size, Layout::size == 1 ? "" : "s"));
    });
  } else {
    return unexpected(invalid_type(*params, fmt::format("struct {}", layout.name)));
  }
  if (!failed) return unexpected(std::move(failed.error()));
  return out;
}

// "duplicate field `<key>`" for the first of R's keys (or aliases) that the request's body gave
// twice in the object at `object` of its params (a JSON pointer, "" for params itself); none when
// it gave each at most once. Keys the record does not have may repeat.
// A member that is itself a record refusing repeated keys is checked too, at its key (object
// form) or its position (array form).
template <DescribedRecord R>
std::optional<std::string> repeated_field(const jsonrpc::JsonRpcRequest& request, std::string_view object = "") {
  for (const auto& r : request.repeated_keys) {
    if (r.object != object) continue;
    const bool known = std::apply(
        [&](const auto&... f) { return ((f.key == r.key || (!f.alias.empty() && f.alias == r.key)) || ...); },
        R::kFields.fields);
    if (known) return fmt::format("duplicate field `{}`", r.key);
  }
  std::optional<std::string> nested;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using T = typename std::remove_cvref_t<decltype(f)>::Type;
              using V = typename detail::optional_value<T>::type;
              const std::size_t i = index++;
              if constexpr (DescribedRecord<V>) {
                if (nested || !V::kFields.refuse_repeated_keys) return;
                nested = repeated_field<V>(request, fmt::format("{}/{}", object, f.key));
                if (!nested) nested = repeated_field<V>(request, fmt::format("{}/{}", object, i));
              }
            }(),
            ...);
      },
      R::kFields.fields);
  return nested;
}

// R as the record of a method that refuses a key its body gives twice (R's own rules otherwise).
template <DescribedRecord R>
struct RefusingRepeatedKeys : R {
  static constexpr auto kFields = R::kFields.refusing_repeated_keys();
};

// JsonRpcValidationError with repeated_field's text when R refuses repeated keys and the body
// repeated one of them; a record read by hand calls it before reading.
template <DescribedRecord R>
Result<void, error::DispatcherError> check_repeated_keys(const jsonrpc::JsonRpcRequest& request) {
  if constexpr (R::kFields.refuse_repeated_keys) {
    if (auto repeated = repeated_field<R>(request))
      return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(*repeated)));
  }
  return {};
}

// The request's `params` decoded into R and checked by R::validate() when R has one; either
// failure is JsonRpcValidationError with the reader's or validator's text.
template <DescribedRecord R>
Result<R, error::DispatcherError> parse_params(const jsonrpc::JsonRpcRequest& request) {
  if (auto checked = check_repeated_keys<R>(request); !checked) return unexpected(std::move(checked.error()));
  auto decoded = decode_record<R>(request.params ? &*request.params : nullptr, R::kFields);
  if (!decoded) return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  if constexpr (requires(const R& r) {
                  { r.validate() } -> std::same_as<std::optional<std::string>>;
                }) {
    if (auto failure = decoded->validate()) {
      return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(*failure)));
    }
  }
  return std::move(*decoded);
}

// The record of a method without params: no fields, "Params" in the reader's texts.
struct NoParams {
  static constexpr auto kFields = record<NoParams>("Params");
};

// A request's params as T the way its route reads them: T::parse when T is read by hand, else by
// its fields (parse_params).
template <class T>
  requires ParsedByHand<T> || DescribedRecord<T>
Result<T, error::DispatcherError> decode(const jsonrpc::JsonRpcRequest& request) {
  if constexpr (ParsedByHand<T>) {
    return T::parse(request);
  } else {
    return parse_params<T>(request);
  }
}

}  // namespace ndd::params
