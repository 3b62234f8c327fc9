/*
 * Reads and writes the security event log, the per-user acknowledgements and the type, category
 * and severity dictionaries, all through a transaction passed in by the caller. Result rows become
 * structs in decode functions that read columns by name inside decoding. The count, page and
 * export queries share one filter builder, which grows a condition list and a value list in step,
 * so placeholder numbers depend on what the caller has already put in the value list. Counting and
 * acknowledging critical events share one condition text that expects the user id as $1. Appending
 * an event takes separate calls for the head hash, the next id and the insert, which stores the id
 * and hash it is given.
 */
#include "db/entities/security/events.hpp"

#include <charconv>

#include <fmt/format.h>


namespace ndd::db::entities::security {

namespace {

using core::security::as_str;

// Succeeds only if the whole text is one number that fits an int: "24x" stops before the end and
// fails, and an overflow sets ec. A leading minus is accepted, so callers check the range
// themselves.
bool parse_digits(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An inet column as Inet: absent for NULL (or a column the statement does not return), a
// Query error for text that is no address.
std::optional<Inet> inet_field(const Row& row, std::string_view prefix, std::string_view column) {
  auto text = field<std::optional<std::string>>(row, prefix, column);
  if (!text) return std::nullopt;
  auto ip = Inet::parse_inet(*text);
  // Reports by exception, so inet_field has to run under decoding, as it does in both decode
  // functions that use read_log_columns.
  if (!ip) detail::throw_bad_value(prefixed_name(prefix, column), *text);
  return ip;
}

// Shared by the plain log row and the list row, so a new log column is read in one place. It must
// then also be added to the page, single-event and export selects and to the RETURNING list of the
// insert. Columns are found by name, so their order in a select does not matter.
SecuritySecurityEventLogRow read_log_columns(const Row& row, std::string_view p) {
  SecuritySecurityEventLogRow r;
  r.id = field<std::int64_t>(row, p, "id");
  r.event_uuid = field<core::Uuid>(row, p, "event_uuid");
  r.ts = field<Timestamp>(row, p, "ts");
  r.event_type = field<std::string>(row, p, "event_type");
  r.category_id = field<std::int16_t>(row, p, "category_id");
  r.severity_id = field<std::int16_t>(row, p, "severity_id");
  r.user_id = field<std::optional<std::int32_t>>(row, p, "user_id");
  r.username = field<std::optional<std::string>>(row, p, "username");
  r.object_type = field<std::optional<std::string>>(row, p, "object_type");
  r.object_id = field<std::optional<std::string>>(row, p, "object_id");
  r.object_name = field<std::optional<std::string>>(row, p, "object_name");
  r.result = field<std::string>(row, p, "result");
  r.details = field<std::optional<nlohmann::json>>(row, p, "details");
  r.remote_ip = inet_field(row, p, "remote_ip");
  r.request_id = field<std::optional<core::Uuid>>(row, p, "request_id");
  r.record_hash = field<std::optional<std::string>>(row, p, "record_hash");
  return r;
}

// The condition suffix placed right after "WHERE 1=1".
std::string condition_suffix(const std::vector<std::string>& conditions) {
  // No conditions give an empty suffix, which leaves "WHERE 1=1" valid as it stands. Two
  // conditions a and b give " AND a AND b".
  if (conditions.empty()) return {};
  return fmt::format(" AND {}", fmt::join(conditions, " AND "));
}

// The name read here has to match the "AS count" alias in kCountEvents.
struct SecurityEventCountRow {
  std::int64_t count = 0;
  static Result<SecurityEventCountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return SecurityEventCountRow{field<std::int64_t>(row, p, "count")}; });
  }
};

// Keeps a NULL hash as an empty optional, so fetch_chain_head_hash can tell a head row without a
// hash from a log without rows.
struct ChainHeadRow {
  std::optional<std::string> record_hash;
  static Result<ChainHeadRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return ChainHeadRow{field<std::optional<std::string>>(row, p, "record_hash")}; });
  }
};

// PostgreSQL names the column of an unaliased function call after the function, hence "nextval".
struct NextIdRow {
  std::int64_t nextval = 0;
  static Result<NextIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return NextIdRow{field<std::int64_t>(row, p, "nextval")}; });
  }
};

}  // namespace

