#include "support/json_print.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

void nlohmann::PrintTo(const json& value, std::ostream* os) { *os << value; }
