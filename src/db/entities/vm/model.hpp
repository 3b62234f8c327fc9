// The models of the vm tables: their columns in declaration order, the row records read by
// column name, and a small statement builder (select lists with read casts, conditions with
// write casts, joins along relations, the bulk UPDATE of vm.machine). Identifiers are quoted
// when a statement is written; every value stays a bound parameter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// --- Statement building ------------------------------------------------------------------------

// A piece of SQL whose values stay parameters: they are numbered $1, $2, ... in the order the
// statement is written.
class SqlExpr {
 public:
  SqlExpr() = default;
  explicit SqlExpr(std::string text) { pieces_.emplace_back(std::move(text)); }
  static SqlExpr value(Param p) {
    SqlExpr e;
    e.pieces_.emplace_back(std::move(p));
    return e;
  }
  SqlExpr& append_text(std::string_view text) {
    pieces_.emplace_back(std::string(text));
    return *this;
  }
  SqlExpr& append_value(Param p) {
    pieces_.emplace_back(std::move(p));
    return *this;
  }
  SqlExpr& append(const SqlExpr& other) {
    pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    return *this;
  }
  bool empty() const noexcept { return pieces_.empty(); }
  void render(std::string& out, std::vector<Param>& params) const;

 private:
  std::vector<std::variant<std::string, Param>> pieces_;
};

// A finished statement: its text and its parameters in placeholder order.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// Runs a statement read for its rows (a failure is a Query error) or for the rows it changes
// (an Execution error).
Result<Rows, DbError> query(Tx& tx, const Statement& statement);
Result<Rows, DbError> execute(Tx& tx, const Statement& statement);

// "schema"."table": FROM, JOIN and UPDATE targets.
struct TableRef {
  std::string_view schema;
  std::string_view table;
  std::string render() const;
};

enum class ColumnType : std::uint8_t { Int2, Int4, Int8, Numeric, Text, Bool, Uuid, TimestampTz, Json, Jsonb, Inet, MacAddr };
enum class ReadRule : std::uint8_t { None, CastText };   // selected as CAST(col AS text)
enum class WriteRule : std::uint8_t { None, CastInet };  // values go through CAST(v AS inet)

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  bool optional;
  ReadRule read = ReadRule::None;
  WriteRule write = WriteRule::None;
};

// One column of one model, qualified by the bare table name ("machine"."id").
struct ColumnRef {
  std::string_view table;
  const ColumnDef* def;

  std::string_view name() const noexcept { return def->name; }
  // The bare column expression, for IS NULL tests and conditions joined by OR.
  SqlExpr expr() const;
  // The column as it is selected: through its read rule.
  SqlExpr read() const;
  // A value as it is compared with or stored into the column: through its write rule.
  SqlExpr write(Param value) const;
};

struct ModelDef {
  TableRef table;
  std::span<const ColumnDef> columns;

  ColumnRef column(std::size_t index) const { return ColumnRef{table.table, &columns[index]}; }
};

// A join definition: ON "from_table"."from_column" = "to"."to_column".
struct JoinDef {
  ColumnRef from;
  TableRef to;
  std::string_view to_column;
};
enum class JoinKind : std::uint8_t { Inner, Left };

// Conditions.
SqlExpr eq(SqlExpr lhs, SqlExpr rhs);
SqlExpr is_null(SqlExpr e);
// "(a OR b OR ...)"
SqlExpr any_of(std::initializer_list<SqlExpr> conditions);
// "e IN ($n, ...)"; an empty list is FALSE.
SqlExpr in_list(SqlExpr e, std::vector<Param> values);

class Select {
 public:
  explicit Select(TableRef from) : from_(from) {}
  Select& clear_columns() {
    columns_.clear();
    return *this;
  }
  Select& column(SqlExpr e);
  Select& column_as(SqlExpr e, std::string_view alias);
  Select& join(JoinKind kind, const JoinDef& def);
  Select& and_where(SqlExpr condition);
  Select& order_by(SqlExpr e, bool ascending = true);
  // Bound as a parameter, after every other value.
  Select& limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }
  Statement build() const;
  // The statement as a sub-select inside a condition ("(SELECT ...)"), values kept.
  SqlExpr as_subquery() const;

 private:
  SqlExpr render_body() const;
  TableRef from_;
  std::vector<SqlExpr> columns_;
  std::vector<SqlExpr> joins_;
  std::vector<SqlExpr> conditions_;
  std::vector<SqlExpr> order_;
  std::optional<std::int64_t> limit_;
};