// --- Values -----------------------------------------------------------------------------------

std::string Inet::to_string() const { return fmt::format("{}/{}", address, prefix); }

std::optional<Inet> Inet::parse_inet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool v6 = text.find(':') != std::string_view::npos;
  Inet ip;
  const auto slash = text.find('/');
  // Without a slash the position is npos, and substr then takes the whole text.
  ip.address = std::string(text.substr(0, slash));
  ip.prefix = v6 ? 128 : 32;
  if (slash != std::string_view::npos) {
    int p = 0;
    // The bounds also keep the narrowing cast below lossless, since 128 fits in eight bits. A
    // trailing slash with nothing after it fails in parse_digits.
    if (!parse_digits(text.substr(slash + 1), p) || p < 0 || p > (v6 ? 128 : 32)) return std::nullopt;
    ip.prefix = static_cast<std::uint8_t>(p);
  }
  // Catches text such as "/24", which has a valid prefix but nothing before the slash.
  if (ip.address.empty()) return std::nullopt;
  return ip;
}

// --- Row readers ------------------------------------------------------------------------------

Result<SecuritySecurityEventLogRow, DbError> SecuritySecurityEventLogRow::decode(const Row& row, std::string_view p) {
  return decoding([&] { return read_log_columns(row, p); });
}

// Needs a statement that computes the acknowledged column next to the log columns, as kListEvents
// and kFindEvent do. The flag is read as a plain bool because their CASE yields true or false,
// never NULL.
Result<SecurityEventListRow, DbError> SecurityEventListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    SecurityEventListRow r;
    r.event = read_log_columns(row, p);
    r.acknowledged = field<bool>(row, p, "acknowledged");
    return r;
  });
}

Result<SecuritySecurityEventAckRow, DbError> SecuritySecurityEventAckRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // The values are matched to members by position, so this order must follow the struct's
    // declaration.
    return SecuritySecurityEventAckRow{field<std::int32_t>(row, p, "user_id"), field<std::int64_t>(row, p, "event_id")};
  });
}

Result<SecuritySecurityEventTypeRow, DbError> SecuritySecurityEventTypeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Also positional: code and name_ru are both strings and the two ids are both 16-bit, so
    // reordering the members would still compile but swap the values.
    return SecuritySecurityEventTypeRow{field<std::string>(row, p, "code"), field<std::int16_t>(row, p, "category_id"),
                                        field<std::string>(row, p, "name_ru"),
                                        field<std::int16_t>(row, p, "severity_id")};
  });
}

Result<SecurityEventCategoryRow, DbError> SecurityEventCategoryRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SecurityEventCategoryRow{field<std::int16_t>(row, p, "id"), field<std::string>(row, p, "code"),
                                    field<std::string>(row, p, "name_ru")};
  });
}

Result<SecurityEventSeverityRow, DbError> SecurityEventSeverityRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // The id and level share one type here, so the member order matters in the same way.
    return SecurityEventSeverityRow{field<std::int16_t>(row, p, "id"), field<std::string>(row, p, "code"),
                                    field<std::string>(row, p, "name_ru"), field<std::int16_t>(row, p, "level")};
  });
}

// --- Dictionary and catalogue reads -----------------------------------------------------------

constexpr std::string_view kFindEventType =
    "SELECT \"security_event_type\".\"code\", \"security_event_type\".\"category_id\", "
    "\"security_event_type\".\"name_ru\", \"security_event_type\".\"severity_id\" "
    "FROM \"security\".\"security_event_type\" WHERE \"security_event_type\".\"code\" = $1 LIMIT 1";

// A code that is not in the dictionary is a success holding an empty optional, not an error. The
// other single-row lookups below follow the same rule.
Result<std::optional<SecuritySecurityEventTypeRow>, DbError> find_security_event_type(Tx& tx, std::string_view code) {
  return read_one<SecuritySecurityEventTypeRow>(tx, kFindEventType, code);
}

constexpr std::string_view kListEventTypes =
    "SELECT code, category_id, name_ru, severity_id FROM security.security_event_type ORDER BY code";

