// Named values carried by log events and spans.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace nivaro_observability {

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;
};

}  // namespace nivaro_observability
