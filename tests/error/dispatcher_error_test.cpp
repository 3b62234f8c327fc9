// From a handler's error to the client's error object and the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error/auth.hpp"
#include "error/auth_security.hpp"
#include "error/cluster.hpp"
#include "error/dispatcher_error.hpp"
#include "error/edge.hpp"
#include "error/network.hpp"
#include "error/node.hpp"
#include "error/os_image.hpp"
#include "error/os_library.hpp"
#include "error/security_intent.hpp"
#include "error/security_log.hpp"
#include "error/storage.hpp"
#include "error/target.hpp"
#include "error/task.hpp"
#include "error/user.hpp"
#include "error/vdc.hpp"
#include "error/vdc_assignment.hpp"
#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace ndd::error;
using ndd::core::Uuid;
using nlohmann::json;

// Dereferenced during static initialisation, so the text has to be a valid UUID or the program
// fails before any test runs.
const Uuid kId = *Uuid::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
// Sixteen bytes of 1 print as 01010101-0101-0101-0101-010101010101. It must stay above kCases,
// whose rows copy it: objects at namespace scope in one source file are initialised from top to
// bottom.
const Uuid kOnes = Uuid(Uuid::Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});

// One error and the reply it must turn into. The text in data is compared byte for byte with the
// dumped JSON, so it has no spaces and its keys are in alphabetical order. A nullptr means that
// the reply has no data member, while the text "null" means that the member is there and holds
// JSON null; the two must not be swapped.
struct Case {
  const char* label;
  DispatcherError error;
  std::int32_t code;
  std::string message;
  const char* data;  // expected data as compact JSON text; nullptr: no data member
};

