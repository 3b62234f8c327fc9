// A field table's wire form: whatever decodes is written out again and must read back as the
// same table, every value with the type letter it arrived with.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nivaro_rabbitmq/field_table.hpp"

namespace {

using nivaro_rabbitmq::FieldArray;
using nivaro_rabbitmq::FieldTable;
using nivaro_rabbitmq::FieldValue;

bool same(const FieldTable& a, const FieldTable& b);

// Value equality that also holds the type letters to account and takes a NaN as itself.
bool same(const FieldValue& a, const FieldValue& b) {
  if (a.wire_type != b.wire_type || a.value.index() != b.value.index()) return false;
  if (const auto* x = std::get_if<double>(&a.value)) {
    const double y = std::get<double>(b.value);
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  if (const auto* x = std::get_if<FieldTable>(&a.value)) return same(*x, std::get<FieldTable>(b.value));
  if (const auto* x = std::get_if<FieldArray>(&a.value)) {
    const auto& y = std::get<FieldArray>(b.value);
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], y[i])) return false;
    return true;
  }
  return a.value == b.value;
}

bool same(const FieldTable& a, const FieldTable& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !same(i->second, j->second)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nivaro_rabbitmq;
  auto table = decode_field_table(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  auto bytes = encode_field_table(*table);
  if (!bytes) std::abort();  // keys read from the wire always fit
  auto again = decode_field_table(*bytes);
  if (!again || !same(*table, *again)) std::abort();
  return 0;
}
