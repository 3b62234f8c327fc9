// Small helpers shared by request handling and agent reply handling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::db {
struct DbError;
}

namespace ndd::request {

// The client's address in the remote-address text of a request. First choice: an IPv4 dotted
// quad that ends the text as a whole token (at the start, or after a character that is neither
// a digit nor "."), each octet 0-255 without leading zeros; "::ffff:192.0.2.7" gives 192.0.2.7,
// "1234.5.6.7" and "300.1.1.1" give none. Otherwise the last white-space separated piece that,
// stripped of square brackets, is a whole IPv6 address. The authentication gate accepts IPv4 only
// and uses extract_client_ipv4.
std::optional<std::string> extract_client_ip(std::string_view remote);
// Only the IPv4 rule above.
std::optional<std::string> extract_client_ipv4(std::string_view remote);

// The member of stored operation parameters that holds the VM id: `id` when it is an integer,
// else `vm_id` when present; nullptr when the parameters are absent, not an object, or hold
// neither.
const nlohmann::json* json_get_id_or_vm_id(const nlohmann::json* params);

// The VM id of stored operation parameters: `id` if it is an integer in the signed 64-bit range,
// else `vm_id` if it is one, else none. Callers must not substitute 0 for none.
std::optional<std::int64_t> json_vm_id(const nlohmann::json* params);

// Unique-key violation, by SQLSTATE 23505 or the auth group name constraint; never by the
// server's message text.
bool is_duplicate_key_error(const db::DbError& error);

// Name of the unique constraint on auth group names within a vDC.
inline constexpr std::string_view kAuthGroupVdcNameKey = "auth_group_vdc_name_key";

// Whether the caller may act on at least one of `vdc_ids` (always, when unrestricted).
bool allows_any_vdc(const ndd::auth::CallerGrants& grants, std::span<const std::int32_t> vdc_ids);

}  // namespace ndd::request
