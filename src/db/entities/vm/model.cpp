#include "db/entities/vm/model.hpp"

#include <array>

namespace ndd::db::entities::vm {

namespace {

std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string qualified(std::string_view table, std::string_view column) {
  return quote(table) + "." + quote(column);
}

using T = ColumnType;
constexpr bool kOpt = true;
constexpr bool kReq = false;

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
static_assert(kMachineColumns.size() == 38);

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
constexpr std::array kLookupColumns{
    ColumnDef{"id", T::Int4, kReq},
    ColumnDef{"name", T::Text, kReq},
};
constexpr std::array kLinkImageVdcColumns{
    ColumnDef{"os_profile_id", T::Uuid, kReq},
    ColumnDef{"vdc_id", T::Int4, kReq},
};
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

void render_list(const std::vector<SqlExpr>& items, std::string_view sep, SqlExpr& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append_text(sep);
    out.append(items[i]);
  }
}

Statement finish(const SqlExpr& e) {
  Statement s;
  e.render(s.sql, s.params);
  return s;
}

}  // namespace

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
  for (const auto& piece : pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
    } else {
      params.push_back(std::get<Param>(piece));
      out += "$" + std::to_string(params.size());
    }
  }
}

Result<Rows, DbError> query(Tx& tx, const Statement& statement) {
  auto r = tx.exec_params(statement.sql, statement.params);
  if (!r) return unexpected(r.error().as(DbErrorKind::Query));
  return r;
}

Result<Rows, DbError> execute(Tx& tx, const Statement& statement) {
  auto r = tx.exec_params(statement.sql, statement.params);
  if (!r) return unexpected(r.error().as(DbErrorKind::Execution));
  return r;
}

std::string TableRef::render() const { return qualified(schema, table); }

SqlExpr ColumnRef::expr() const { return SqlExpr(qualified(table, def->name)); }

SqlExpr ColumnRef::read() const {
  if (def->read == ReadRule::CastText) return SqlExpr("CAST(" + qualified(table, def->name) + " AS text)");
  return expr();
}

SqlExpr ColumnRef::write(Param value) const {
  if (def->write == WriteRule::CastInet) {
    SqlExpr e("CAST(");
    e.append_value(std::move(value));
    e.append_text(" AS inet)");
    return e;
  }
  return SqlExpr::value(std::move(value));
}

SqlExpr eq(SqlExpr lhs, SqlExpr rhs) {
  lhs.append_text(" = ");
  lhs.append(rhs);
  return lhs;
}

SqlExpr is_null(SqlExpr e) {
  e.append_text(" IS NULL");
  return e;
}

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
  if (values.empty()) return SqlExpr("FALSE");
  e.append_text(" IN (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) e.append_text(", ");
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
  e.append_text(" AS " + quote(alias));
  columns_.push_back(std::move(e));
  return *this;
}

Select& Select::join(JoinKind kind, const JoinDef& def) {
  SqlExpr j(kind == JoinKind::Inner ? " INNER JOIN " : " LEFT JOIN ");
  j.append_text(def.to.render() + " ON ");
  j.append(def.from.expr());
  j.append_text(" = " + qualified(def.to.table, def.to_column));
  joins_.push_back(std::move(j));
  return *this;
}

Select& Select::and_where(SqlExpr condition) {
  conditions_.push_back(std::move(condition));
  return *this;
}

Select& Select::order_by(SqlExpr e, bool ascending) {
  e.append_text(ascending ? " ASC" : " DESC");
  order_.push_back(std::move(e));
  return *this;
}

SqlExpr Select::render_body() const {
  SqlExpr out("SELECT ");
  render_list(columns_, ", ", out);
  out.append_text(" FROM " + from_.render());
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
    out.append_value(Param(*limit_));
  }
  return out;
}

Statement Select::build() const { return finish(render_body()); }