Result<std::vector<SecuritySecurityEventTypeRow>, DbError> list_security_event_types(Tx& tx) {
  return read_all<SecuritySecurityEventTypeRow>(tx, kListEventTypes);
}

constexpr std::string_view kFindCategoryById =
    "SELECT \"event_category\".\"id\", \"event_category\".\"code\", \"event_category\".\"name_ru\" "
    "FROM \"security\".\"event_category\" WHERE \"event_category\".\"id\" = $1 LIMIT 1";

Result<std::optional<SecurityEventCategoryRow>, DbError> find_event_category_by_id(Tx& tx, std::int16_t id) {
  return read_one<SecurityEventCategoryRow>(tx, kFindCategoryById, id);
}

constexpr std::string_view kFindCategoryByCode =
    "SELECT \"event_category\".\"id\", \"event_category\".\"code\", \"event_category\".\"name_ru\" "
    "FROM \"security\".\"event_category\" WHERE \"event_category\".\"code\" = $1 LIMIT 1";

Result<std::optional<SecurityEventCategoryRow>, DbError> find_event_category_by_code(Tx& tx, std::string_view code) {
  return read_one<SecurityEventCategoryRow>(tx, kFindCategoryByCode, code);
}

constexpr std::string_view kFindSeverityById =
    "SELECT \"event_severity\".\"id\", \"event_severity\".\"code\", \"event_severity\".\"name_ru\", "
    "\"event_severity\".\"level\" FROM \"security\".\"event_severity\" WHERE \"event_severity\".\"id\" = $1 LIMIT 1";

Result<std::optional<SecurityEventSeverityRow>, DbError> find_event_severity_by_id(Tx& tx, std::int16_t id) {
  return read_one<SecurityEventSeverityRow>(tx, kFindSeverityById, id);
}

constexpr std::string_view kFindSeverityByCode =
    "SELECT \"event_severity\".\"id\", \"event_severity\".\"code\", \"event_severity\".\"name_ru\", "
    "\"event_severity\".\"level\" FROM \"security\".\"event_severity\" WHERE \"event_severity\".\"code\" = $1 LIMIT 1";

Result<std::optional<SecurityEventSeverityRow>, DbError> find_event_severity_by_code(Tx& tx, std::string_view code) {
  return read_one<SecurityEventSeverityRow>(tx, kFindSeverityByCode, code);
}

// There is no ORDER BY, so the row order is up to the database; the severity list below is the
// same, while the event type list is sorted by code.
constexpr std::string_view kFetchCategories =
    "SELECT \"event_category\".\"id\", \"event_category\".\"code\", \"event_category\".\"name_ru\" "
    "FROM \"security\".\"event_category\"";

Result<std::vector<SecurityEventCategoryRow>, DbError> fetch_event_categories(Tx& tx) {
  return read_all<SecurityEventCategoryRow>(tx, kFetchCategories);
}

constexpr std::string_view kFetchSeverities =
    "SELECT \"event_severity\".\"id\", \"event_severity\".\"code\", \"event_severity\".\"name_ru\", "
    "\"event_severity\".\"level\" FROM \"security\".\"event_severity\"";

Result<std::vector<SecurityEventSeverityRow>, DbError> fetch_event_severities(Tx& tx) {
  return read_all<SecurityEventSeverityRow>(tx, kFetchSeverities);
}

// --- Filtered count and page ------------------------------------------------------------------

