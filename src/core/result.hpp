// Errors are values: every fallible operation returns Result<T, E>.
#pragma once

#include <expected>

namespace ndd {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

}  // namespace ndd