SqlExpr Select::as_subquery() const {
  SqlExpr out("(");
  out.append(render_body());
  out.append_text(")");
  return out;
}

UpdateMany& UpdateMany::set(ColumnRef column, Param value) {
  SqlExpr e(quote(column.name()) + " = ");
  e.append(column.write(std::move(value)));
  sets_.push_back(std::move(e));
  return *this;
}

UpdateMany& UpdateMany::set_expr(ColumnRef column, SqlExpr value) {
  SqlExpr e(quote(column.name()) + " = ");
  e.append(value);
  sets_.push_back(std::move(e));
  return *this;
}

UpdateMany& UpdateMany::and_where(SqlExpr condition) {
  conditions_.push_back(std::move(condition));
  return *this;
}

Statement UpdateMany::build() const {
  SqlExpr out("UPDATE " + target_.render() + " SET ");
  render_list(sets_, ", ", out);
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

Select find(const ModelDef& model) {
  Select s(model.table);
  for (std::size_t i = 0; i < model.columns.size(); ++i) s.column(model.column(i).read());
  return s;
}

Select find_machine_by_id(VmId id) {
  Select s = find(kMachineModel);
  s.and_where(machine_column_eq_i32(MachineColumn::Id, id));
  return s;
}

Select& machine_select_column(Select& s, MachineColumn c) { return s.column(column(c).read()); }
Select& machine_select_column_as(Select& s, MachineColumn c, std::string_view alias) {
  return s.column_as(column(c).read(), alias);
}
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
  return eq(column(c).expr(), column(c).write(std::move(value)));
}
SqlExpr machine_column_eq_i32(MachineColumn c, std::int32_t value) { return machine_column_eq(c, Param(value)); }
SqlExpr machine_column_eq_bool(MachineColumn c, bool value) { return machine_column_eq(c, Param(value)); }
SqlExpr machine_column_eq_uuid(MachineColumn c, const core::Uuid& value) { return machine_column_eq(c, Param(value)); }
SqlExpr machine_column_expr(MachineColumn c) { return column(c).expr(); }
SqlExpr disk_assignment_column_expr(DiskAssignmentColumn c) { return column(c).expr(); }
SqlExpr status_map_column_expr(StatusMapColumn c) { return column(c).expr(); }
ColumnRef os_type_column_ref(LookupColumn c) { return kOsTypeModel.column(static_cast<std::size_t>(c)); }

UpdateMany update_many_machine() { return UpdateMany(kMachineModel.table); }

JoinDef machine_relation_def(MachineRelation r) {
  switch (r) {
    case MachineRelation::StatusMap: return {column(MachineColumn::Id), status_map_table_ref(), "vm_id"};
    case MachineRelation::NvmfConsolePort: return {column(MachineColumn::Id), nvmf_console_port_table_ref(), "vm_id"};
    case MachineRelation::Pool: break;
  }
  return {column(MachineColumn::Pool), kPoolModel.table, "guid"};
}

JoinDef os_profile_relation_def(OsProfileRelation r) {
  switch (r) {
    case OsProfileRelation::OsType: return {column(OsProfileColumn::TypeId), os_type_table_ref(), "id"};
    case OsProfileRelation::OsName: return {column(OsProfileColumn::OsName), os_name_table_ref(), "id"};
    case OsProfileRelation::Vdc: return {column(OsProfileColumn::OwnerVdc), TableRef{"management", "vdc"}, "id"};
    case OsProfileRelation::LinkImageVdc: break;
  }
  return {column(OsProfileColumn::Id), kLinkImageVdcModel.table, "os_profile_id"};
}

// --- Row records -------------------------------------------------------------------------------

namespace {
// Reads prefix + name.
struct Reader {
  const Row& row;
  std::string_view prefix;
  template <class V>
  V get(std::string_view name) const {
    if (prefix.empty()) return row.get<V>(name);
    return row.get<V>(std::string(prefix) + std::string(name));
  }
};
}  // namespace