Result<bool, DbError> build_security_event_filters(Tx& tx, const SecurityEventFilter& filter,
                                                   std::vector<std::string>& conditions, std::vector<Param>& values) {
  // Each value is appended before its condition, so its number is the list's size right after.
  if (filter.date_from) {
    // to_timestamp reads the bound value as seconds since the Unix epoch. In a count this value
    // becomes $1, but in a page query, where the user id is already in the list, it becomes $2.
    values.emplace_back(*filter.date_from);
    conditions.push_back(fmt::format("sel.ts >= to_timestamp(${})::timestamptz", values.size()));
  }
  if (filter.date_to) {
    values.emplace_back(*filter.date_to);
    // Both date bounds are inclusive, so equal bounds still match events at exactly that moment.
    conditions.push_back(fmt::format("sel.ts <= to_timestamp(${})::timestamptz", values.size()));
  }
  // An empty category list means no restriction, unlike a list whose codes are all unknown, which
  // matches nothing.
  if (!filter.category.empty()) {
    std::vector<std::int16_t> ids;
    for (auto category : filter.category) {
      // Runs one lookup per requested category on the same transaction, and the first failure ends
      // the build with that error.
      auto row = find_event_category_by_code(tx, as_str(category));
      if (!row) return unexpected(row.error());
      // A code missing from the dictionary is dropped, and the remaining ones still filter.
      if (*row) ids.push_back((*row)->id);
    }
    // True tells the caller that no event can match, so it skips its query. Going on would produce
    // "IN ()", which is not valid SQL, and leaving the condition out would widen the result
    // instead. The lists may already hold date conditions at this point, so they are not to be
    // used after a true result.
    if (ids.empty()) return true;
    std::vector<std::string> placeholders;
    // With one date value already bound, ids 3 and 5 take $2 and $3 and the condition reads
    // "sel.category_id IN ($2, $3)".
    for (auto id : ids) {
      values.emplace_back(id);
      placeholders.push_back(fmt::format("${}", values.size()));
    }
    conditions.push_back(fmt::format("sel.category_id IN ({})", fmt::join(placeholders, ", ")));
  }
  // Severities follow the category steps: look up the codes, drop unknown ones, and report that
  // nothing matches if none is left.
  if (!filter.severity.empty()) {
    std::vector<std::int16_t> ids;
    for (auto severity : filter.severity) {
      auto row = find_event_severity_by_code(tx, as_str(severity));
      if (!row) return unexpected(row.error());
      if (*row) ids.push_back((*row)->id);
    }
    if (ids.empty()) return true;
    std::vector<std::string> placeholders;
    for (auto id : ids) {
      values.emplace_back(id);
      placeholders.push_back(fmt::format("${}", values.size()));
    }
    conditions.push_back(fmt::format("sel.severity_id IN ({})", fmt::join(placeholders, ", ")));
  }
  if (filter.user_id) {
    values.emplace_back(*filter.user_id);
    conditions.push_back(fmt::format("sel.user_id = ${}", values.size()));
  }
  if (filter.event_type) {
    values.emplace_back(as_str(*filter.event_type));
    conditions.push_back(fmt::format("sel.event_type = ${}", values.size()));
  }
  if (filter.result) {
    values.emplace_back(*filter.result);
    conditions.push_back(fmt::format("sel.result = ${}", values.size()));
  }
  // The filter has three states: unset adds no condition, true keeps events this user has
  // acknowledged, and false keeps those the user has not. Acknowledgements by other users play no
  // part.
  if (filter.acknowledged) {
    // The user id is bound here even when the page query already holds it as $1, because the count
    // and export queries do not, and the builder makes no assumption about earlier values.
    values.emplace_back(filter.requesting_user_id);
    const auto clause = fmt::format(
        "EXISTS (SELECT 1 FROM security.security_event_ack sea_f WHERE sea_f.event_id = sel.id AND sea_f.user_id = ${})",
        values.size());
    conditions.push_back(*filter.acknowledged ? clause : fmt::format("NOT {}", clause));
  }
  // False means the query has to run, even when no filter was set and the condition list is empty.
  return false;
}

// The braces are filled by fmt and the $ numbers by the database, so filter values stay bound
// parameters and never enter the SQL text.
constexpr std::string_view kCountEvents = "SELECT COUNT(*) AS count FROM security.security_event_log sel WHERE 1=1{}";

Result<std::int64_t, DbError> count_security_events(Tx& tx, const SecurityEventFilter& filter) {
  std::vector<std::string> conditions;
  std::vector<Param> values;
  auto nothing = build_security_event_filters(tx, filter, conditions, values);
  if (!nothing) return unexpected(nothing.error());
  if (*nothing) return 0;
  // fmt::runtime turns off the compile-time check of the format string, so the {} slots and the
  // arguments must be kept in step by hand. A missing argument would throw at run time.
  const auto sql = fmt::format(fmt::runtime(kCountEvents), condition_suffix(conditions));
  auto row = read_one_params<SecurityEventCountRow>(tx, sql, values);
  if (!row) return unexpected(std::move(row.error()));
  // COUNT returns one row even for an empty log, so this and the clamp below are only fallbacks.
  if (!*row) return 0;
  return (*row)->count < 0 ? 0 : (*row)->count;
}

