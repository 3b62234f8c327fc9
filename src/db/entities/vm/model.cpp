/*
 * Describes tables as column lists and builds parameterised SQL from them, then decodes result
 * rows into records. An SqlExpr collects text pieces and values without numbers; Select and
 * UpdateMany join such fragments in SQL clause order, and only the final build() gives the values
 * their $n placeholders. The column enums index the column arrays, so array order is part of the
 * contract. Read and write rules on a column decide where a cast is added. The finished Statement
 * goes to query or execute, which run it on the caller's handle.
 */
#include "db/entities/vm/model.hpp"

#include <array>

namespace ndd::db::entities::vm {

namespace {

// Quotes the two names separately, so the dot stays a separator. Column references pass only the
// table name, without schema, which works because FROM "vm"."machine" makes the table known as
// "machine". Two joined tables with the same name would therefore be ambiguous.
std::string qualified(std::string_view table, std::string_view column) {
  return quote_identifier(table) + "." + quote_identifier(column);
}

using T = ColumnType;
// Names for the nullability argument of ColumnDef; the row records below use std::optional for the
// columns marked kOpt.
constexpr bool kOpt = true;
constexpr bool kReq = false;

// column(MachineColumn) casts the enumerator to an index into this array, so an entry may only be
// added, moved or removed together with its enumerator, and VmMachineRow::from_row has to follow.
// The vnc_host entry is read as text and written through a cast to inet, so the C++ side deals in
// strings only.
constexpr std::array kMachineColumns{
    ColumnDef{"id", T::Int4, kReq},
    ColumnDef{"vdc", T::Int4, kReq},
    ColumnDef{"name", T::Text, kReq},
    ColumnDef{"status", T::Int4, kReq},
    ColumnDef{"os_type", T::Int4, kReq},
    ColumnDef{"os_profile", T::Uuid, kOpt},
    ColumnDef{"hw_version", T::Int2, kOpt},
    ColumnDef{"locked", T::Bool, kOpt},
    ColumnDef{"create_completed", T::Bool, kOpt},
    ColumnDef{"memory_count", T::Int8, kReq},
    ColumnDef{"cpu_count", T::Int4, kReq},
    ColumnDef{"pool", T::Numeric, kReq},
    ColumnDef{"rhost", T::Int4, kOpt},
    ColumnDef{"last_node", T::Int4, kOpt},
    ColumnDef{"nvme", T::Bool, kReq},
    ColumnDef{"vcpu_class", T::Int4, kReq},
    ColumnDef{"service", T::Int4, kReq},
    ColumnDef{"gi_object", T::Bool, kOpt},
    ColumnDef{"modified", T::TimestampTz, kReq},
    ColumnDef{"created", T::TimestampTz, kReq},
    ColumnDef{"description", T::Text, kOpt},
    ColumnDef{"root_dataset", T::Numeric, kOpt},
    ColumnDef{"vnc_host", T::Text, kOpt, ReadRule::CastText, WriteRule::CastInet},
    ColumnDef{"vnc_port", T::Int4, kOpt},
    ColumnDef{"disk_sequencer", T::Int4, kOpt},
    ColumnDef{"cpu_priority", T::Int4, kReq},
    ColumnDef{"boot_media", T::Int4, kReq},
    ColumnDef{"txt_console_port", T::Int4, kOpt},
    ColumnDef{"hv_flt_sigabort_interval", T::Int4, kOpt},
    ColumnDef{"hv_flt_sigabort_restarts", T::Int4, kOpt},
    ColumnDef{"balloon_slot", T::Int4, kOpt},
    ColumnDef{"balloon_bytes_req", T::Int8, kOpt},
    ColumnDef{"extra_opts", T::Text, kOpt},
    ColumnDef{"sockets", T::Int2, kOpt},
    ColumnDef{"cores", T::Int2, kOpt},
    ColumnDef{"threads", T::Int2, kOpt},
    ColumnDef{"guest", T::Json, kOpt},
    ColumnDef{"cloned_from", T::Int4, kOpt},
};
// Catches an entry added or lost, but not two entries swapped; order has to be checked by hand
// against the enum.
static_assert(kMachineColumns.size() == 38);

// Indexed by OsProfileColumn under the same ordering rule as the machine columns. The type and the
// OS name are separate nullable references here, type_id and os_name.
constexpr std::array kOsProfileColumns{
    ColumnDef{"id", T::Uuid, kReq},
    ColumnDef{"name", T::Text, kReq},
    ColumnDef{"os_name", T::Int4, kOpt},
    ColumnDef{"guest_customization", T::Int4, kReq},
    ColumnDef{"def_hv_flt_sigabort_interval", T::Int4, kOpt},
    ColumnDef{"def_hv_flt_sigabort_restarts", T::Int4, kOpt},
    ColumnDef{"uefi", T::Int4, kReq},
    ColumnDef{"extra_opts", T::Text, kOpt},
    ColumnDef{"params", T::Text, kOpt},
    ColumnDef{"description", T::Text, kOpt},
    ColumnDef{"type_id", T::Int4, kOpt},
    ColumnDef{"min_size", T::Int8, kOpt},
    ColumnDef{"sector_size_logical", T::Int4, kOpt},
    ColumnDef{"sector_size_physical", T::Int4, kOpt},
    ColumnDef{"zvol", T::Text, kOpt},
    ColumnDef{"incarnation", T::TimestampTz, kOpt},
    ColumnDef{"owner", T::Int4, kOpt},
    ColumnDef{"private", T::Bool, kOpt},
    ColumnDef{"version", T::Int4, kOpt},
    ColumnDef{"state", T::Text, kReq},
    ColumnDef{"per_pool_status", T::Jsonb, kOpt},
    ColumnDef{"sha256", T::Text, kOpt},
    ColumnDef{"net_link_pattern", T::Text, kOpt},
    ColumnDef{"zero_based_link", T::Bool, kOpt},
    ColumnDef{"default_shell", T::Text, kOpt},
    ColumnDef{"is_cluster_shared", T::Bool, kReq},
    ColumnDef{"owner_vdc", T::Int4, kOpt},
    ColumnDef{"library_id", T::Int4, kOpt},
    ColumnDef{"item_name", T::Text, kOpt},
    ColumnDef{"size", T::Int8, kOpt},
    ColumnDef{"progress_pct", T::Int2, kOpt},
    ColumnDef{"fail_reason", T::Text, kOpt},
    ColumnDef{"fail_error", T::Text, kOpt},
    ColumnDef{"download_bytes_done", T::Int8, kOpt},
};
static_assert(kOsProfileColumns.size() == 34);

constexpr std::array kOsNameColumns{
    ColumnDef{"id", T::Int4, kReq},
    ColumnDef{"name", T::Text, kReq},
    ColumnDef{"net_link_pattern", T::Text, kReq},
    ColumnDef{"zero_based_link", T::Bool, kReq},
    ColumnDef{"default_shell", T::Text, kOpt},
};
// on_hold is nullable, so a condition that compares it with false skips rows where it is NULL;
// is_null has to be added when those should count as well.
constexpr std::array kDiskAssignmentColumns{
    ColumnDef{"machine_id", T::Int4, kReq},
    ColumnDef{"disk_guid", T::Numeric, kReq},
    ColumnDef{"slot", T::Int4, kReq},
    ColumnDef{"on_hold", T::Bool, kOpt},
};
constexpr std::array kValePortAssignmentColumns{
    ColumnDef{"machine_id", T::Int4, kReq},
    ColumnDef{"port_id", T::Int4, kReq},
    ColumnDef{"slot", T::Int4, kReq},
    ColumnDef{"conf", T::Text, kOpt},
    ColumnDef{"on_hold", T::Bool, kOpt},
};
// ts is required while observed_at may be NULL, so code that needs a time for each row can rely on
// ts alone.
constexpr std::array kStatusMapColumns{
    ColumnDef{"vm_id", T::Int4, kReq},
    ColumnDef{"status_id", T::Int4, kReq},
    ColumnDef{"progress", T::Int2, kOpt},
    ColumnDef{"ts", T::TimestampTz, kReq},
    ColumnDef{"observed_at", T::TimestampTz, kOpt},
};
constexpr std::array kNvmfConsolePortColumns{
    ColumnDef{"vm_id", T::Int4, kReq},
    ColumnDef{"port", T::Int4, kReq},
};
// Shared by the status, os_type and guest_customization models, so a column added here appears in
// the SELECT list that find() builds for all three tables.
constexpr std::array kLookupColumns{
    ColumnDef{"id", T::Int4, kReq},
    ColumnDef{"name", T::Text, kReq},
};
// A plain pair of keys without an id of its own; a row is identified by its values.
constexpr std::array kLinkImageVdcColumns{
    ColumnDef{"os_profile_id", T::Uuid, kReq},
    ColumnDef{"vdc_id", T::Int4, kReq},
};
// Only guid is required. The pool reference is nullable too, so an inner join from a dataset to
// its pool drops datasets without one.
constexpr std::array kDatasetColumns{
    ColumnDef{"guid", T::Numeric, kReq},
    ColumnDef{"name", T::Text, kOpt},
    ColumnDef{"pool", T::Numeric, kOpt},
    ColumnDef{"type", T::Int4, kOpt},
    ColumnDef{"volsize", T::Int8, kOpt},
    ColumnDef{"iops_limit", T::Int4, kOpt},
    ColumnDef{"mbps_limit", T::Int4, kOpt},
    ColumnDef{"sector_logical", T::Int4, kOpt},
    ColumnDef{"sector_physical", T::Int4, kOpt},
    ColumnDef{"ud_name", T::Text, kOpt},
};
// lif and nvmf_inet are inet in the database and carry the CastText rule, so selecting them
// through read() gives text.
constexpr std::array kPoolColumns{
    ColumnDef{"guid", T::Numeric, kReq},
    ColumnDef{"name", T::Text, kOpt},
    ColumnDef{"size", T::Int8, kOpt},
    ColumnDef{"current_node", T::Int4, kOpt},
    ColumnDef{"health", T::Text, kOpt},
    ColumnDef{"lif", T::Inet, kOpt, ReadRule::CastText},
    ColumnDef{"disks", T::Int4, kReq},
    ColumnDef{"redundancy", T::Int4, kReq},
    ColumnDef{"consuming", T::Bool, kOpt},
    ColumnDef{"scrubbing", T::Bool, kOpt},
    ColumnDef{"resilvering", T::Bool, kOpt},
    ColumnDef{"nvmf_inet", T::Inet, kOpt, ReadRule::CastText},
};

// Puts the separator between items only, so one item gets none and an empty list adds nothing.
// Appending whole fragments carries their values along in the same order as their text.
void render_list(const std::vector<SqlExpr>& items, std::string_view sep, SqlExpr& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append_text(sep);
    out.append(items[i]);
  }
}

// Renders into an empty parameter list, so numbering starts at $1. Call it once on the complete
// expression; fragments rendered separately would each start at $1 and clash when joined.
Statement finish(const SqlExpr& e) {
  Statement s;
  e.render(s.sql, s.params);
  return s;
}

}  // namespace