VmMachineRow VmMachineRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  VmMachineRow m;
  m.id = r.get<std::int32_t>("id");
  m.vdc = r.get<std::int32_t>("vdc");
  m.name = r.get<std::string>("name");
  m.status = r.get<std::int32_t>("status");
  m.os_type = r.get<std::int32_t>("os_type");
  m.os_profile = r.get<std::optional<core::Uuid>>("os_profile");
  m.hw_version = r.get<std::optional<std::int16_t>>("hw_version");
  m.locked = r.get<std::optional<bool>>("locked");
  m.create_completed = r.get<std::optional<bool>>("create_completed");
  m.memory_count = r.get<std::int64_t>("memory_count");
  m.cpu_count = r.get<std::int32_t>("cpu_count");
  m.pool = r.get<std::string>("pool");
  m.rhost = r.get<std::optional<std::int32_t>>("rhost");
  m.last_node = r.get<std::optional<std::int32_t>>("last_node");
  m.nvme = r.get<bool>("nvme");
  m.vcpu_class = r.get<std::int32_t>("vcpu_class");
  m.service = r.get<std::int32_t>("service");
  m.gi_object = r.get<std::optional<bool>>("gi_object");
  m.modified = r.get<TimestampTz>("modified");
  m.created = r.get<TimestampTz>("created");
  m.description = r.get<std::optional<std::string>>("description");
  m.root_dataset = r.get<std::optional<std::string>>("root_dataset");
  m.vnc_host = r.get<std::optional<std::string>>("vnc_host");
  m.vnc_port = r.get<std::optional<std::int32_t>>("vnc_port");
  m.disk_sequencer = r.get<std::optional<std::int32_t>>("disk_sequencer");
  m.cpu_priority = r.get<std::int32_t>("cpu_priority");
  m.boot_media = r.get<std::int32_t>("boot_media");
  m.txt_console_port = r.get<std::optional<std::int32_t>>("txt_console_port");
  m.hv_flt_sigabort_interval = r.get<std::optional<std::int32_t>>("hv_flt_sigabort_interval");
  m.hv_flt_sigabort_restarts = r.get<std::optional<std::int32_t>>("hv_flt_sigabort_restarts");
  m.balloon_slot = r.get<std::optional<std::int32_t>>("balloon_slot");
  m.balloon_bytes_req = r.get<std::optional<std::int64_t>>("balloon_bytes_req");
  m.extra_opts = r.get<std::optional<std::string>>("extra_opts");
  m.sockets = r.get<std::optional<std::int16_t>>("sockets");
  m.cores = r.get<std::optional<std::int16_t>>("cores");
  m.threads = r.get<std::optional<std::int16_t>>("threads");
  m.guest = r.get<std::optional<nlohmann::json>>("guest");
  m.cloned_from = r.get<std::optional<std::int32_t>>("cloned_from");
  return m;
}

