/*
 * Does the UUID work through Boost.Uuid and keeps its types out of the results: values cross over
 * as 16 raw bytes in to_boost and from_boost. Exceptions the library throws end here too, as
 * nullopt in parse and as a fatal fault in random_v4.
 */
#include "core/uuid.hpp"

#include <cstring>
#include <exception>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "nivaro_observability/observability.hpp"

namespace ndd::core {
namespace {

boost::uuids::uuid to_boost(const Uuid& id) noexcept {
  boost::uuids::uuid out;
  std::memcpy(out.data, id.bytes().data(), out.size());
  return out;
}

Uuid from_boost(const boost::uuids::uuid& id) noexcept {
  Uuid::Bytes out{};
  std::memcpy(out.data(), id.data, out.size());
  return Uuid(out);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  // The length picks the form before the library reads the digits: the library also takes
  // braces around bare hex (34 characters), which is refused here.
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
      break;
    // Only the hyphenated form follows the prefix: 45 characters less 9 leave 36.
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      text.remove_prefix(kUrn.size());
      break;
    default:
      return std::nullopt;
  }
  try {
    return from_boost(boost::uuids::string_generator()(text.begin(), text.end()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  try {
    return from_boost(boost::uuids::random_generator()());
  } catch (const std::exception&) {
    // There is no value to return after this call, so it must not come back.
    nivaro_observability::fatal_fault("no random source for UUID generation");
  }
}

Uuid Uuid::name_based_v5(const Uuid& ns, std::string_view name) {
  return from_boost(boost::uuids::name_generator_sha1(to_boost(ns))(name.data(), name.size()));
}

std::string Uuid::to_string() const {
  std::string out(36, '\0');
  // Writes 36 characters through a bare pointer, with no terminator, so the string must have its
  // full size beforehand.
  boost::uuids::to_chars(to_boost(*this), out.data());
  return out;
}

}  // namespace ndd::core

std::size_t std::hash<ndd::core::Uuid>::operator()(const ndd::core::Uuid& id) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  // Multiplying one half first keeps equal halves from cancelling to 0, as a plain XOR would.
  return static_cast<std::size_t>(hi ^ (lo * 0x9E3779B97F4A7C15ULL));
}