class UpdateMany {
 public:
  explicit UpdateMany(TableRef target) : target_(target) {}
  // column = value, through the column's write rule.
  UpdateMany& set(ColumnRef column, Param value);
  // column = an expression such as NOW().
  UpdateMany& set_expr(ColumnRef column, SqlExpr e);
  UpdateMany& and_where(SqlExpr condition);
  Statement build() const;

 private:
  TableRef target_;
  std::vector<SqlExpr> sets_;
  std::vector<SqlExpr> conditions_;
};

// --- The models -------------------------------------------------------------------------------

enum class MachineColumn : std::uint8_t {
  Id, Vdc, Name, Status, OsType, OsProfile, HwVersion, Locked, CreateCompleted, MemoryCount,
  CpuCount, Pool, Rhost, LastNode, Nvme, VcpuClass, Service, GiObject, Modified, Created,
  Description, RootDataset, VncHost, VncPort, DiskSequencer, CpuPriority, BootMedia,
  TxtConsolePort, HvFltSigabortInterval, HvFltSigabortRestarts, BalloonSlot, BalloonBytesReq,
  ExtraOpts, Sockets, Cores, Threads, Guest, ClonedFrom,
};
enum class OsProfileColumn : std::uint8_t {
  Id, Name, OsName, GuestCustomization, DefHvFltSigabortInterval, DefHvFltSigabortRestarts, Uefi,
  ExtraOpts, Params, Description, TypeId, MinSize, SectorSizeLogical, SectorSizePhysical, Zvol,
  Incarnation, Owner, Private, Version, State, PerPoolStatus, Sha256, NetLinkPattern,
  ZeroBasedLink, DefaultShell, IsClusterShared, OwnerVdc, LibraryId, ItemName, Size, ProgressPct,
  FailReason, FailError, DownloadBytesDone,
};
enum class OsNameColumn : std::uint8_t { Id, Name, NetLinkPattern, ZeroBasedLink, DefaultShell };
enum class DiskAssignmentColumn : std::uint8_t { MachineId, DiskGuid, Slot, OnHold };
enum class ValePortAssignmentColumn : std::uint8_t { MachineId, PortId, Slot, Conf, OnHold };
enum class StatusMapColumn : std::uint8_t { VmId, StatusId, Progress, Ts, ObservedAt };
enum class NvmfConsolePortColumn : std::uint8_t { VmId, Port };
enum class LookupColumn : std::uint8_t { Id, Name };  // vm.status, vm.os_type, vm.guest_customization
enum class LinkImageVdcColumn : std::uint8_t { OsProfileId, VdcId };
// The neighbours' columns the VM statements select (storage entity store).
enum class DatasetColumn : std::uint8_t {
  Guid, Name, Pool, Type, Volsize, IopsLimit, MbpsLimit, SectorLogical, SectorPhysical, UdName,
};
enum class PoolColumn : std::uint8_t {
  Guid, Name, Size, CurrentNode, Health, Lif, Disks, Redundancy, Consuming, Scrubbing,
  Resilvering, NvmfInet,
};

extern const ModelDef kMachineModel;
extern const ModelDef kOsProfileModel;
extern const ModelDef kOsNameModel;
extern const ModelDef kDiskAssignmentModel;
extern const ModelDef kValePortAssignmentModel;
extern const ModelDef kStatusMapModel;
extern const ModelDef kNvmfConsolePortModel;
extern const ModelDef kStatusModel;
extern const ModelDef kOsTypeModel;
extern const ModelDef kGuestCustomizationModel;
extern const ModelDef kLinkImageVdcModel;
extern const ModelDef kDatasetModel;
extern const ModelDef kPoolModel;

