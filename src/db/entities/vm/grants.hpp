// The common table expression `grants_all` that limits a role-scoped VM statement to the VDCs
// granted to the calling user ($1), and its unrestricted one-row form. Both texts end with a
// closing parenthesis and one blank; a role-scoped v4 statement ends with kGrantsJoinTest.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ndd::db::entities::vm {

// One row per granted VDC: (vdc_id, vdc_name, role_id = the lowest role id granting it). A
// scope entry counts only through a role the user holds and a VDC that exists.
inline constexpr std::string_view kGrantsRoleScoped =
    "WITH grants_all AS (\n"
    "    SELECT urs.value AS vdc_id, v.name AS vdc_name, min(ur.role_id) AS role_id\n"
    "    FROM management.user_role ur\n"
    "    JOIN management.user_role_scope urs\n"
    "        ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = 1\n"
    "    JOIN management.vdc v ON v.id = urs.value\n"
    "    WHERE ur.user_id = $1\n"
    "    GROUP BY urs.value, v.name\n"
    "    ORDER BY 1, 3\n"
    ") ";

// One dummy row that neither filters nor multiplies; $1 is still bound.
inline constexpr std::string_view kGrantsUnrestricted =
    "WITH grants_all AS (\n"
    "    SELECT $1::int AS _uid, 0 AS vdc_id, ''::text AS vdc_name, 0 AS role_id\n"
    ") ";

inline constexpr std::string_view kGrantsJoinTest = " AND a.vdc_id = m.vdc";

// The form `unrestricted` chooses.
constexpr std::string_view grants_cte(bool unrestricted) {
  return unrestricted ? kGrantsUnrestricted : kGrantsRoleScoped;
}

namespace detail {
// The texts one after the other, as one constant of the program.
template <const std::string_view&... Parts>
inline constexpr auto kJoined = [] {
  std::array<char, (Parts.size() + ... + 0)> out{};
  std::size_t at = 0;
  const auto append = [&](std::string_view part) {
    for (const char c : part) out[at++] = c;
  };
  (append(Parts), ...);
  return out;
}();
}  // namespace detail

// A role-scoped statement as one constant: the grants CTE, then `Select` ($1 the user).
template <const std::string_view& Select>
inline constexpr std::string_view kRoleScoped{detail::kJoined<kGrantsRoleScoped, Select>.data(),
                                              detail::kJoined<kGrantsRoleScoped, Select>.size()};

}  // namespace ndd::db::entities::vm