// The user id sits in the join condition rather than in WHERE, so events without an
// acknowledgement by this user stay in the result with a false flag. The join counts on at most
// one acknowledgement per user and event, since a second one would repeat the event.
constexpr std::string_view kListEvents =
    "SELECT\n"
    "    sel.id, sel.event_uuid, sel.ts, sel.event_type, sel.category_id, sel.severity_id,\n"
    "    sel.user_id, sel.username, sel.object_type, sel.object_id, sel.object_name,\n"
    "    sel.result, sel.details, sel.remote_ip, sel.request_id, sel.record_hash,\n"
    "    CASE WHEN sea.event_id IS NOT NULL THEN true ELSE false END AS acknowledged\n"
    "FROM security.security_event_log sel\n"
    "LEFT JOIN security.security_event_ack sea\n"
    "    ON sea.event_id = sel.id AND sea.user_id = $1\n"
    "WHERE 1=1{}\n"
    "ORDER BY sel.id {} LIMIT ${} OFFSET ${}";

Result<std::vector<SecurityEventListRow>, DbError> list_security_events(Tx& tx, const SecurityEventFilter& filter,
                                                                         SortDirection direction, std::int64_t limit,
                                                                         std::int64_t offset) {
  std::vector<std::string> conditions;
  std::vector<Param> values;
  // Must go in before the filters are built, because kListEvents refers to the user id as $1 and
  // the builder numbers onward from the list's size.
  values.emplace_back(filter.requesting_user_id);
  auto nothing = build_security_event_filters(tx, filter, conditions, values);
  if (!nothing) return unexpected(nothing.error());
  if (*nothing) return std::vector<SecurityEventListRow>{};
  // Taken before limit and offset are appended, as they get the next two numbers. With the user id
  // and one result filter bound, k is 2 and the text ends in "LIMIT $3 OFFSET $4".
  const auto k = values.size();
  // A sort direction cannot be a bound parameter, so it is written into the text as one of two
  // fixed words.
  const auto sql = fmt::format(fmt::runtime(kListEvents), condition_suffix(conditions),
                               direction == SortDirection::Ascending ? "ASC" : "DESC", k + 1, k + 2);
  // Limit goes before offset, to match k + 1 and k + 2 in the text.
  values.emplace_back(limit);
  values.emplace_back(offset);
  return read_all_params<SecurityEventListRow>(tx, sql, values);
}

// Uses the same join as the page query so that one row type serves both. An event the user has not
// acknowledged is still found, with the flag false.
constexpr std::string_view kFindEvent =
    "SELECT\n"
    "    sel.id, sel.event_uuid, sel.ts, sel.event_type, sel.category_id, sel.severity_id,\n"
    "    sel.user_id, sel.username, sel.object_type, sel.object_id, sel.object_name,\n"
    "    sel.result, sel.details, sel.remote_ip, sel.request_id, sel.record_hash,\n"
    "    CASE WHEN sea.event_id IS NOT NULL THEN true ELSE false END AS acknowledged\n"
    "FROM security.security_event_log sel\n"
    "LEFT JOIN security.security_event_ack sea\n"
    "    ON sea.event_id = sel.id AND sea.user_id = $1\n"
    "WHERE sel.id = $2";

Result<std::optional<SecurityEventListRow>, DbError> find_security_event(Tx& tx, std::int32_t requesting_user_id,
                                                                         std::int64_t id) {
  // The arguments bind by position: the user id is $1 in the join and the event id is $2.
  return read_one<SecurityEventListRow>(tx, kFindEvent, requesting_user_id, id);
}

// Has no acknowledgement join, so no number is reserved for a user id and the rows decode as plain
// log rows. The fixed ascending id order lets a caller step through the log by raising the offset.
constexpr std::string_view kExportEvents =
    "SELECT sel.id, sel.event_uuid, sel.ts, sel.event_type, sel.category_id, sel.severity_id, sel.user_id, "
    "sel.username, sel.object_type, sel.object_id, sel.object_name, sel.result, sel.details, sel.remote_ip, "
    "sel.request_id, sel.record_hash FROM security.security_event_log sel WHERE 1=1{} ORDER BY sel.id ASC "
    "LIMIT ${} OFFSET ${}";