// Each model ties a schema and table to the array that its column enum indexes. Pairing a table
// with the wrong array would still compile and show up only as wrong column names in the SQL.
const ModelDef kMachineModel{{"vm", "machine"}, kMachineColumns};
const ModelDef kOsProfileModel{{"vm", "os_profile"}, kOsProfileColumns};
const ModelDef kOsNameModel{{"vm", "os_name"}, kOsNameColumns};
const ModelDef kDiskAssignmentModel{{"vm", "disk_assignment"}, kDiskAssignmentColumns};
const ModelDef kValePortAssignmentModel{{"vm", "vale_port_assignment"}, kValePortAssignmentColumns};
const ModelDef kStatusMapModel{{"vm", "status_map"}, kStatusMapColumns};
const ModelDef kNvmfConsolePortModel{{"vm", "nvmf_console_port"}, kNvmfConsolePortColumns};
const ModelDef kStatusModel{{"vm", "status"}, kLookupColumns};
const ModelDef kOsTypeModel{{"vm", "os_type"}, kLookupColumns};
const ModelDef kGuestCustomizationModel{{"vm", "guest_customization"}, kLookupColumns};
const ModelDef kLinkImageVdcModel{{"vm", "link_image_vdc"}, kLinkImageVdcColumns};
const ModelDef kDatasetModel{{"storage", "dataset"}, kDatasetColumns};
const ModelDef kPoolModel{{"storage", "pool"}, kPoolColumns};

