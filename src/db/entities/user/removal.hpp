// The statements of a user's removal besides sessions and role assignments (which have their own
// stores): the user's objects handed over to the built-in account 1, and the account made
// inactive under a changed name so that its login name is free again.
#pragma once

#include <cstdint>

#include "db/entities/common.hpp"

namespace ndd::db::entities::user {

// network.network_instance.creator, network.an_edge.owner and vm.os_profile.owner of the user set
// to account 1, in that order; the rows changed, all three together.
Result<std::uint64_t, DbError> hand_over_owned_objects(Tx& tx, std::int32_t user_id);

// Marks the account inactive, stamps `modified` with the transaction's time and appends
// "_inact_<Unix seconds>" to its name; the rows changed (0: no such account).
Result<std::uint64_t, DbError> deactivate_user(Tx& tx, std::int32_t user_id);

}  // namespace ndd::db::entities::user
