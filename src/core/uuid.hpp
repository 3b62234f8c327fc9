// 128-bit identifiers: request ids, image ids, OS profile ids.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ndd::core {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // Accepts the hyphenated form (36), bare hex (32), braces (38) and "urn:uuid:" + hyphenated
  // (45); hex digits in either case. Anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  // Version 4 (random) UUID from the operating system's random source.
  static Uuid random_v4();

  // Version 5 (name-based, SHA-1) UUID of `name` in the namespace `ns`: the same pair always
  // gives the same id.
  static Uuid name_based_v5(const Uuid& ns, std::string_view name);

  // 36 characters, lower-case, hyphenated 8-4-4-4-12.
  std::string to_string() const;

  const Bytes& bytes() const noexcept { return bytes_; }
  int version() const noexcept { return bytes_[6] >> 4; }
  bool is_nil() const noexcept { return *this == Uuid{}; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

}  // namespace ndd::core

template <>
struct std::hash<ndd::core::Uuid> {
  std::size_t operator()(const ndd::core::Uuid& id) const noexcept;
};

template <>
struct fmt::formatter<ndd::core::Uuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ndd::core::Uuid& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
