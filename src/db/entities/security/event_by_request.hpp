// Whether the hash-chained log holds an event of one type for one API request: how a removal
// started before a stop tells that its completion was already recorded.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::security {

// The number of security.security_event_log rows with that event_type code and request_id.
Result<std::int64_t, DbError> find_security_event_by_request(Tx& tx, std::string_view event_type,
                                                             const core::Uuid& request_id);

}  // namespace ndd::db::entities::security
