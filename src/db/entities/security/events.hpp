// The security event tables of the security database: the hash-chained log, the per-user
// acknowledgements, the event type catalogue and the category and severity dictionaries, with the
// filtered count and page queries of the security methods and the reads and the insert of the
// log's writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/security/event_types.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::security {

// An inet value: the address and its prefix length. PostgreSQL prints a host without its prefix;
// the log always shows one (32 for IPv4, 128 for IPv6 unless stored otherwise), since the record
// hash and the archive files carry it.
struct Inet {
  std::string address;
  std::uint8_t prefix = 32;

  // "10.0.0.5/32", "::1/128"
  std::string to_string() const;
  // inet output text ("10.0.0.5", "10.0.0.0/24", "::1").
  static std::optional<Inet> parse_inet(std::string_view text);
  bool operator==(const Inet&) const = default;
};

// One row of security.security_event_log.
struct SecuritySecurityEventLogRow {
  std::int64_t id = 0;
  core::Uuid event_uuid;
  Timestamp ts{};
  std::string event_type;
  std::int16_t category_id = 0;
  std::int16_t severity_id = 0;
  std::optional<std::int32_t> user_id;
  std::optional<std::string> username;
  std::optional<std::string> object_type;
  std::optional<std::string> object_id;
  std::optional<std::string> object_name;
  std::string result;
  std::optional<nlohmann::json> details;
  std::optional<Inet> remote_ip;
  std::optional<core::Uuid> request_id;
  std::optional<std::string> record_hash;

  // The 16 columns by name; the first that is missing, NULL where it may not be, or of another
  // type ends the read with its error.
  static Result<SecuritySecurityEventLogRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// A stored event with the requesting user's acknowledgement: the row of the page query and of
// the single-event query.
struct SecurityEventListRow {
  SecuritySecurityEventLogRow event;
  bool acknowledged = false;

  static Result<SecurityEventListRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// One row of security.security_event_ack.
struct SecuritySecurityEventAckRow {
  std::int32_t user_id = 0;
  std::int64_t event_id = 0;

  static Result<SecuritySecurityEventAckRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// One row of security.security_event_type, the catalogue.
struct SecuritySecurityEventTypeRow {
  std::string code;
  std::int16_t category_id = 0;
  std::string name_ru;
  std::int16_t severity_id = 0;

  static Result<SecuritySecurityEventTypeRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct SecurityEventCategoryRow {
  std::int16_t id = 0;
  std::string code;
  std::string name_ru;

  static Result<SecurityEventCategoryRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

struct SecurityEventSeverityRow {
  std::int16_t id = 0;
  std::string code;
  std::string name_ru;
  std::int16_t level = 0;

  static Result<SecurityEventSeverityRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The filter of the list and export methods; an absent value or an empty list adds no condition.
struct SecurityEventFilter {
  std::optional<std::int64_t> date_from;  // Unix seconds, inclusive
  std::optional<std::int64_t> date_to;    // Unix seconds, inclusive
  std::vector<core::security::EventCategory> category;
  std::vector<core::security::EventSeverity> severity;
  std::optional<std::string> result;
  std::optional<std::int32_t> user_id;
  // Whose acknowledgements count; always present.
  std::int32_t requesting_user_id = 0;
  std::optional<bool> acknowledged;
  std::optional<core::security::SecurityEventType> event_type;
};

enum class SortDirection { Ascending, Descending };

// Appends the filter's conditions and bound values to the caller's lists; numbering continues
// after the values already there. Returns true (matches nothing) when every listed category, or
// every listed severity, is missing from its table: the caller then runs no statement on the
// log. A lookup's error is returned at once, the lists holding what was appended before it.
Result<bool, DbError> build_security_event_filters(Tx& tx, const SecurityEventFilter& filter,
                                                   std::vector<std::string>& conditions, std::vector<Param>& values);

// The number of matching events, never negative.
Result<std::int64_t, DbError> count_security_events(Tx& tx, const SecurityEventFilter& filter);

// One page of matching events by id in `direction`, each with the requesting user's
// acknowledgement; `limit` and `offset` are bounded by the calling method.
Result<std::vector<SecurityEventListRow>, DbError> list_security_events(Tx& tx, const SecurityEventFilter& filter,
                                                                         SortDirection direction, std::int64_t limit,
                                                                         std::int64_t offset);

// One stored event with the requesting user's acknowledgement; none when no event has this id.
Result<std::optional<SecurityEventListRow>, DbError> find_security_event(Tx& tx, std::int32_t requesting_user_id,
                                                                         std::int64_t id);

// Matching events by ascending id, at most `limit` after skipping `offset`, for a file export.
Result<std::vector<SecuritySecurityEventLogRow>, DbError> export_security_events(Tx& tx,
                                                                                const SecurityEventFilter& filter,
                                                                                std::int64_t limit,
                                                                                std::int64_t offset);

// The events of severity ids 0, 1 and 2 (emergency, alert, critical) that the user bound as $1
// has not acknowledged, as a condition on the alias `sel`.
std::string critical_unacked_condition();

// Acknowledges, for the user, every event named (repeats collapse) or, with no ids, every critical
// event not yet acknowledged; pairs that exist already are skipped. One statement: all rows or
// none. Returns the number of rows inserted.
Result<std::uint64_t, DbError> acknowledge_security_events(Tx& tx, std::int32_t user_id,
                                                           const std::vector<std::int64_t>& event_ids);

struct CriticalUnacked {
  std::int64_t count = 0;
  std::optional<std::int64_t> latest_id;  // the greatest id among them
};
// The critical events that the user has not acknowledged, over the whole log.
Result<CriticalUnacked, DbError> count_critical_unacked(Tx& tx, std::int32_t user_id);

// --- Reads and the insert of the log's writer, verifier and notification ----------------------

// The catalogue row of a type code; none when the catalogue has no such type.
Result<std::optional<SecuritySecurityEventTypeRow>, DbError> find_security_event_type(Tx& tx, std::string_view code);
// The whole catalogue of event types, by code.
Result<std::vector<SecuritySecurityEventTypeRow>, DbError> list_security_event_types(Tx& tx);
Result<std::optional<SecurityEventCategoryRow>, DbError> find_event_category_by_id(Tx& tx, std::int16_t id);
Result<std::optional<SecurityEventCategoryRow>, DbError> find_event_category_by_code(Tx& tx, std::string_view code);
Result<std::optional<SecurityEventSeverityRow>, DbError> find_event_severity_by_id(Tx& tx, std::int16_t id);
Result<std::optional<SecurityEventSeverityRow>, DbError> find_event_severity_by_code(Tx& tx, std::string_view code);
// Every row of the dictionary, in no particular order.
Result<std::vector<SecurityEventCategoryRow>, DbError> fetch_event_categories(Tx& tx);
Result<std::vector<SecurityEventSeverityRow>, DbError> fetch_event_severities(Tx& tx);

// The record_hash of the row with the greatest id: none when the log is empty; an inner none when
// that row's hash is NULL.
Result<std::optional<std::optional<std::string>>, DbError> fetch_chain_head_hash(Tx& tx);

// A new id from security.security_event_log_id_seq; none when the statement returned no row.
Result<std::optional<std::int64_t>, DbError> next_security_event_id(Tx& tx);

// Inserts the row with every one of its 16 columns given and returns the row as stored.
Result<SecuritySecurityEventLogRow, DbError> insert_security_event(Tx& tx, const SecuritySecurityEventLogRow& row);

}  // namespace ndd::db::entities::security
