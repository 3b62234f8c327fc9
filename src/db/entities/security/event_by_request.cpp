/*
 * Counts, inside the caller's transaction, the log rows that carry both a given event type and a
 * given request id, and hands back the number or the query's error.
 */
#include "db/entities/security/event_by_request.hpp"

#include <string>

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::security {

constexpr std::string_view kFindSecurityEventByRequest =
    "SELECT count(*) AS num_items FROM (SELECT 1 FROM security.security_event_log WHERE event_type = $1 AND "
    "request_id = $2) AS matching";

Result<std::int64_t, DbError> find_security_event_by_request(Tx& tx, std::string_view event_type,
                                                             const core::Uuid& request_id) {
  return decoding([&]() -> Result<std::int64_t, DbError> {
    auto rows = tx.query(kFindSecurityEventByRequest, std::string(event_type), request_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // An aggregate returns a row even with no match, so the 0 fallback only covers an empty
    // result.
    return row ? row->get<std::int64_t>("num_items") : 0;
  });
}

}  // namespace ndd::db::entities::security
