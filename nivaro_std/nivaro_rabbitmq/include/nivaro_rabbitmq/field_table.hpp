// A field table in its wire form: the 32-bit length, then the entries, as it stands in a content
// header or in the arguments of a method frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_rabbitmq {

// Reads `bytes` as exactly one table, nothing before or after it; none for anything else. Values
// are read as in a delivery's headers: void and decimal entries are skipped.
std::optional<FieldTable> decode_field_table(std::string_view bytes);

// The wire form of `table`, each value with its own type letter; none when a key is longer than
// the 255 bytes its length byte can say.
std::optional<std::string> encode_field_table(const FieldTable& table);

}  // namespace nivaro_rabbitmq