// --- SqlExpr and statements --------------------------------------------------------------------

void SqlExpr::render(std::string& out, std::vector<Param>& params) const {
  // Pieces are visited in text order, which makes the placeholder order equal to the parameter
  // order.
  for (const auto& piece : pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
    } else {
      params.push_back(std::get<Param>(piece));
      // The number is the list size after the push, so it is 1-based and continues from what the
      // list already holds. The pieces "a = ", 5, " AND b = ", 7 give "a = $1 AND b = $2" with
      // parameters 5 and 7; a list that already held two values would continue at $3.
      out += "$" + std::to_string(params.size());
    }
  }
}

// Differs from execute only in the kind given to a failure: Query here, Execution there. Callers
// that branch on the kind depend on choosing the right one.
Result<Rows, DbError> query(Tx& tx, const Statement& statement) {
  auto r = tx.exec_params(statement.sql, statement.params);
  if (!r) return unexpected(r.error().as(DbErrorKind::Query));
  return r;
}

// Also returns Rows, so a statement with RETURNING can be read and the affected count stays
// available.
Result<Rows, DbError> execute(Tx& tx, const Statement& statement) {
  auto r = tx.exec_params(statement.sql, statement.params);
  if (!r) return unexpected(r.error().as(DbErrorKind::Execution));
  return r;
}

std::string TableRef::render() const { return qualified(schema, table); }

// The bare column, for conditions, joins and ordering. It leaves out the read cast so that
// comparisons work on the column's own type.
SqlExpr ColumnRef::expr() const { return SqlExpr(qualified(table, def->name)); }

