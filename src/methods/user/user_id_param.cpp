/*
 * Reads `user_id` from request params into a 32-bit integer, with the caller supplying the error
 * for each kind of failure. Numbers and text are both accepted.
 */
#include "methods/user/user_id_param.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "params/lenient.hpp"

namespace ndd::methods::user {

Result<std::int32_t, error::DispatcherError> read_listed_user_id(const jsonrpc::JsonRpcRequest& request,
                                                                const UserIdErrors& errors) {
  if (!request.params) return unexpected(errors.missing());
  const nlohmann::json& p = *request.params;
  if (p.is_null()) return unexpected(errors.null());
  if (!p.is_object()) return unexpected(errors.missing());
  const auto it = p.find("user_id");
  if (it == p.end()) return unexpected(errors.missing());
  if (it->is_null()) return unexpected(errors.null());
  // The unsigned test must come first, since is_number_integer is true for unsigned values too.
  // Read as int64, 18446744073709551615 would become -1 and pass the range test.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(u);
  } else if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(i);
  } else if (it->is_string()) {
    if (auto parsed = params::parse_int32_text(it->get_ref<const std::string&>())) return *parsed;
  }
  // Out-of-range numbers such as 2147483648, unreadable text, fractions, booleans and nested
  // values all end here.
  return unexpected(errors.bad());
}

}  // namespace ndd::methods::user
