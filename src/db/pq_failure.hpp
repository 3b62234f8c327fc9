// How a libpqxx failure leaves its connection.
#pragma once

#include <exception>

namespace ndd::db {

// Whether the failure leaves its connection unusable: the connection broke, or a commit's outcome
// is unknown (in doubt). Such a connection is never handed out again.
bool is_broken(const std::exception& e);

}  // namespace ndd::db