SqlExpr ColumnRef::read() const {
  // For SELECT lists. PostgreSQL names the output of a cast on a plain column after the column
  // itself, so a row decoder still finds vnc_host by name without an alias.
  if (def->read == ReadRule::CastText) return SqlExpr("CAST(" + qualified(table, def->name) + " AS text)");
  return expr();
}

SqlExpr ColumnRef::write(Param value) const {
  // The value remains a bound parameter inside the cast: an address is sent as text and the
  // statement holds CAST($1 AS inet), since PostgreSQL does not assign a text value to an inet
  // column by itself.
  if (def->write == WriteRule::CastInet) {
    SqlExpr e("CAST(");
    e.append_value(std::move(value));
    e.append_text(" AS inet)");
    return e;
  }
  return SqlExpr::value(std::move(value));
}

// Takes the left side by value and extends it, so the caller's expression is left alone. A NULL on
// either side makes the comparison NULL, which WHERE treats as no match; use is_null to test for
// that.
SqlExpr eq(SqlExpr lhs, SqlExpr rhs) {
  lhs.append_text(" = ");
  lhs.append(rhs);
  return lhs;
}

SqlExpr is_null(SqlExpr e) {
  e.append_text(" IS NULL");
  return e;
}

// The parentheses keep the group together when it is joined to others with AND; without them "a OR
// b AND c" would be read as "a OR (b AND c)". At least one condition is needed, since an empty
// list would leave a bare "()".
SqlExpr any_of(std::initializer_list<SqlExpr> conditions) {
  SqlExpr out("(");
  bool first = true;
  for (const auto& c : conditions) {
    if (!first) out.append_text(" OR ");
    out.append(c);
    first = false;
  }
  out.append_text(")");
  return out;
}

SqlExpr in_list(SqlExpr e, std::vector<Param> values) {
  // IN () is a syntax error in PostgreSQL, so an empty list becomes a condition that matches
  // nothing, the same meaning as membership in an empty set. The column expression is dropped in
  // that case.
  if (values.empty()) return SqlExpr("FALSE");
  e.append_text(" IN (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) e.append_text(", ");
    // One placeholder per value: ids 3 and 7 give "IN ($1, $2)" when nothing is bound before them.
    // Values are bound as given, without the column's write rule.
    e.append_value(std::move(values[i]));
  }
  e.append_text(")");
  return e;
}

Select& Select::column(SqlExpr e) {
  columns_.push_back(std::move(e));
  return *this;
}

Select& Select::column_as(SqlExpr e, std::string_view alias) {
  // The alias is quoted, which keeps its letter case and lets it be a reserved word. Decoders must
  // ask for exactly this name.
  e.append_text(" AS " + quote_identifier(alias));
  columns_.push_back(std::move(e));
  return *this;
}

// The "from" side must belong to a table already in the query, and the new table is always the
// right-hand side. The StatusMap relation with Inner gives INNER JOIN "vm"."status_map" ON
// "machine"."id" = "status_map"."vm_id". A left join keeps rows without a partner and fills the
// joined columns with NULL.
Select& Select::join(JoinKind kind, const JoinDef& def) {
  SqlExpr j(kind == JoinKind::Inner ? " INNER JOIN " : " LEFT JOIN ");
  j.append_text(def.to.render() + " ON ");
  j.append(def.from.expr());
  j.append_text(" = " + qualified(def.to.table, def.to_column));
  joins_.push_back(std::move(j));
  return *this;
}

// Conditions added by repeated calls must all hold. One that contains OR has to bring its own
// parentheses, as any_of does.
Select& Select::and_where(SqlExpr condition) {
  conditions_.push_back(std::move(condition));
  return *this;
}

Select& Select::order_by(SqlExpr e, bool ascending) {
  // No NULLS clause is written, so PostgreSQL's default applies: NULLs come last when ascending
  // and first when descending. Earlier calls are the more significant sort keys.
  e.append_text(ascending ? " ASC" : " DESC");
  order_.push_back(std::move(e));
  return *this;
}

// Clauses are emitted in the order SQL requires, whatever the order of the builder calls. Values
// follow that same order, so one bound in a selected expression gets a lower number than one in
// WHERE.
SqlExpr Select::render_body() const {
  SqlExpr out("SELECT ");
  render_list(columns_, ", ", out);
  out.append_text(" FROM " + from_.render());
  // Join fragments start with their own space, so they are appended without a separator. They stay
  // in call order, because a later join may refer to a table brought in by an earlier one.
  for (const auto& j : joins_) out.append(j);
  if (!conditions_.empty()) {
    out.append_text(" WHERE ");
    render_list(conditions_, " AND ", out);
  }
  if (!order_.empty()) {
    out.append_text(" ORDER BY ");
    render_list(order_, ", ", out);
  }
  if (limit_) {
    out.append_text(" LIMIT ");
    // The limit is bound and not written into the text, so it takes the last number: a lookup by
    // id with a limit ends in WHERE "machine"."id" = $1 LIMIT $2.
    out.append_value(Param(*limit_));
  }
  return out;
}

