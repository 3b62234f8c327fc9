// A decoded record's members beside the params they were read from, for the checks that the reader
// kept what the client sent (the parameter fuzzer works from these, since the route table hands
// out its rows without their record types).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "params/record.hpp"

namespace ndd::params {

// One member the type's own reading filled: fields with a reader of their own are left out, and
// so are the fields of a record that lends the keys of its wire form (read first, then converted
// into other members).
struct MemberView {
  std::string_view key;
  std::string_view alias;  // the second key, or empty
  std::size_t index = 0;   // the field's position
  bool optional = false;   // an std::optional member: absent and null leave it empty
  bool has_value = true;   // false: an optional member left empty
  // The value as JSON, where JSON holds it as it came (not for floats and nested records).
  std::optional<nlohmann::json> value;
};

namespace detail {
template <class V>
std::optional<nlohmann::json> member_json(const V& value) {
  if constexpr (std::is_same_v<V, float> || DescribedRecord<V>) {
    return std::nullopt;
  } else if constexpr (std::is_constructible_v<nlohmann::json, const V&>) {
    return nlohmann::json(value);
  } else {
    return std::nullopt;
  }
}

template <class R, class F>
void view_member(const R& record, const F& f, std::size_t index, std::vector<MemberView>& out) {
  if constexpr (std::is_invocable_v<decltype(f.member), const R&>) {
    using T = typename F::Type;
    if (f.read != nullptr) return;
    MemberView view{.key = f.key, .alias = f.alias, .index = index};
    const T& member = record.*(f.member);
    if constexpr (is_optional<T>::value) {
      view.optional = true;
      view.has_value = member.has_value();
      if (member) view.value = member_json(*member);
    } else {
      view.value = member_json(member);
    }
    out.push_back(std::move(view));
  }
}
}  // namespace detail

template <DescribedRecord R>
std::vector<MemberView> member_views(const R& record) {
  std::vector<MemberView> out;
  std::size_t index = 0;
  std::apply([&](const auto&... f) { (detail::view_member(record, f, index++, out), ...); }, R::kFields.fields);
  return out;
}

}  // namespace ndd::params