// Many rows pass values in an order that differs from the order in the text, so a crossed
// placeholder shows up. RemoveNatRuleNotFound("e-1", 120) must read "NAT rule 120 not found for
// edge e-1", where the rule number comes second in the call but first in the message. Different
// numbers are used within a row for the same reason: DiskResizeSizeTooSmall(1048576, 2097152)
// would hide a swap if both were equal. Rows with empty text check that an empty message, or a
// bare prefix such as "Database error: ", is still sent as it is.
const Case kCases[] = {
    // VM
    {"vm id in template", VmError::GetVmNotFound(17), -3001, "No VM with ID==17 within users scope", nullptr},
    {"negative vm id", VmError::GetVmNotFound(-17), -3001, "No VM with ID==-17 within users scope", nullptr},
    {"two sizes in order", VmError::DiskResizeSizeTooSmall(1048576, 2097152), -7126,
     "New disk size (1048576 bytes) must be greater than current disk size (2097152 bytes)", nullptr},
    {"uuid lower case", VmError::CreateOsProfileNotFound(*Uuid::parse("6F9619FF8B864D01B42D00CF4FC964FF")), -256,
     "os_profile == 6f9619ff-8b86-4d01-b42d-00cf4fc964ff doesn't exist", nullptr},
    {"uint32 maximum", VmError::SetCpusOutOfRange(64), -3223, "cpus param value is out of range 1..64", nullptr},
    {"overcommit text only", VmError::StartOvercommit(42, "Not enough RAM on node 3"), -440,
     "Not enough RAM on node 3", nullptr},
    {"overcommit without number", VmError::ResumeOvercommit(std::nullopt, "x"), -440, "x", nullptr},
    {"profiles hide db text", VmError::ProfilesDbError("relation missing"), -2300, "Couldn't get profiles list",
     nullptr},
    {"vm db text shown", VmError::GetDbError("timeout"), -78, "DB error: timeout", nullptr},
    {"clones as data", VmError::RemoveVmHasClones(7, json::parse(R"({"clones":[{"id":9}]})")), -2604,
     "VM id==7 has dependent clones; remove the clones first", R"({"clones":[{"id":9}]})"},
    // Edge
    {"rule number first", EdgeError::RemoveNatRuleNotFound("e-1", 120), -18250, "NAT rule 120 not found for edge e-1",
     nullptr},
    {"fw rule number first", EdgeError::RemoveFwRuleNotFound("e-1", 300), -18350, "FW rule 300 not found for edge e-1",
     nullptr},
    {"edge then port", EdgeError::RemoveNicEdgeNotFound("e-2", 4), -17606,
     "Edge id e-2 doesn't exist or has no port_id 4 assigned", nullptr},
    {"empty relay text", EdgeError::StartStopRelayFailed(""), -16700, "", nullptr},
    // Node
    {"oid value min", NodeError::ConfigValueBelowMin("net.mtu", -5, -1), -23124,
     "numeric value of oid net.mtu (-5) below minimum (-1)", nullptr},
    {"zmq empty", NodeError::NodeListZmqError(""), -2, "", nullptr},
    // Network
    {"address then cidr", NetworkError::IppAddAddrOutOfCidr("10.0.0.1", "10.1.0.0/16"), -25622,
     "The address 10.0.0.1 doesn't match network cidr 10.1.0.0/16", nullptr},
    {"bare db text", NetworkError::DbError(""), -7, "", nullptr},
    {"prefixed db text", NetworkError::SetDbError(""), -78, "Database error: ", nullptr},
    // Storage and cluster
    {"cluster db text", ClusterError::ClusterOverviewDbError("down"), -7, "down", nullptr},
    {"pool stop json null", ClusterError::PoolStopHasRunningVms(json(nullptr)), -20530,
     "Pool has running VMs on other nodes that could not be stopped", "null"},
    {"pool stop vms", ClusterError::PoolStopHasRunningVms(json::parse(R"({"vms":[1,2]})")), -20530,
     "Pool has running VMs on other nodes that could not be stopped", R"({"vms":[1,2]})"},
    {"storage relay text", StorageError::PoolsListRelayFailed("no agent"), -23, "no agent", nullptr},
    // Auth
    {"auth details", AuthError::AuthenticationFailureWithDetails(3, 5, 1700000000), -119, "Authentication failure",
     R"({"failed_attempts":3,"first_failed_at":1700000000,"max_attempts":5})"},
    {"auth plain", AuthError::AuthenticationFailure(), -119, "Authentication failure", nullptr},
    {"locked until", AuthError::AccountLockedUntil(5, 1700000300), -124,
     "Account is temporarily locked. Try again in 5 minute(s).", R"({"locked_until":1700000300})"},
    {"locked for good", AuthError::AccountLocked(), -123, "Account is permanently locked. Contact administrator.",
     nullptr},
    {"settings missing", AuthSecurityError::SettingsNotFound(), -29101, "Security settings not found", nullptr},
    {"settings db empty", AuthSecurityError::DbError(""), -29102, "", nullptr},
    // Tenants
    {"quota order", VdcError::SetQuotaSpaceBelowUsed(10, 25), -3309,
     "VDC space quota 10 GB is below the used space 25 GB", nullptr},
    {"images wrapped", VdcError::DeleteVdcHasImages(json::array()), -3412, "VDC has owned OS images",
     R"({"images":[]})"},
    {"vdc db text", VdcError::CreateDbError("boom"), -2004, "boom", nullptr},
    {"network then vdc", VdcAssignmentError::DeassignError(4, 9), -2207,
     "Error upon network ID==4 deassignment from vDC ID==9", nullptr},
    {"port count", VdcAssignmentError::DeassignPortsAssigned(3), -2206, "There are 3 ports assigned to VMs", nullptr},
    // Targets
    {"lun first", TargetError::LunIdInUse("iqn.2024-01.x:t1", 3), -45029,
     "LUN ID 3 is already in use on target iqn.2024-01.x:t1", R"({"lun_id":3,"target":"iqn.2024-01.x:t1"})"},
    {"initiator group empty list", TargetError::InitiatorGroupInUse(0, {}), -45024,
     "Initiator group is in use by 0 target(s)", R"({"count":0,"targets":[]})"},
    {"initiator group targets", TargetError::InitiatorGroupInUse(2, {"t1", "t2"}), -45024,
     "Initiator group is in use by 2 target(s)", R"({"count":2,"targets":["t1","t2"]})"},
    {"quota exceeded", TargetError::QuotaExceeded(10, 4), -45017, "Quota exceeded: requested 10 GB, available 4 GB",
     R"({"available_gb":4,"requested_gb":10})"},
    {"target db text", TargetError::Db("x"), -45001, "x", nullptr},
    {"storage disabled", TargetError::UnifiedStorageDisabled(), -45039, "Unified Storage feature is disabled", nullptr},
    // OS images and libraries
    {"image not found", OsImageError::ImageNotFound(kOnes), -48002,
     "Image not found in source catalog: 01010101-0101-0101-0101-010101010101",
     R"({"image_id":"01010101-0101-0101-0101-010101010101"})"},
    {"image deleting no data", OsImageError::IdDeleting(kOnes), -48004,
     "Image is being deleted: os_profile 01010101-0101-0101-0101-010101010101", nullptr},
    {"clones relay text", OsImageError::ClonesRelayFailed("gone"), -48010, "gone", nullptr},
    {"manifest versions", OsLibraryError::ManifestSchemaUnsupported(3, 2), -46022,
     "Unsupported manifest schema_version: found 3, supported up to 2", R"({"found":3,"supported":2})"},
    // Users
    {"three ids", UserError::RoleAssignAlready(7, 2, 5), -22321,
     "User ID==7 has been assigned role ID==2 at vDC ID==5 already", nullptr},
    {"user name", UserError::CreateUserExists("bob"), -22516, "User with name 'bob' exists already", nullptr},
    // Tasks and the security log
    {"task db prefixed", TaskError::DbError("x"), -9705, "Database error: x", nullptr},
    {"security log db", SecurityLogError::DbError("x"), -24000, "Security log DB error: x", nullptr},
    {"intent db", SecurityIntentError::DbError("x"), -23000, "Security log DB error: x", nullptr},
    {"intent unavailable", SecurityIntentError::IntentUnavailable("disk full"), -503,
     "intent audit not recorded: disk full", nullptr},
    {"intent unavailable empty", SecurityIntentError::IntentUnavailable(""), -503, "intent audit not recorded: ",
     nullptr},
    // Variants of the dispatcher itself
    {"access denied", AccessDenied{}, -403, "Access denied", nullptr},
    {"validation text whole", DispatcherError::JsonRpcValidationError("vm_id is required"), -32602,
     "vm_id is required", nullptr},
    {"unknown method", DispatcherError::RouterError("Method 'vms-fly' not found"), -32601,
     "Method 'vms-fly' not found", nullptr},
    {"wait timeout", DispatcherError::WaitTimeout("callback wait timeout"), -32603, "callback wait timeout", nullptr},
    {"wait closed", DispatcherError::WaitClosed("callback wait channel closed before outcome"), -32603,
     "callback wait channel closed before outcome", nullptr},
    {"duplicate", DispatcherError::DuplicateRequest("Duplicate request"), -1000, "Duplicate request", nullptr},
    {"config", DispatcherError::ConfigError("bad"), -32603, "bad", nullptr},
    {"amqp", DispatcherError::AmqpError("closed"), -32603, "closed", nullptr},
    {"influx", DispatcherError::InfluxError("q"), -32603, "q", nullptr},
    {"serialization", DispatcherError::SerializationError("s"), -32603, "s", nullptr},
    {"migration", DispatcherError::MigrationError("m"), -32603, "m", nullptr},
    {"internal", DispatcherError::InternalError("i"), -32603, "i", nullptr},
    {"controller plain", DispatcherError::ControllerError(-9, "agent says no"), -9, "agent says no", nullptr},
    {"controller data", DispatcherError::ControllerError(-10, "m", json::parse(R"({"b":1,"a":2})")), -10, "m",
     R"({"a":2,"b":1})"},
    {"controller null data", DispatcherError::ControllerError(-11, "m", json(nullptr)), -11, "m", "null"},
};