VmOsProfileRow VmOsProfileRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  VmOsProfileRow p;
  p.id = r.get<core::Uuid>("id");
  p.name = r.get<std::string>("name");
  p.os_name = r.get<std::optional<std::int32_t>>("os_name");
  p.guest_customization = r.get<std::int32_t>("guest_customization");
  p.def_hv_flt_sigabort_interval = r.get<std::optional<std::int32_t>>("def_hv_flt_sigabort_interval");
  p.def_hv_flt_sigabort_restarts = r.get<std::optional<std::int32_t>>("def_hv_flt_sigabort_restarts");
  p.uefi = r.get<std::int32_t>("uefi");
  p.extra_opts = r.get<std::optional<std::string>>("extra_opts");
  p.params = r.get<std::optional<std::string>>("params");
  p.description = r.get<std::optional<std::string>>("description");
  p.type_id = r.get<std::optional<std::int32_t>>("type_id");
  p.min_size = r.get<std::optional<std::int64_t>>("min_size");
  p.sector_size_logical = r.get<std::optional<std::int32_t>>("sector_size_logical");
  p.sector_size_physical = r.get<std::optional<std::int32_t>>("sector_size_physical");
  p.zvol = r.get<std::optional<std::string>>("zvol");
  p.incarnation = r.get<std::optional<TimestampTz>>("incarnation");
  p.owner = r.get<std::optional<std::int32_t>>("owner");
  p.private_ = r.get<std::optional<bool>>("private");
  p.version = r.get<std::optional<std::int32_t>>("version");
  p.state = r.get<std::string>("state");
  p.per_pool_status = r.get<std::optional<nlohmann::json>>("per_pool_status");
  p.sha256 = r.get<std::optional<std::string>>("sha256");
  p.net_link_pattern = r.get<std::optional<std::string>>("net_link_pattern");
  p.zero_based_link = r.get<std::optional<bool>>("zero_based_link");
  p.default_shell = r.get<std::optional<std::string>>("default_shell");
  p.is_cluster_shared = r.get<bool>("is_cluster_shared");
  p.owner_vdc = r.get<std::optional<std::int32_t>>("owner_vdc");
  p.library_id = r.get<std::optional<std::int32_t>>("library_id");
  p.item_name = r.get<std::optional<std::string>>("item_name");
  p.size = r.get<std::optional<std::int64_t>>("size");
  p.progress_pct = r.get<std::optional<std::int16_t>>("progress_pct");
  p.fail_reason = r.get<std::optional<std::string>>("fail_reason");
  p.fail_error = r.get<std::optional<std::string>>("fail_error");
  p.download_bytes_done = r.get<std::optional<std::int64_t>>("download_bytes_done");
  return p;
}

VmOsNameRow VmOsNameRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmOsNameRow{r.get<std::int32_t>("id"), r.get<std::string>("name"),
                     r.get<std::string>("net_link_pattern"), r.get<bool>("zero_based_link"),
                     r.get<std::optional<std::string>>("default_shell")};
}

VmDiskAssignmentRow VmDiskAssignmentRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmDiskAssignmentRow{r.get<std::int32_t>("machine_id"), r.get<std::string>("disk_guid"),
                             r.get<std::int32_t>("slot"), r.get<std::optional<bool>>("on_hold")};
}

VmValePortAssignmentRow VmValePortAssignmentRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmValePortAssignmentRow{r.get<std::int32_t>("machine_id"), r.get<std::int32_t>("port_id"),
                                 r.get<std::int32_t>("slot"), r.get<std::optional<std::string>>("conf"),
                                 r.get<std::optional<bool>>("on_hold")};
}

VmStatusMapRow VmStatusMapRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmStatusMapRow{r.get<std::int32_t>("vm_id"), r.get<std::int32_t>("status_id"),
                        r.get<std::optional<std::int16_t>>("progress"), r.get<TimestampTz>("ts"),
                        r.get<std::optional<TimestampTz>>("observed_at")};
}

VmStatusHistoryRow VmStatusHistoryRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmStatusHistoryRow{r.get<TimestampTz>("ts"), r.get<std::int32_t>("vm_id"),
                            r.get<std::int32_t>("status_id"),
                            r.get<std::optional<std::int32_t>>("progress")};
}

VmNvmfConsolePortRow VmNvmfConsolePortRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmNvmfConsolePortRow{r.get<std::int32_t>("vm_id"), r.get<std::int32_t>("port")};
}

VmLookupRow VmLookupRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmLookupRow{r.get<std::int32_t>("id"), r.get<std::string>("name")};
}

VmLinkImageVdcRow VmLinkImageVdcRow::from_row(const Row& row, std::string_view prefix) {
  Reader r{row, prefix};
  return VmLinkImageVdcRow{r.get<core::Uuid>("os_profile_id"), r.get<std::int32_t>("vdc_id")};
}

}  // namespace ndd::db::entities::vm