Statement Select::build() const { return finish(render_body()); }

// Stays an SqlExpr, not a finished Statement, so its values are numbered together with those of
// the outer query. The parentheses let it stand as a scalar in a SELECT list or a comparison.
SqlExpr Select::as_subquery() const {
  SqlExpr out("(");
  out.append(render_body());
  out.append_text(")");
  return out;
}

UpdateMany& UpdateMany::set(ColumnRef column, Param value) {
  // The target is the bare column name, because PostgreSQL rejects a table-qualified name on the
  // left of SET. The value goes through write(), so an inet column receives its cast.
  SqlExpr e(quote_identifier(column.name()) + " = ");
  e.append(column.write(std::move(value)));
  sets_.push_back(std::move(e));
  return *this;
}

// For values computed by the database, such as another column or a subquery. The write rule is not
// applied, so the expression must already have the column's type.
UpdateMany& UpdateMany::set_expr(ColumnRef column, SqlExpr value) {
  SqlExpr e(quote_identifier(column.name()) + " = ");
  e.append(value);
  sets_.push_back(std::move(e));
  return *this;
}

UpdateMany& UpdateMany::and_where(SqlExpr condition) {
  conditions_.push_back(std::move(condition));
  return *this;
}

// SET values are numbered before WHERE values: setting locked to true for id 7 gives SET "locked"
// = $1 WHERE "machine"."id" = $2 with parameters true and 7. At least one assignment is needed for
// valid SQL.
Statement UpdateMany::build() const {
  SqlExpr out("UPDATE " + target_.render() + " SET ");
  render_list(sets_, ", ", out);
  // Without a condition no WHERE is written and the statement changes all rows of the table, so
  // callers must add the restriction themselves.
  if (!conditions_.empty()) {
    out.append_text(" WHERE ");
    render_list(conditions_, " AND ", out);
  }
  return finish(out);
}

// --- Models ------------------------------------------------------------------------------------

TableRef machine_table_ref() { return kMachineModel.table; }
TableRef os_profile_table_ref() { return kOsProfileModel.table; }
TableRef os_name_table_ref() { return kOsNameModel.table; }
TableRef disk_assignment_table_ref() { return kDiskAssignmentModel.table; }
TableRef vale_port_assignment_table_ref() { return kValePortAssignmentModel.table; }
TableRef status_map_table_ref() { return kStatusMapModel.table; }
TableRef nvmf_console_port_table_ref() { return kNvmfConsolePortModel.table; }
TableRef status_table_ref() { return kStatusModel.table; }
TableRef os_type_table_ref() { return kOsTypeModel.table; }
TableRef guest_customization_table_ref() { return kGuestCustomizationModel.table; }