Result<std::vector<SecuritySecurityEventLogRow>, DbError> export_security_events(Tx& tx,
                                                                                const SecurityEventFilter& filter,
                                                                                std::int64_t limit,
                                                                                std::int64_t offset) {
  std::vector<std::string> conditions;
  std::vector<Param> values;
  auto nothing = build_security_event_filters(tx, filter, conditions, values);
  if (!nothing) return unexpected(nothing.error());
  if (*nothing) return std::vector<SecuritySecurityEventLogRow>{};
  // Nothing is bound ahead of the filters here, so without any filter k is 0 and the text ends in
  // "LIMIT $1 OFFSET $2".
  const auto k = values.size();
  const auto sql = fmt::format(fmt::runtime(kExportEvents), condition_suffix(conditions), k + 1, k + 2);
  values.emplace_back(limit);
  values.emplace_back(offset);
  return read_all_params<SecuritySecurityEventLogRow>(tx, sql, values);
}

// Any statement using this text must alias the log as sel and bind the user id as $1. The severity
// ids are written in directly as "IN (0, 1, 2)", so they take no placeholder numbers.
std::string critical_unacked_condition() {
  static constexpr std::int16_t kCriticalSeverityIds[] = {0, 1, 2};
  return fmt::format(
      "sel.severity_id IN ({}) AND NOT EXISTS ( SELECT 1 FROM security.security_event_ack sea WHERE sea.event_id = "
      "sel.id AND sea.user_id = $1 )",
      fmt::join(kCriticalSeverityIds, ", "));
}

// An empty id list does not mean nothing to do: it acknowledges every critical event the user has
// not yet acknowledged. The result counts rows really inserted, so pairs skipped by ON CONFLICT DO
// NOTHING are not included.
Result<std::uint64_t, DbError> acknowledge_security_events(Tx& tx, std::int32_t user_id,
                                                           const std::vector<std::int64_t>& event_ids) {
  std::vector<Param> values;
  values.emplace_back(user_id);
  if (event_ids.empty()) {
    const auto sql = fmt::format(
        "INSERT INTO security.security_event_ack (user_id, event_id) SELECT $1, sel.id FROM "
        "security.security_event_log sel WHERE {} ON CONFLICT DO NOTHING",
        critical_unacked_condition());
    // The list holds just the user id at this point, which is the one parameter the shared
    // condition needs.
    return rows_affected_params(tx, sql, values);
  }
  // A statement carries at most 65535 parameters: a long list goes in batches of one transaction.
  constexpr std::size_t kBatch = 10000;
  std::uint64_t inserted = 0;
  // For 25000 ids the ranges are 0 to 10000, 10000 to 20000 and 20000 to 25000, the end being
  // exclusive. A full batch binds 10001 values: the user id once and one per event.
  for (std::size_t from = 0; from < event_ids.size(); from += kBatch) {
    const std::size_t to = std::min(event_ids.size(), from + kBatch);
    // Keeps the user id in first place and drops the previous batch's ids, so $1 stays the same
    // and event ids start again at $2.
    values.erase(values.begin() + 1, values.end());
    std::vector<std::string> tuples;
    tuples.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      values.emplace_back(event_ids[i]);
      // The tuples share $1 for the user: the first is ($1, $2), the second ($1, $3).
      tuples.push_back(fmt::format("($1, ${})", values.size()));
    }
    const auto sql = fmt::format(
        "INSERT INTO security.security_event_ack (user_id, event_id) VALUES {} ON CONFLICT DO NOTHING",
        fmt::join(tuples, ", "));
    auto batch = rows_affected_params(tx, sql, values);
    // Leaves at once without the count so far. Earlier batches ran in the same transaction, so
    // whether they are kept depends on how the caller ends it.
    if (!batch) return batch;
    inserted += *batch;
  }
  return inserted;
}

