// Pending contexts: what a method keeps with the job of the command it sends (JobRecord::internal)
// so that the flow of the command's reply knows what the request was about. A record type lists
// its fields once; the method writes it with encode_context and the flow reads it back with
// decode_context, so both sides agree by construction.
//
//   struct VolumeCreateContext {
//     std::int32_t vdc = 0;
//     std::string pool_guid;
//     std::optional<std::int32_t> auth_group;
//     static constexpr auto fields() {
//       using R = VolumeCreateContext;
//       return std::tuple{pending::field("vdc", &R::vdc),
//                         pending::field("pool_guid", &R::pool_guid, pending::is_decimal_text),
//                         pending::field("auth_group", &R::auth_group)};
//     }
//   };
//
// Written: one compact JSON object with the fields in their listed order, an absent optional as
// null. Read: that object, members by name (an absent one counts as null), or an array, members by
// position. Refused: text that is not exactly one JSON object or array (whitespace around it
// aside), an object naming a member twice, an array longer than the record, a member of another
// type or out of range, a value its field's check refuses. Members the record does not list are
// passed over.
//
// Field types: std::int32_t, std::int64_t (integers within range), bool, std::string, another
// record (nested the same way), std::optional<T> (null is nothing) and std::vector<T> (an array).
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

namespace ndd::stores::pending {

// Why a stored context could not be read, e.g. `member "vdc": not a 32-bit integer`.
struct ContextError {
  std::string message;
};

template <class R>
using Decoded = Result<R, ContextError>;

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  bool (*check)(const T&) = nullptr;  // set: a value it refuses is refused
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, bool (*check)(const T&) = nullptr) {
  return {name, member, check};
}

template <class R>
concept ContextRecord = requires { R::fields(); };

// A decimal number in text: digits with an optional sign, fraction and exponent.
bool is_decimal_text(std::string_view text);
bool is_decimal_text(const std::string& text);

namespace detail {

// The text as one JSON value; refused when it is absent, not one object or array, or names a
// member twice in any object.
Result<nlohmann::json, ContextError> parse_context(const std::optional<std::string>& text);
// An integer within the signed 64-bit range.
std::optional<std::int64_t> integer(const nlohmann::json& value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <ContextRecord R>
Result<R, std::string> read_record(const nlohmann::json& value);
template <ContextRecord R>
nlohmann::ordered_json write_record(const R& record);

// One value of type T, or what is wrong with it.
template <class T>
Result<T, std::string> read_value(const nlohmann::json& value) {
  if constexpr (std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t>) {
    const auto v = integer(value);
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
      return unexpected(std::string(std::same_as<T, std::int32_t> ? "not a 32-bit integer" : "not a 64-bit integer"));
    return static_cast<T>(*v);
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return unexpected(std::string("not a boolean"));
    return value.get<bool>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return unexpected(std::string("not a text"));
    return value.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(value);
    if (!inner) return unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return unexpected(std::string("not an array"));
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = read_value<typename T::value_type>(value[i]);
      if (!item) return unexpected(fmt::format("item {}: {}", i, item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(ContextRecord<T>, "a pending context field has a type the codec does not know");
    return read_record<T>(value);
  }
}

template <class T>
nlohmann::ordered_json write_value(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? write_value(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(write_value(item));
    return out;
  } else if constexpr (ContextRecord<T>) {
    return write_record(value);
  } else {
    return nlohmann::ordered_json(value);
  }
}

template <ContextRecord R>
Result<R, std::string> read_record(const nlohmann::json& value) {
  constexpr auto fields = R::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  static const nlohmann::json kNull;
  if (!value.is_object() && !value.is_array()) return unexpected(std::string("neither an object nor an array"));
  if (value.is_array() && value.size() > count)
    return unexpected(fmt::format("an array of {} members for a record of {}", value.size(), count));
  R out{};
  std::string fault;
  std::size_t position = 0;
  auto read_one = [&](const auto& f) {
    const std::size_t index = position++;
    if (!fault.empty()) return;
    const nlohmann::json* member = &kNull;
    if (value.is_object()) {
      if (auto it = value.find(f.name); it != value.end()) member = &*it;
    } else if (index < value.size()) {
      member = &value[index];
    }
    using T = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto read = read_value<T>(*member);
    if (!read) {
      fault = fmt::format("member \"{}\": {}", f.name, read.error());
      return;
    }
    if (f.check && !f.check(*read)) {
      fault = fmt::format("member \"{}\": refused by its check", f.name);
      return;
    }
    out.*(f.member) = std::move(*read);
  };
  std::apply([&](const auto&... f) { (read_one(f), ...); }, fields);
  if (!fault.empty()) return unexpected(std::move(fault));
  return out;
}

template <ContextRecord R>
nlohmann::ordered_json write_record(const R& record) {
  auto out = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = write_value(record.*(f.member))), ...); },
             R::fields());
  return out;
}

}  // namespace detail

// The record as the job's context text.
template <ContextRecord R>
std::string encode_context(const R& record) {
  return detail::write_record(record).dump();
}

// The record back from the job's context text; absent text is refused ("no pending context").
template <ContextRecord R>
Decoded<R> decode_context(const std::optional<std::string>& text) {
  auto doc = detail::parse_context(text);
  if (!doc) return unexpected(std::move(doc.error()));
  auto record = detail::read_record<R>(*doc);
  if (!record) return unexpected(ContextError{std::move(record.error())});
  return std::move(*record);
}

}  // namespace ndd::stores::pending
