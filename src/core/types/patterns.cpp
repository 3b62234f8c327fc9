#include "core/types/patterns.hpp"

#include <re2/re2.h>

namespace ndd::core::types {

namespace {

// Function-local statics give the once-only, race-free compilation; the objects are never freed
// so that no thread can see one destroyed during exit.
const re2::RE2& compile(std::string_view text) {
  return *new re2::RE2(re2::StringPiece(text.data(), text.size()));
}

}  // namespace

const re2::RE2& cidr_pattern() {
  static const re2::RE2& re = compile(CIDR_PATTERN);
  return re;
}

const re2::RE2& uuid_pattern() {
  static const re2::RE2& re = compile(UUID_PATTERN);
  return re;
}

const re2::RE2& ident_pattern() {
  static const re2::RE2& re = compile(IDENT_PATTERN);
  return re;
}

bool matches(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace ndd::core::types