// Runs every row through to_jsonrpc_response. DatabaseError has no row in the table, since its
// reply does not repeat its text; DatabaseTextGoesToLogOnly covers it.
TEST(DispatcherErrorMapping, CodeMessageAndData) {
  for (const auto& c : kCases) {
    // All rows share the expectations below, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    const auto reply = c.error.to_jsonrpc_response(kId);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(reply.id, kId);
    if (c.data) {
      // Has to be an assertion, because the next line dereferences data. A failure here ends the
      // whole test, and the rows after it are not run.
      ASSERT_TRUE(reply.data.has_value());
      // dump without arguments writes compact JSON, and nlohmann::json keeps object keys sorted.
      // The row "controller data" shows it: the input {"b":1,"a":2} must come out as
      // {"a":2,"b":1}.
      EXPECT_EQ(reply.data->dump(), c.data);
    } else {
      EXPECT_FALSE(reply.data.has_value());
    }
    // Only errors from an area table have one display text for both uses. The dispatcher's own
    // variants may put a prefix before their text in to_string, so they are left out here and
    // checked in PrefixesOnlyInDisplayText.
    if (c.error.area()) {
      EXPECT_EQ(c.error.to_string(), c.message) << "area display text is the client message";
    }
  }
}

TEST(DispatcherErrorMapping, IdPassesThroughUnchanged) {
  // A request without an id must give an error without one, not an error with some default id.
  EXPECT_FALSE(DispatcherError(AccessDenied{}).to_jsonrpc_response(std::nullopt).id.has_value());
  // A fresh random id shows that the value is passed on and not tied to the fixed kId used
  // elsewhere.
  const Uuid other = Uuid::random_v4();
  EXPECT_EQ(DispatcherError::RouterError("x").to_jsonrpc_response(other).id, other);
}