TableRef machine_table_ref();
TableRef os_profile_table_ref();
TableRef os_name_table_ref();
TableRef disk_assignment_table_ref();
TableRef vale_port_assignment_table_ref();
TableRef status_map_table_ref();
TableRef nvmf_console_port_table_ref();
TableRef status_table_ref();
TableRef os_type_table_ref();
TableRef guest_customization_table_ref();

ColumnRef column(MachineColumn c);
ColumnRef column(OsProfileColumn c);
ColumnRef column(OsNameColumn c);
ColumnRef column(DiskAssignmentColumn c);
ColumnRef column(ValePortAssignmentColumn c);
ColumnRef column(StatusMapColumn c);
ColumnRef column(NvmfConsolePortColumn c);
ColumnRef column(LinkImageVdcColumn c);
ColumnRef column(DatasetColumn c);
ColumnRef column(PoolColumn c);

// Every column of the model in declaration order, through its read rule, FROM the table.
Select find(const ModelDef& model);
// find on vm.machine with machine.id = $1 (fetch one row: add .limit(1)).
Select find_machine_by_id(VmId id);

Select& machine_select_column(Select& s, MachineColumn c);
Select& machine_select_column_as(Select& s, MachineColumn c, std::string_view alias);
Select& select_expr_as(Select& s, SqlExpr e, std::string_view alias);
Select& select_column_as(Select& s, OsNameColumn c, std::string_view alias);
Select& select_column_as(Select& s, DiskAssignmentColumn c, std::string_view alias);
Select& select_column_as(Select& s, DatasetColumn c, std::string_view alias);
Select& select_column_as(Select& s, PoolColumn c, std::string_view alias);

SqlExpr machine_column_eq_i32(MachineColumn c, std::int32_t value);
SqlExpr machine_column_eq_bool(MachineColumn c, bool value);
SqlExpr machine_column_eq_uuid(MachineColumn c, const core::Uuid& value);
// Any other width, built the same way (vnc_host compares through CAST($n AS inet)).
SqlExpr machine_column_eq(MachineColumn c, Param value);
SqlExpr machine_column_expr(MachineColumn c);
SqlExpr disk_assignment_column_expr(DiskAssignmentColumn c);
SqlExpr status_map_column_expr(StatusMapColumn c);
ColumnRef os_type_column_ref(LookupColumn c);

UpdateMany update_many_machine();

enum class MachineRelation : std::uint8_t { StatusMap, NvmfConsolePort, Pool };
enum class OsProfileRelation : std::uint8_t { OsType, OsName, Vdc, LinkImageVdc };
JoinDef machine_relation_def(MachineRelation r);
JoinDef os_profile_relation_def(OsProfileRelation r);

// --- Row records -------------------------------------------------------------------------------
// Each reads its fields by column name (prefix + name) with the toolkit's `field`: the first
// required column that is missing or NULL, or any column of another type, throws DecodeError (run
// inside `decoding`, common.hpp); an optional column the result lacks reads as none.

struct VmMachineRow {
  std::int32_t id = 0;
  std::int32_t vdc = 0;
  std::string name;
  std::int32_t status = 0;
  std::int32_t os_type = 0;
  std::optional<core::Uuid> os_profile;
  std::optional<std::int16_t> hw_version;
  std::optional<bool> locked;
  std::optional<bool> create_completed;
  std::int64_t memory_count = 0;
  std::int32_t cpu_count = 0;
  Decimal pool;  // a GUID
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;
  bool nvme = false;
  std::int32_t vcpu_class = 0;
  std::int32_t service = 0;
  std::optional<bool> gi_object;
  TimestampTz modified;
  TimestampTz created;
  std::optional<std::string> description;
  std::optional<Decimal> root_dataset;  // a GUID
  std::optional<IpNetwork> vnc_host;    // with its mask ("10.1.2.3/32")
  std::optional<std::int32_t> vnc_port;
  std::optional<std::int32_t> disk_sequencer;
  std::int32_t cpu_priority = 0;
  std::int32_t boot_media = 0;
  std::optional<std::int32_t> txt_console_port;
  std::optional<std::int32_t> hv_flt_sigabort_interval;
  std::optional<std::int32_t> hv_flt_sigabort_restarts;
  std::optional<std::int32_t> balloon_slot;
  std::optional<std::int64_t> balloon_bytes_req;
  std::optional<std::string> extra_opts;
  std::optional<std::int16_t> sockets;
  std::optional<std::int16_t> cores;
  std::optional<std::int16_t> threads;
  std::optional<nlohmann::json> guest;
  std::optional<std::int32_t> cloned_from;

