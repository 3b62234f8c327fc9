#include "db/entities/security/events.hpp"

#include <charconv>

#include <fmt/format.h>

#include "db/tx.hpp"

namespace ndd::db::entities::security {

namespace {

using core::security::as_str;

// Runs a reader that may throw DecodeError (Row::get) and hands its error back as a value.
template <class T, class F>
Result<T, DbError> read_row(F read) {
  try {
    return read();
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

[[noreturn]] void throw_bad_value(std::string_view column, std::string_view text) {
  throw DecodeError(
      DbError::other(fmt::format("error occurred while decoding column \"{}\": cannot read \"{}\" as the field's type",
                                 column, text))
          .as(DbErrorKind::Query));
}

Timestamp get_ts(const Row& row, std::string_view column) {
  const auto text = row.get<std::string>(column);
  auto ts = parse_timestamptz(text);
  if (!ts) throw_bad_value(column, text);
  return *ts;
}

std::optional<IpNetwork> get_inet(const Row& row, std::string_view column) {
  auto text = row.get<std::optional<std::string>>(column);
  if (!text) return std::nullopt;
  auto ip = IpNetwork::parse_inet(*text);
  if (!ip) throw_bad_value(column, *text);
  return ip;
}

bool parse_digits(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

SecuritySecurityEventLogRow read_log_columns(const Row& row) {
  SecuritySecurityEventLogRow r;
  r.id = row.get<std::int64_t>("id");
  r.event_uuid = row.get<core::Uuid>("event_uuid");
  r.ts = get_ts(row, "ts");
  r.event_type = row.get<std::string>("event_type");
  r.category_id = row.get<std::int16_t>("category_id");
  r.severity_id = row.get<std::int16_t>("severity_id");
  r.user_id = row.get<std::optional<std::int32_t>>("user_id");
  r.username = row.get<std::optional<std::string>>("username");
  r.object_type = row.get<std::optional<std::string>>("object_type");
  r.object_id = row.get<std::optional<std::string>>("object_id");
  r.object_name = row.get<std::optional<std::string>>("object_name");
  r.result = row.get<std::string>("result");
  r.details = row.get<std::optional<nlohmann::json>>("details");
  r.remote_ip = get_inet(row, "remote_ip");
  r.request_id = row.get<std::optional<core::Uuid>>("request_id");
  r.record_hash = row.get<std::optional<std::string>>("record_hash");
  return r;
}

// The condition suffix placed right after "WHERE 1=1".
std::string condition_suffix(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return {};
  return fmt::format(" AND {}", fmt::join(conditions, " AND "));
}

template <class Row_, class F>
Result<std::vector<Row_>, DbError> collect(const Rows& rows, F read) {
  std::vector<Row_> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto r = read(row);
    if (!r) return unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class Row_, class F>
Result<std::optional<Row_>, DbError> first_of(Result<Rows, DbError> rows, F read) {
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<Row_>();
  auto r = read(*row);
  if (!r) return unexpected(r.error());
  return std::optional<Row_>(std::move(*r));
}

}  // namespace

// --- Values -----------------------------------------------------------------------------------

std::optional<Timestamp> parse_timestamptz(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS[.ffffff](+|-)HH[:MM[:SS]]
  if (text.size() < 22 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!parse_digits(text.substr(0, 4), y) || !parse_digits(text.substr(5, 2), mo) ||
      !parse_digits(text.substr(8, 2), d) || !parse_digits(text.substr(11, 2), h) ||
      !parse_digits(text.substr(14, 2), mi) || !parse_digits(text.substr(17, 2), s))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 6) return std::nullopt;
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int off_h = 0, off_m = 0, off_s = 0;
  if (pos + 2 > text.size() || !parse_digits(text.substr(pos, 2), off_h)) return std::nullopt;
  pos += 2;
  if (pos < text.size()) {
    if (text[pos] != ':' || pos + 3 > text.size() || !parse_digits(text.substr(pos + 1, 2), off_m)) return std::nullopt;
    pos += 3;
  }
  if (pos < text.size()) {
    if (text[pos] != ':' || pos + 3 > text.size() || !parse_digits(text.substr(pos + 1, 2), off_s)) return std::nullopt;
    pos += 3;
  }
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(s) + std::chrono::microseconds(micros);
  const auto offset = std::chrono::seconds(sign * (off_h * 3600 + off_m * 60 + off_s));
  return std::chrono::time_point_cast<std::chrono::microseconds>(local - offset);
}

std::string format_timestamptz(Timestamp ts) {
  const auto day = std::chrono::floor<std::chrono::days>(ts);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss tod(ts - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string IpNetwork::to_string() const { return fmt::format("{}/{}", address, prefix); }

std::optional<IpNetwork> IpNetwork::parse_inet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool v6 = text.find(':') != std::string_view::npos;
  IpNetwork ip;
  const auto slash = text.find('/');
  ip.address = std::string(text.substr(0, slash));
  ip.prefix = v6 ? 128 : 32;
  if (slash != std::string_view::npos) {
    int p = 0;
    if (!parse_digits(text.substr(slash + 1), p) || p < 0 || p > (v6 ? 128 : 32)) return std::nullopt;
    ip.prefix = static_cast<std::uint8_t>(p);
  }
  if (ip.address.empty()) return std::nullopt;
  return ip;
}

// --- Row readers ------------------------------------------------------------------------------

Result<SecuritySecurityEventLogRow, DbError> SecuritySecurityEventLogRow::from_query_result(const Row& row) {
  return read_row<SecuritySecurityEventLogRow>([&] { return read_log_columns(row); });
}

Result<SecurityEventListRow, DbError> SecurityEventListRow::from_query_result(const Row& row) {
  return read_row<SecurityEventListRow>([&] {
    SecurityEventListRow r;
    r.event = read_log_columns(row);
    r.acknowledged = row.get<bool>("acknowledged");
    return r;
  });
}

Result<SecuritySecurityEventAckRow, DbError> SecuritySecurityEventAckRow::from_query_result(const Row& row) {
  return read_row<SecuritySecurityEventAckRow>([&] {
    return SecuritySecurityEventAckRow{row.get<std::int32_t>("user_id"), row.get<std::int64_t>("event_id")};
  });
}

Result<SecuritySecurityEventTypeRow, DbError> SecuritySecurityEventTypeRow::from_query_result(const Row& row) {
  return read_row<SecuritySecurityEventTypeRow>([&] {
    SecuritySecurityEventTypeRow r;
    r.code = row.get<std::string>("code");
    r.category_id = row.get<std::int16_t>("category_id");
    r.name_ru = row.get<std::string>("name_ru");
    r.severity_id = row.get<std::int16_t>("severity_id");
    return r;
  });
}

Result<SecurityEventCategoryRow, DbError> SecurityEventCategoryRow::from_query_result(const Row& row) {
  return read_row<SecurityEventCategoryRow>([&] {
    return SecurityEventCategoryRow{row.get<std::int16_t>("id"), row.get<std::string>("code"),
                                    row.get<std::string>("name_ru")};
  });
}

Result<SecurityEventSeverityRow, DbError> SecurityEventSeverityRow::from_query_result(const Row& row) {
  return read_row<SecurityEventSeverityRow>([&] {
    return SecurityEventSeverityRow{row.get<std::int16_t>("id"), row.get<std::string>("code"),
                                    row.get<std::string>("name_ru"), row.get<std::int16_t>("level")};
  });
}

// --- Dictionary and catalogue reads -----------------------------------------------------------

constexpr std::string_view kFindEventType =
    "SELECT \"security_event_type\".\"code\", \"security_event_type\".\"category_id\", "
    "\"security_event_type\".\"name_ru\", \"security_event_type\".\"severity_id\" "
    "FROM \"security\".\"security_event_type\" WHERE \"security_event_type\".\"code\" = $1 LIMIT 1";

Result<std::optional<SecuritySecurityEventTypeRow>, DbError> find_security_event_type(Tx& tx, std::string_view code) {
  return first_of<SecuritySecurityEventTypeRow>(tx.query(kFindEventType, code),
                                                SecuritySecurityEventTypeRow::from_query_result);
}

constexpr std::string_view kFindCategoryById =
    "SELECT \"event_category\".\"id\", \"event_category\".\"code\", \"event_category\".\"name_ru\" "
    "FROM \"security\".\"event_category\" WHERE \"event_category\".\"id\" = $1 LIMIT 1";

Result<std::optional<SecurityEventCategoryRow>, DbError> find_event_category_by_id(Tx& tx, std::int16_t id) {
  return first_of<SecurityEventCategoryRow>(tx.query(kFindCategoryById, id), SecurityEventCategoryRow::from_query_result);
}

constexpr std::string_view kFindCategoryByCode =
    "SELECT \"event_category\".\"id\", \"event_category\".\"code\", \"event_category\".\"name_ru\" "
    "FROM \"security\".\"event_category\" WHERE \"event_category\".\"code\" = $1 LIMIT 1";

Result<std::optional<SecurityEventCategoryRow>, DbError> find_event_category_by_code(Tx& tx, std::string_view code) {
  return first_of<SecurityEventCategoryRow>(tx.query(kFindCategoryByCode, code),
                                            SecurityEventCategoryRow::from_query_result);
}

constexpr std::string_view kFindSeverityById =
    "SELECT \"event_severity\".\"id\", \"event_severity\".\"code\", \"event_severity\".\"name_ru\", "
    "\"event_severity\".\"level\" FROM \"security\".\"event_severity\" WHERE \"event_severity\".\"id\" = $1 LIMIT 1";

Result<std::optional<SecurityEventSeverityRow>, DbError> find_event_severity_by_id(Tx& tx, std::int16_t id) {
  return first_of<SecurityEventSeverityRow>(tx.query(kFindSeverityById, id), SecurityEventSeverityRow::from_query_result);
}

constexpr std::string_view kFindSeverityByCode =
    "SELECT \"event_severity\".\"id\", \"event_severity\".\"code\", \"event_severity\".\"name_ru\", "
    "\"event_severity\".\"level\" FROM \"security\".\"event_severity\" WHERE \"event_severity\".\"code\" = $1 LIMIT 1";

Result<std::optional<SecurityEventSeverityRow>, DbError> find_event_severity_by_code(Tx& tx, std::string_view code) {
  return first_of<SecurityEventSeverityRow>(tx.query(kFindSeverityByCode, code),
                                            SecurityEventSeverityRow::from_query_result);
}

constexpr std::string_view kFetchCategories =
    "SELECT \"event_category\".\"id\", \"event_category\".\"code\", \"event_category\".\"name_ru\" "
    "FROM \"security\".\"event_category\"";

Result<std::vector<SecurityEventCategoryRow>, DbError> fetch_event_categories(Tx& tx) {
  auto rows = tx.query(kFetchCategories);
  if (!rows) return unexpected(rows.error());
  return collect<SecurityEventCategoryRow>(*rows, SecurityEventCategoryRow::from_query_result);
}

constexpr std::string_view kFetchSeverities =
    "SELECT \"event_severity\".\"id\", \"event_severity\".\"code\", \"event_severity\".\"name_ru\", "
    "\"event_severity\".\"level\" FROM \"security\".\"event_severity\"";

Result<std::vector<SecurityEventSeverityRow>, DbError> fetch_event_severities(Tx& tx) {
  auto rows = tx.query(kFetchSeverities);
  if (!rows) return unexpected(rows.error());
  return collect<SecurityEventSeverityRow>(*rows, SecurityEventSeverityRow::from_query_result);
}

// --- Filtered count and page ------------------------------------------------------------------

Result<bool, DbError> build_security_event_filters(Tx& tx, const SecurityEventFilter& filter,
                                                   std::vector<std::string>& conditions, std::vector<Param>& values) {
  // Each value is appended before its condition, so its number is the list's size right after.
  if (filter.date_from) {
    values.emplace_back(*filter.date_from);
    conditions.push_back(fmt::format("sel.ts >= to_timestamp(${})::timestamptz", values.size()));
  }
  if (filter.date_to) {
    values.emplace_back(*filter.date_to);
    conditions.push_back(fmt::format("sel.ts <= to_timestamp(${})::timestamptz", values.size()));
  }
  if (!filter.category.empty()) {
    std::vector<std::int16_t> ids;
    for (auto category : filter.category) {
      auto row = find_event_category_by_code(tx, as_str(category));
      if (!row) return unexpected(row.error());
      if (*row) ids.push_back((*row)->id);
    }
    if (ids.empty()) return true;
    std::vector<std::string> placeholders;
    for (auto id : ids) {
      values.emplace_back(id);
      placeholders.push_back(fmt::format("${}", values.size()));
    }
    conditions.push_back(fmt::format("sel.category_id IN ({})", fmt::join(placeholders, ", ")));
  }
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
  if (filter.acknowledged) {
    values.emplace_back(filter.requesting_user_id);
    const auto clause = fmt::format(
        "EXISTS (SELECT 1 FROM security.security_event_ack sea_f WHERE sea_f.event_id = sel.id AND sea_f.user_id = ${})",
        values.size());
    conditions.push_back(*filter.acknowledged ? clause : fmt::format("NOT {}", clause));
  }
  return false;
}

constexpr std::string_view kCountEvents = "SELECT COUNT(*) AS count FROM security.security_event_log sel WHERE 1=1{}";

Result<std::int64_t, DbError> count_security_events(Tx& tx, const SecurityEventFilter& filter) {
  std::vector<std::string> conditions;
  std::vector<Param> values;
  auto nothing = build_security_event_filters(tx, filter, conditions, values);
  if (!nothing) return unexpected(nothing.error());
  if (*nothing) return 0;
  const auto sql = fmt::format(fmt::runtime(kCountEvents), condition_suffix(conditions));
  auto rows = tx.exec_params(sql, values);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  auto row = rows->first();
  if (!row) return 0;
  auto count = read_row<std::int64_t>([&] { return row->get<std::int64_t>("count"); });
  if (!count) return unexpected(count.error());
  return *count < 0 ? 0 : *count;
}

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
  values.emplace_back(filter.requesting_user_id);
  auto nothing = build_security_event_filters(tx, filter, conditions, values);
  if (!nothing) return unexpected(nothing.error());
  if (*nothing) return std::vector<SecurityEventListRow>{};
  const auto k = values.size();
  const auto sql = fmt::format(fmt::runtime(kListEvents), condition_suffix(conditions),
                               direction == SortDirection::Ascending ? "ASC" : "DESC", k + 1, k + 2);
  values.emplace_back(limit);
  values.emplace_back(offset);
  auto rows = tx.exec_params(sql, values);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  return collect<SecurityEventListRow>(*rows, SecurityEventListRow::from_query_result);
}

// --- The chain ---------------------------------------------------------------------------------

constexpr std::string_view kChainHead =
    "SELECT \"security_event_log\".\"record_hash\" FROM \"security\".\"security_event_log\" "
    "ORDER BY \"security_event_log\".\"id\" DESC LIMIT 1";

Result<std::optional<std::optional<std::string>>, DbError> fetch_chain_head_hash(Tx& tx) {
  auto rows = tx.query(kChainHead);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<std::optional<std::string>>();
  auto hash = read_row<std::optional<std::string>>([&] { return row->get<std::optional<std::string>>("record_hash"); });
  if (!hash) return unexpected(hash.error());
  return std::optional<std::optional<std::string>>(std::move(*hash));
}

constexpr std::string_view kNextEventId = "SELECT nextval('security.security_event_log_id_seq')";

Result<std::optional<std::int64_t>, DbError> next_security_event_id(Tx& tx) {
  auto rows = tx.query(kNextEventId);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return std::optional<std::int64_t>();
  auto id = read_row<std::int64_t>([&] { return row->get<std::int64_t>("nextval"); });
  if (!id) return unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

constexpr std::string_view kInsertEvent =
    "INSERT INTO \"security\".\"security_event_log\" (\"id\", \"event_uuid\", \"ts\", \"event_type\", "
    "\"category_id\", \"severity_id\", \"user_id\", \"username\", \"object_type\", \"object_id\", \"object_name\", "
    "\"result\", \"details\", \"remote_ip\", \"request_id\", \"record_hash\") "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
    "RETURNING \"id\", \"event_uuid\", \"ts\", \"event_type\", \"category_id\", \"severity_id\", \"user_id\", "
    "\"username\", \"object_type\", \"object_id\", \"object_name\", \"result\", \"details\", \"remote_ip\", "
    "\"request_id\", \"record_hash\"";

Result<SecuritySecurityEventLogRow, DbError> insert_security_event(Tx& tx, const SecuritySecurityEventLogRow& r) {
  std::optional<std::string> remote_ip;
  if (r.remote_ip) remote_ip = r.remote_ip->to_string();
  auto rows = tx.execute(kInsertEvent, r.id, r.event_uuid, format_timestamptz(r.ts), r.event_type, r.category_id,
                         r.severity_id, r.user_id, r.username, r.object_type, r.object_id, r.object_name, r.result,
                         r.details, remote_ip, r.request_id, r.record_hash);
  if (!rows) return unexpected(rows.error());
  auto row = rows->first();
  if (!row) return unexpected(DbError::not_inserted());
  return SecuritySecurityEventLogRow::from_query_result(*row);
}

}  // namespace ndd::db::entities::security
