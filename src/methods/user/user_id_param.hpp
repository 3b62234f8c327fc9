// The `user_id` of the listing methods of a user's remote networks and virtual hosts, read by hand:
// each shape of a missing or wrong id has its own error of the method's family.
#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "error/user.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::methods::user {

struct UserIdErrors {
  error::UserError (*missing)();  // params absent, not an object, or without `user_id`
  error::UserError (*null)();     // params null, or `user_id` null
  error::UserError (*bad)();      // neither a JSON integer nor sign-and-digits text in the 32-bit range
};

Result<std::int32_t, error::DispatcherError> read_listed_user_id(const jsonrpc::JsonRpcRequest& request,
                                                                const UserIdErrors& errors);

}  // namespace ndd::methods::user