TEST(DispatcherErrorDisplay, PrefixesOnlyInDisplayText) {
  // The same text gives two results, depending on the reader. ConfigError("bad") replies with
  // "bad" in the table above, but its display text is "Config error: bad". RouterError,
  // DuplicateRequest and ControllerError have no prefix in either place. The wait errors show that
  // the prefix is added without looking at the text: "callback wait timeout" comes out as
  // "Callback wait timeout: callback wait timeout".
  const std::pair<DispatcherError, std::string> cases[] = {
      {DispatcherError::ConfigError("t"), "Config error: t"},
      {DispatcherError::AmqpError("t"), "AMQP error: t"},
      {DispatcherError::DatabaseError("t"), "Database error: t"},
      {DispatcherError::InfluxError("t"), "InfluxDB error: t"},
      {DispatcherError::SerializationError("t"), "Serialization error: t"},
      {DispatcherError::MigrationError("t"), "Migration error: t"},
      {DispatcherError::InternalError("t"), "Internal error: t"},
      {DispatcherError::JsonRpcValidationError("t"), "JSON-RPC validation error: t"},
      {DispatcherError::RouterError("t"), "t"},
      {DispatcherError::WaitTimeout("callback wait timeout"), "Callback wait timeout: callback wait timeout"},
      {DispatcherError::WaitClosed("callback wait channel closed before outcome"),
       "Callback wait channel closed before outcome: callback wait channel closed before outcome"},
      {DispatcherError::DuplicateRequest("t"), "t"},
      {DispatcherError::ControllerError(-5, "from agent"), "from agent"},
      {AccessDenied{}, "Access denied"},
      {VmError::GetVmNotFound(3), "No VM with ID==3 within users scope"},
  };
  // The kind name is printed on failure because the rows have no label of their own.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text) << error.kind_name();
}

// Diagnostic renderings: variant name and payload; an absent value reads "none".
TEST(DispatcherErrorDisplay, DiagnosticRendering) {
  // An area error is wrapped in its kind name. Unnamed values follow the variant in parentheses,
  // as in GetVmNotFound(17), named ones stand in braces with their field names, and a variant that
  // carries nothing is the bare name. Strings are quoted and inner quotes escaped, so e"1 reads
  // "e\"1". For ControllerError, data that was never given reads none and JSON null reads null,
  // which keeps the two cases apart in a log. StartOvercommit shows its number here, though the
  // reply leaves it out.
  const std::pair<DispatcherError, std::string> cases[] = {
      {VmError::GetVmNotFound(17), "Vm(GetVmNotFound(17))"},
      {TaskError::NoParams(), "Task(NoParams)"},
      {EdgeError::RemoveNatRuleNotFound("e\"1", 5), R"(Edge(RemoveNatRuleNotFound {edge_id: "e\"1", rule_number: 5}))"},
      {NodeError::ConfigValueAboveMax("o", -1, -2), R"(Node(ConfigValueAboveMax {oid: "o", value: -1, max: -2}))"},
      {VmError::StartOvercommit(std::nullopt, "t"), R"(Vm(StartOvercommit(none, "t")))"},
      {VmError::StartOvercommit(-3, "t"), R"(Vm(StartOvercommit(-3, "t")))"},
      {AccessDenied{}, "Authz(AccessDenied)"},
      {DispatcherError::DatabaseError("x"), R"(DatabaseError("x"))"},
      {DispatcherError::ControllerError(-9, "no"), R"(ControllerError {code: -9, message: "no", data: none})"},
      {DispatcherError::ControllerError(-9, "no", json(nullptr)),
       R"(ControllerError {code: -9, message: "no", data: null})"},
      {DispatcherError::ControllerError(-9, "no", json::parse(R"({"a":[1]})")),
       R"(ControllerError {code: -9, message: "no", data: {"a":[1]}})"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug_string(), text) << error.kind_name();
}