// This overload set turns an enumerator into its table's column by position; the enum type picks
// the model, so a column of one table cannot be looked up in another by mistake.
ColumnRef column(MachineColumn c) { return kMachineModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(OsProfileColumn c) { return kOsProfileModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(OsNameColumn c) { return kOsNameModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(DiskAssignmentColumn c) { return kDiskAssignmentModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(ValePortAssignmentColumn c) { return kValePortAssignmentModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(StatusMapColumn c) { return kStatusMapModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(NvmfConsolePortColumn c) { return kNvmfConsolePortModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(LinkImageVdcColumn c) { return kLinkImageVdcModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(DatasetColumn c) { return kDatasetModel.column(static_cast<std::size_t>(c)); }
ColumnRef column(PoolColumn c) { return kPoolModel.column(static_cast<std::size_t>(c)); }

// Lists columns by name instead of using *, so read casts apply and a column unknown to the model
// is not fetched. It sets no condition, order or limit. Names are not aliased, so a join that
// selects a second "id" needs column_as to keep them apart.
Select find(const ModelDef& model) {
  Select s(model.table);
  for (std::size_t i = 0; i < model.columns.size(); ++i) s.column(model.column(i).read());
  return s;
}

// Adds no limit of its own and expects the id to select at most one row.
Select find_machine_by_id(VmId id) {
  Select s = find(kMachineModel);
  s.and_where(machine_column_eq_i32(MachineColumn::Id, id));
  return s;
}

// These helpers go through read(), so a cast column arrives as text under its name or alias. They
// return the same Select, which allows chaining.
Select& machine_select_column(Select& s, MachineColumn c) { return s.column(column(c).read()); }
Select& machine_select_column_as(Select& s, MachineColumn c, std::string_view alias) {
  return s.column_as(column(c).read(), alias);
}
// Takes the expression as it is, with no read rule; a caller that passes an inet column has to add
// the cast.
Select& select_expr_as(Select& s, SqlExpr e, std::string_view alias) { return s.column_as(std::move(e), alias); }
Select& select_column_as(Select& s, OsNameColumn c, std::string_view alias) {
  return s.column_as(column(c).read(), alias);
}
Select& select_column_as(Select& s, DiskAssignmentColumn c, std::string_view alias) {
  return s.column_as(column(c).read(), alias);
}
Select& select_column_as(Select& s, DatasetColumn c, std::string_view alias) {
  return s.column_as(column(c).read(), alias);
}
Select& select_column_as(Select& s, PoolColumn c, std::string_view alias) {
  return s.column_as(column(c).read(), alias);
}

SqlExpr machine_column_eq(MachineColumn c, Param value) {
  // The column stays bare while the value gets the write cast, so vnc_host is compared as inet
  // with inet and not by its text form.
  return eq(column(c).expr(), column(c).write(std::move(value)));
}
// The typed forms fix which type the Param is built from, so a literal or a wider integer is
// converted at the call before it is bound.
SqlExpr machine_column_eq_i32(MachineColumn c, std::int32_t value) { return machine_column_eq(c, Param(value)); }
SqlExpr machine_column_eq_bool(MachineColumn c, bool value) { return machine_column_eq(c, Param(value)); }
SqlExpr machine_column_eq_uuid(MachineColumn c, const core::Uuid& value) { return machine_column_eq(c, Param(value)); }
SqlExpr machine_column_expr(MachineColumn c) { return column(c).expr(); }
SqlExpr disk_assignment_column_expr(DiskAssignmentColumn c) { return column(c).expr(); }
SqlExpr status_map_column_expr(StatusMapColumn c) { return column(c).expr(); }
// LookupColumn serves several tables with the same shape, so the enum cannot name the table and
// this function does it instead.
ColumnRef os_type_column_ref(LookupColumn c) { return kOsTypeModel.column(static_cast<std::size_t>(c)); }

// Starts with no assignments and no condition; add both before build().
UpdateMany update_many_machine() { return UpdateMany(kMachineModel.table); }

// Gives only the two sides of the join; the caller picks inner or left in Select::join. Both vm_id
// relations start from the machine's id, while the pool relation starts from its pool column.
JoinDef machine_relation_def(MachineRelation r) {
  switch (r) {
    case MachineRelation::StatusMap: return {column(MachineColumn::Id), status_map_table_ref(), "vm_id"};
    case MachineRelation::NvmfConsolePort: return {column(MachineColumn::Id), nvmf_console_port_table_ref(), "vm_id"};
    case MachineRelation::Pool: break;
  }
  // The Pool case leaves the switch to end here, so the function has a return on the path after it
  // as well.
  return {column(MachineColumn::Pool), kPoolModel.table, "guid"};
}

// type_id, os_name and owner_vdc are nullable, so an inner join over those relations drops
// profiles where the column is NULL; use a left join to keep them.
JoinDef os_profile_relation_def(OsProfileRelation r) {
  switch (r) {
    case OsProfileRelation::OsType: return {column(OsProfileColumn::TypeId), os_type_table_ref(), "id"};
    case OsProfileRelation::OsName: return {column(OsProfileColumn::OsName), os_name_table_ref(), "id"};
    // The vdc table has no model among those above, so its schema and name are written out.
    case OsProfileRelation::Vdc: return {column(OsProfileColumn::OwnerVdc), TableRef{"management", "vdc"}, "id"};
    case OsProfileRelation::LinkImageVdc: break;
  }
  // Joins in the direction from profile to link rows, so a profile comes back once for each link
  // row that matches it.
  return {column(OsProfileColumn::Id), kLinkImageVdcModel.table, "os_profile_id"};
}

// --- Row records -------------------------------------------------------------------------------

VmMachineRow VmMachineRow::from_row(const Row& row, std::string_view prefix) {
  // Plain types are read for columns declared kReq and optionals for kOpt. After a left join
  // without a partner even the required columns are NULL, so call this only when the machine is
  // known to be present in the row.
  VmMachineRow m;
  m.id = field<std::int32_t>(row, prefix, "id");
  m.vdc = field<std::int32_t>(row, prefix, "vdc");
  m.name = field<std::string>(row, prefix, "name");
  m.status = field<std::int32_t>(row, prefix, "status");
  m.os_type = field<std::int32_t>(row, prefix, "os_type");
  m.os_profile = field<std::optional<core::Uuid>>(row, prefix, "os_profile");
  m.hw_version = field<std::optional<std::int16_t>>(row, prefix, "hw_version");
  m.locked = field<std::optional<bool>>(row, prefix, "locked");
  m.create_completed = field<std::optional<bool>>(row, prefix, "create_completed");
  m.memory_count = field<std::int64_t>(row, prefix, "memory_count");
  m.cpu_count = field<std::int32_t>(row, prefix, "cpu_count");
  // The pool guid is numeric in the database and kept as a string, so no digit is lost to a
  // fixed-width integer; root_dataset is treated the same way.
  m.pool = field<std::string>(row, prefix, "pool");
  m.rhost = field<std::optional<std::int32_t>>(row, prefix, "rhost");
  m.last_node = field<std::optional<std::int32_t>>(row, prefix, "last_node");
  m.nvme = field<bool>(row, prefix, "nvme");
  m.vcpu_class = field<std::int32_t>(row, prefix, "vcpu_class");
  m.service = field<std::int32_t>(row, prefix, "service");
  m.gi_object = field<std::optional<bool>>(row, prefix, "gi_object");
  m.modified = field<TimestampTz>(row, prefix, "modified");
  m.created = field<TimestampTz>(row, prefix, "created");
  m.description = field<std::optional<std::string>>(row, prefix, "description");
  m.root_dataset = field<std::optional<std::string>>(row, prefix, "root_dataset");
  m.vnc_host = field<std::optional<std::string>>(row, prefix, "vnc_host");
  m.vnc_port = field<std::optional<std::int32_t>>(row, prefix, "vnc_port");
  m.disk_sequencer = field<std::optional<std::int32_t>>(row, prefix, "disk_sequencer");
  m.cpu_priority = field<std::int32_t>(row, prefix, "cpu_priority");
  m.boot_media = field<std::int32_t>(row, prefix, "boot_media");
  m.txt_console_port = field<std::optional<std::int32_t>>(row, prefix, "txt_console_port");
  m.hv_flt_sigabort_interval = field<std::optional<std::int32_t>>(row, prefix, "hv_flt_sigabort_interval");
  m.hv_flt_sigabort_restarts = field<std::optional<std::int32_t>>(row, prefix, "hv_flt_sigabort_restarts");
  m.balloon_slot = field<std::optional<std::int32_t>>(row, prefix, "balloon_slot");
  m.balloon_bytes_req = field<std::optional<std::int64_t>>(row, prefix, "balloon_bytes_req");
  m.extra_opts = field<std::optional<std::string>>(row, prefix, "extra_opts");
  m.sockets = field<std::optional<std::int16_t>>(row, prefix, "sockets");
  m.cores = field<std::optional<std::int16_t>>(row, prefix, "cores");
  m.threads = field<std::optional<std::int16_t>>(row, prefix, "threads");
  m.guest = field<std::optional<nlohmann::json>>(row, prefix, "guest");
  m.cloned_from = field<std::optional<std::int32_t>>(row, prefix, "cloned_from");
  return m;
}

VmOsProfileRow VmOsProfileRow::from_row(const Row& row, std::string_view prefix) {
  // Fields are assigned by name, so their order here is free, but a new column has to be added
  // both here and to the column array to be selected and decoded.
  VmOsProfileRow p;
  p.id = field<core::Uuid>(row, prefix, "id");
  p.name = field<std::string>(row, prefix, "name");
  p.os_name = field<std::optional<std::int32_t>>(row, prefix, "os_name");
  p.guest_customization = field<std::int32_t>(row, prefix, "guest_customization");
  p.def_hv_flt_sigabort_interval = field<std::optional<std::int32_t>>(row, prefix, "def_hv_flt_sigabort_interval");
  p.def_hv_flt_sigabort_restarts = field<std::optional<std::int32_t>>(row, prefix, "def_hv_flt_sigabort_restarts");
  p.uefi = field<std::int32_t>(row, prefix, "uefi");
  p.extra_opts = field<std::optional<std::string>>(row, prefix, "extra_opts");
  p.params = field<std::optional<std::string>>(row, prefix, "params");
  p.description = field<std::optional<std::string>>(row, prefix, "description");
  p.type_id = field<std::optional<std::int32_t>>(row, prefix, "type_id");
  p.min_size = field<std::optional<std::int64_t>>(row, prefix, "min_size");
  p.sector_size_logical = field<std::optional<std::int32_t>>(row, prefix, "sector_size_logical");
  p.sector_size_physical = field<std::optional<std::int32_t>>(row, prefix, "sector_size_physical");
  p.zvol = field<std::optional<std::string>>(row, prefix, "zvol");
  p.incarnation = field<std::optional<TimestampTz>>(row, prefix, "incarnation");
  p.owner = field<std::optional<std::int32_t>>(row, prefix, "owner");
  // The member has an underscore because private is a C++ keyword; the database column does not.
  p.private_ = field<std::optional<bool>>(row, prefix, "private");
  p.version = field<std::optional<std::int32_t>>(row, prefix, "version");
  p.state = field<std::string>(row, prefix, "state");
  p.per_pool_status = field<std::optional<nlohmann::json>>(row, prefix, "per_pool_status");
  p.sha256 = field<std::optional<std::string>>(row, prefix, "sha256");
  p.net_link_pattern = field<std::optional<std::string>>(row, prefix, "net_link_pattern");
  p.zero_based_link = field<std::optional<bool>>(row, prefix, "zero_based_link");
  p.default_shell = field<std::optional<std::string>>(row, prefix, "default_shell");
  p.is_cluster_shared = field<bool>(row, prefix, "is_cluster_shared");
  p.owner_vdc = field<std::optional<std::int32_t>>(row, prefix, "owner_vdc");
  p.library_id = field<std::optional<std::int32_t>>(row, prefix, "library_id");
  p.item_name = field<std::optional<std::string>>(row, prefix, "item_name");
  p.size = field<std::optional<std::int64_t>>(row, prefix, "size");
  p.progress_pct = field<std::optional<std::int16_t>>(row, prefix, "progress_pct");
  p.fail_reason = field<std::optional<std::string>>(row, prefix, "fail_reason");
  p.fail_error = field<std::optional<std::string>>(row, prefix, "fail_error");
  p.download_bytes_done = field<std::optional<std::int64_t>>(row, prefix, "download_bytes_done");
  return p;
}

VmOsNameRow VmOsNameRow::from_row(const Row& row, std::string_view prefix) {
  // Filled by position, so the arguments must follow the member order of the struct.
  return VmOsNameRow{field<std::int32_t>(row, prefix, "id"), field<std::string>(row, prefix, "name"),
                     field<std::string>(row, prefix, "net_link_pattern"), field<bool>(row, prefix, "zero_based_link"),
                     field<std::optional<std::string>>(row, prefix, "default_shell")};
}

VmDiskAssignmentRow VmDiskAssignmentRow::from_row(const Row& row, std::string_view prefix) {
  return VmDiskAssignmentRow{field<std::int32_t>(row, prefix, "machine_id"),
                             field<std::string>(row, prefix, "disk_guid"), field<std::int32_t>(row, prefix, "slot"),
                             field<std::optional<bool>>(row, prefix, "on_hold")};
}

VmValePortAssignmentRow VmValePortAssignmentRow::from_row(const Row& row, std::string_view prefix) {
  // Three integers stand side by side in the brace list, and swapping two of them would compile
  // without a complaint; check the order when the struct changes.
  return VmValePortAssignmentRow{field<std::int32_t>(row, prefix, "machine_id"),
                                 field<std::int32_t>(row, prefix, "port_id"), field<std::int32_t>(row, prefix, "slot"),
                                 field<std::optional<std::string>>(row, prefix, "conf"),
                                 field<std::optional<bool>>(row, prefix, "on_hold")};
}

VmStatusMapRow VmStatusMapRow::from_row(const Row& row, std::string_view prefix) {
  return VmStatusMapRow{field<std::int32_t>(row, prefix, "vm_id"), field<std::int32_t>(row, prefix, "status_id"),
                        field<std::optional<std::int16_t>>(row, prefix, "progress"),
                        field<TimestampTz>(row, prefix, "ts"),
                        field<std::optional<TimestampTz>>(row, prefix, "observed_at")};
}

VmStatusHistoryRow VmStatusHistoryRow::from_row(const Row& row, std::string_view prefix) {
  // progress is read as a 32-bit value here but as a 16-bit one in VmStatusMapRow, so moving a
  // value from history to the map narrows it.
  return VmStatusHistoryRow{field<TimestampTz>(row, prefix, "ts"), field<std::int32_t>(row, prefix, "vm_id"),
                            field<std::int32_t>(row, prefix, "status_id"),
                            field<std::optional<std::int32_t>>(row, prefix, "progress")};
}

VmNvmfConsolePortRow VmNvmfConsolePortRow::from_row(const Row& row, std::string_view prefix) {
  return VmNvmfConsolePortRow{field<std::int32_t>(row, prefix, "vm_id"), field<std::int32_t>(row, prefix, "port")};
}

VmLinkImageVdcRow VmLinkImageVdcRow::from_row(const Row& row, std::string_view prefix) {
  return VmLinkImageVdcRow{field<core::Uuid>(row, prefix, "os_profile_id"), field<std::int32_t>(row, prefix, "vdc_id")};
}

}  // namespace ndd::db::entities::vm
