// How a failed assertion prints a JSON value: through its stream operator, as Google Test would
// pick it. Declared once for every suite, so that the printer is not chosen again in each file:
// that choice tries json's implicit conversions against every printer and costs nearly a second
// of compile time per file that compares JSON.
#pragma once

#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

namespace nlohmann {
void PrintTo(const json& value, std::ostream* os);
}