// The two security kinds are easily crossed: the event methods' errors are filed under Security,
// the event writer's under SecurityLog.
TEST(DispatcherErrorKinds, SecurityErrorsFiledUnderTheirKinds) {
  // Both lines convert an area error to DispatcherError implicitly; the kind comes from the type
  // being converted, and the caller never names it.
  const DispatcherError methods = SecurityLogError::SecurityEventNotFound();
  const DispatcherError writer = SecurityIntentError::HashError("h");
  EXPECT_EQ(methods.kind(), DispatcherError::Kind::Security);
  EXPECT_EQ(methods.kind_name(), "Security");
  EXPECT_EQ(writer.kind(), DispatcherError::Kind::SecurityLog);
  EXPECT_EQ(writer.kind_name(), "SecurityLog");
  // as goes by the carried type, so asking for the wrong one of the two security classes gives an
  // empty result rather than a converted error.
  EXPECT_TRUE(writer.as<SecurityIntentError>().has_value());
  EXPECT_FALSE(writer.as<SecurityLogError>().has_value());
}

TEST(DispatcherErrorMasking, DatabaseTextGoesToLogOnly) {
  // The sample names a constraint and has quotes in it, so the comparison at the end also shows
  // that the log field holds the text unescaped and in full.
  const std::string db_text = R"(duplicate key value violates unique constraint "vm_pkey")";
  // Trace is the lowest level, so an extra event of any level would be captured and break the
  // count below. The capture has to exist before the conversion, because the event is written
  // inside to_jsonrpc_response.
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Trace);
  const auto reply = DispatcherError::DatabaseError(db_text).to_jsonrpc_response(kId);
  EXPECT_EQ(reply.code, -32603);
  // The fixed sentence replaces the whole database text. The code alone would not reveal the
  // masking, as ConfigError, InternalError and others also reply with -32603.
  EXPECT_EQ(reply.message, "Internal database error");
  EXPECT_FALSE(reply.data.has_value());

  const auto events = capture.events();
  // Assertions guard both counts, since the lines after them index the first event and its first
  // field.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, nivaro_observability::Level::Error);
  EXPECT_EQ(events[0].target, "nivaro_dedezu_dispatcher::error");
  EXPECT_EQ(events[0].message, "database error masked before client reply");
  // Exactly one field: the database text is attached once, and the message itself stays constant.
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "db_error");
  // std::get throws if the field holds another type, so this also checks that the value was
  // recorded as a string.
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), db_text);

  // Area variants that carry database text are not masked and log nothing.
  capture.clear();
  // The capture was emptied just before, so the event from the masked reply cannot be counted
  // again. Here the database text "x" reaches the client as the message under the area's own code,
  // where DatabaseError would have hidden it.
  EXPECT_EQ(VdcError::SetDbError("x").code(), -78);
  EXPECT_EQ(DispatcherError(VdcError::SetDbError("x")).to_jsonrpc_response(kId).message, "x");
  EXPECT_TRUE(capture.events().empty());
}

// The bytes a client receives: member order of the reply and of the error object.
TEST(DispatcherErrorWire, ReplyBytes) {
  // Kept with its quotes, because it is spliced into the expected JSON text as it stands.
  const std::string id = "\"6f9619ff-8b86-4d01-b42d-00cf4fc964ff\"";
  // The two levels follow different orders. The outer object is written as jsonrpc, id, error,
  // which is not alphabetical, while the error object has its members sorted as code, data,
  // message. A null data value is still written as "data":null, and an error without data has no
  // such member at all, as the last row shows. The comparison is on text and not on parsed JSON,
  // since parsing would hide a change of order.
  const std::pair<DispatcherError, std::string> cases[] = {
      {AuthError::AuthenticationFailureWithDetails(3, 5, 1700000000),
       R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-119,"data":{"failed_attempts":3,"first_failed_at":1700000000,"max_attempts":5},"message":"Authentication failure"}})"},
      {TargetError::LunIdInUse("t", 3),
       R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-45029,"data":{"lun_id":3,"target":"t"},"message":"LUN ID 3 is already in use on target t"}})"},
      {ClusterError::PoolStopHasRunningVms(json(nullptr)),
       R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-20530,"data":null,"message":"Pool has running VMs on other nodes that could not be stopped"}})"},
      {DispatcherError::JsonRpcValidationError("x"),
       R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"x"}})"},
  };
  // Takes the full path of a reply: the error becomes an error object with the request's id, the
  // response wraps it, and to_json_text gives the final bytes.
  for (const auto& [error, bytes] : cases)
    EXPECT_EQ(ndd::jsonrpc::JsonRpcResponse::error(error.to_jsonrpc_response(kId)).to_json_text(), bytes);
}

}  // namespace
