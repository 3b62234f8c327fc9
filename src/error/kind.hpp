// ErrorKind: which alternative a DispatcherError holds, and the kind each carried type is filed
// under, all generated from kinds.def. Area headers include this one; DispatcherError includes no
// area header, so editing one area's table rebuilds only that area's users.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ndd::error {

enum class ErrorKind : std::uint8_t {
#define NDD_KIND(name) name,
#include "error/kinds.def"
};

inline constexpr std::size_t kErrorKindCount = 0
#define NDD_KIND(name) +1
#include "error/kinds.def"
    ;

// Variant name, for logs: "Vm", "DatabaseError", ...
constexpr std::string_view kind_name(ErrorKind kind) noexcept {
  constexpr std::string_view kNames[] = {
#define NDD_KIND(name) #name,
#include "error/kinds.def"
  };
  return kNames[static_cast<std::size_t>(kind)];
}

// The carried types the list names, declared only.
#define NDD_KIND_AREA(name, area) class area;
#define NDD_KIND_DENIED(name, type) struct type;
#include "error/kinds.def"

// KindOf<T>::value: the kind under which DispatcherError files a T. Defined for the carried
// types of the list only, so a type listed twice fails to compile.
template <class T>
struct KindOf;
#define NDD_KIND_AREA(name, type)                     \
  template <>                                         \
  struct KindOf<type> {                               \
    static constexpr ErrorKind value = ErrorKind::name; \
  };
#define NDD_KIND_DENIED(name, type) NDD_KIND_AREA(name, type)
#include "error/kinds.def"

// A type that DispatcherError carries as its own kind.
template <class T>
concept FiledKind = requires {
  { KindOf<T>::value } -> std::convertible_to<ErrorKind>;
};

}  // namespace ndd::error