namespace {
// Gives CriticalUnacked the decode function that read_one works with. The latest_id is optional
// because MAX over no rows is NULL, while COUNT is then 0.
struct CriticalUnackedRow {
  CriticalUnacked value;
  static Result<CriticalUnackedRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return CriticalUnackedRow{
          {field<std::int64_t>(row, p, "count"), field<std::optional<std::int64_t>>(row, p, "latest_id")}};
    });
  }
};
}  // namespace

// Uses the same condition as acknowledge_security_events with an empty list, so it counts the rows
// that such a call would insert.
Result<CriticalUnacked, DbError> count_critical_unacked(Tx& tx, std::int32_t user_id) {
  const auto sql = fmt::format(
      "SELECT COUNT(*) AS count, MAX(sel.id) AS latest_id FROM security.security_event_log sel WHERE {}",
      critical_unacked_condition());
  auto row = read_one<CriticalUnackedRow>(tx, sql, user_id);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return CriticalUnacked{};
  return (*row)->value;
}

// --- The chain ---------------------------------------------------------------------------------

constexpr std::string_view kChainHead =
    "SELECT \"security_event_log\".\"record_hash\" FROM \"security\".\"security_event_log\" "
    "ORDER BY \"security_event_log\".\"id\" DESC LIMIT 1";

// The two optional levels carry different facts: an empty outer one means the log has no rows, and
// an empty inner one means the newest row has a NULL hash. The newest row is the one with the
// highest id, not the latest ts.
Result<std::optional<std::optional<std::string>>, DbError> fetch_chain_head_hash(Tx& tx) {
  auto head = read_one<ChainHeadRow>(tx, kChainHead);
  if (!head) return unexpected(std::move(head.error()));
  // The full type is written out so that this is an empty outer level and not a present head
  // without a hash.
  if (!*head) return std::optional<std::optional<std::string>>();
  return std::optional<std::optional<std::string>>(std::move((*head)->record_hash));
}

// A sequence does not roll back with its transaction, so an id drawn here and not used leaves a
// gap in the log's ids.
constexpr std::string_view kNextEventId = "SELECT nextval('security.security_event_log_id_seq')";

// Draws the id ahead of the insert, which binds it explicitly from r.id instead of letting the
// database assign one.
Result<std::optional<std::int64_t>, DbError> next_security_event_id(Tx& tx) {
  auto id = read_one<NextIdRow>(tx, kNextEventId);
  if (!id) return unexpected(std::move(id.error()));
  if (!*id) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*id)->nextval);
}

constexpr std::string_view kInsertEvent =
    "INSERT INTO \"security\".\"security_event_log\" (\"id\", \"event_uuid\", \"ts\", \"event_type\", "
    "\"category_id\", \"severity_id\", \"user_id\", \"username\", \"object_type\", \"object_id\", \"object_name\", "
    "\"result\", \"details\", \"remote_ip\", \"request_id\", \"record_hash\") "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
    "RETURNING \"id\", \"event_uuid\", \"ts\", \"event_type\", \"category_id\", \"severity_id\", \"user_id\", "
    "\"username\", \"object_type\", \"object_id\", \"object_name\", \"result\", \"details\", \"remote_ip\", "
    "\"request_id\", \"record_hash\"";

// The sixteen arguments must follow the column list of kInsertEvent in order. The returned row is
// decoded from RETURNING, so the caller gets the values as the database stored them rather than a
// copy of r.
Result<SecuritySecurityEventLogRow, DbError> insert_security_event(Tx& tx, const SecuritySecurityEventLogRow& r) {
  std::optional<std::string> remote_ip;
  if (r.remote_ip) remote_ip = r.remote_ip->to_string();
  auto rows = tx.execute(kInsertEvent, r.id, r.event_uuid, format_timestamptz(r.ts), r.event_type, r.category_id,
                         r.severity_id, r.user_id, r.username, r.object_type, r.object_id, r.object_name, r.result,
                         r.details, remote_ip, r.request_id, r.record_hash);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  // A statement that succeeds but returns no row becomes an error of its own, so a success result
  // means there is a stored row to decode.
  if (!row) return unexpected(DbError::not_inserted());
  return SecuritySecurityEventLogRow::decode(*row);
}

}  // namespace ndd::db::entities::security