  static VmMachineRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmOsProfileRow {
  core::Uuid id;
  std::string name;
  std::optional<std::int32_t> os_name;
  std::int32_t guest_customization = 0;
  std::optional<std::int32_t> def_hv_flt_sigabort_interval;
  std::optional<std::int32_t> def_hv_flt_sigabort_restarts;
  std::int32_t uefi = 0;
  std::optional<std::string> extra_opts;
  std::optional<std::string> params;
  std::optional<std::string> description;
  std::optional<std::int32_t> type_id;
  std::optional<std::int64_t> min_size;
  std::optional<std::int32_t> sector_size_logical;
  std::optional<std::int32_t> sector_size_physical;
  std::optional<std::string> zvol;
  // The column is a time stamp in this schema (the OS image methods read its epoch).
  std::optional<TimestampTz> incarnation;
  std::optional<std::int32_t> owner;
  std::optional<bool> private_;
  std::optional<std::int32_t> version;
  std::string state;  // an ImageState text (os_profile.hpp)
  std::optional<nlohmann::json> per_pool_status;
  std::optional<std::string> sha256;
  std::optional<std::string> net_link_pattern;
  std::optional<bool> zero_based_link;
  std::optional<std::string> default_shell;
  bool is_cluster_shared = false;
  std::optional<std::int32_t> owner_vdc;
  std::optional<std::int32_t> library_id;
  std::optional<std::string> item_name;
  std::optional<std::int64_t> size;
  std::optional<std::int16_t> progress_pct;
  std::optional<std::string> fail_reason;
  std::optional<std::string> fail_error;
  std::optional<std::int64_t> download_bytes_done;

  static VmOsProfileRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmOsNameRow {
  std::int32_t id = 0;
  std::string name;
  std::string net_link_pattern;
  bool zero_based_link = false;
  std::optional<std::string> default_shell;

  static VmOsNameRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmDiskAssignmentRow {
  std::int32_t machine_id = 0;
  Decimal disk_guid;
  std::int32_t slot = 0;
  std::optional<bool> on_hold;

  static VmDiskAssignmentRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmValePortAssignmentRow {
  std::int32_t machine_id = 0;
  std::int32_t port_id = 0;
  std::int32_t slot = 0;
  std::optional<std::string> conf;
  std::optional<bool> on_hold;

  static VmValePortAssignmentRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmStatusMapRow {
  std::int32_t vm_id = 0;
  std::int32_t status_id = 0;
  std::optional<std::int16_t> progress;
  TimestampTz ts;
  std::optional<TimestampTz> observed_at;

  static VmStatusMapRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmStatusHistoryRow {
  TimestampTz ts;
  std::int32_t vm_id = 0;
  std::int32_t status_id = 0;
  std::optional<std::int32_t> progress;

  static VmStatusHistoryRow from_row(const Row& row, std::string_view prefix = {});
};

struct VmNvmfConsolePortRow {
  std::int32_t vm_id = 0;
  std::int32_t port = 0;

  static VmNvmfConsolePortRow from_row(const Row& row, std::string_view prefix = {});
};

// vm.status, vm.os_type and vm.guest_customization: an id and its name.
using VmLookupRow = IdNameRow;
using VmStatusRow = VmLookupRow;
using VmOsTypeRow = VmLookupRow;
using VmGuestCustomizationRow = VmLookupRow;

// vm.link_image_vdc (the tenant links of OS images).
struct VmLinkImageVdcRow {
  core::Uuid os_profile_id;
  std::int32_t vdc_id = 0;

  static VmLinkImageVdcRow from_row(const Row& row, std::string_view prefix = {});
};

}  // namespace ndd::db::entities::vm
