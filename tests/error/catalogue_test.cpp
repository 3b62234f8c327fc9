// The variant tables: sizes, derived code bands, shared codes and template consistency.
#include <gtest/gtest.h>

#include <set>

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

namespace {

using namespace ndd::error;

struct Table {
  const char* name;
  std::span<const VariantInfo> variants;
  std::size_t count;
};

const Table kTables[] = {
    {"AuthError", AuthError::variants(), 10},
    {"AuthSecurityError", AuthSecurityError::variants(), 2},
    {"NetworkError", NetworkError::variants(), 78},
    {"UserError", UserError::variants(), 71},
    {"VdcError", VdcError::variants(), 24},
    {"VdcAssignmentError", VdcAssignmentError::variants(), 33},
    {"TaskError", TaskError::variants(), 7},
    {"VmError", VmError::variants(), 414},
    {"ClusterError", ClusterError::variants(), 28},
    {"NodeError", NodeError::variants(), 66},
    {"EdgeError", EdgeError::variants(), 95},
    {"StorageError", StorageError::variants(), 22},
    {"TargetError", TargetError::variants(), 34},
    {"OsLibraryError", OsLibraryError::variants(), 10},
    {"OsImageError", OsImageError::variants(), 12},
    {"SecurityLogError", SecurityLogError::variants(), 11},
    {"SecurityIntentError", SecurityIntentError::variants(), 3},
};

std::optional<std::int32_t> code_of(std::span<const VariantInfo> table, std::string_view name) {
  for (const auto& v : table)
    if (v.name == name) return v.code;
  return std::nullopt;
}

std::size_t kind_count(std::string_view kinds) {
  return kinds == "NONE" ? 0 : static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), '_')) + 1;
}

TEST(ErrorTables, VariantCountsAndUniqueNames) {
  for (const auto& t : kTables) {
    EXPECT_EQ(t.variants.size(), t.count) << t.name;
    std::set<std::string_view> names;
    for (const auto& v : t.variants) EXPECT_TRUE(names.insert(v.name).second) << t.name << "::" << v.name;
    for (const auto& v : t.variants) EXPECT_LT(v.code, 0) << t.name << "::" << v.name;
  }
}

// Every placeholder must name a carried value, and every carried value must reach the client
// through the message or the data, except the values documented as hidden.
TEST(ErrorTables, TemplatesAndDataShapesMatchCarriedValues) {
  const std::set<std::string_view> hidden = {"ProfilesDbError", "StartOvercommit", "RestartOvercommit",
                                             "ResumeOvercommit", "AccountLockedUntil"};
  for (const auto& t : kTables) {
    for (const auto& v : t.variants) {
      const std::size_t n = kind_count(v.kinds);
      std::set<std::size_t> used;
      std::size_t next = 0;
      for (std::size_t i = v.message.find('{'); i != std::string_view::npos; i = v.message.find('{', i + 1)) {
        const auto close = v.message.find('}', i);
        ASSERT_NE(close, std::string_view::npos) << v.name;
        const auto inside = v.message.substr(i + 1, close - i - 1);
        used.insert(inside.empty() ? next++ : static_cast<std::size_t>(std::stoul(std::string(inside))));
      }
      std::string_view data = v.data;
      while (!data.empty()) {
        const auto eq = data.find('=');
        const auto comma = data.find(',');
        used.insert(std::stoul(std::string(data.substr(eq + 1, comma - eq - 1))));
        data = comma == std::string_view::npos ? std::string_view{} : data.substr(comma + 1);
      }
      for (const auto i : used) EXPECT_LT(i, n) << t.name << "::" << v.name;
      if (!hidden.contains(v.name)) {
        EXPECT_EQ(used.size(), n) << t.name << "::" << v.name;
      }
      if (!v.fields.empty()) {
        EXPECT_EQ(static_cast<std::size_t>(std::count(v.fields.begin(), v.fields.end(), ',')) + 1, n) << v.name;
      }
    }
  }
}

TEST(ErrorTables, PositionalCodeBands) {
  const auto task = TaskError::variants();
  for (std::size_t i = 0; i < task.size(); ++i) EXPECT_EQ(task[i].code, -9701 - static_cast<int>(i)) << task[i].name;
  EXPECT_EQ(task[4].name, "DbError");
  const auto image = OsImageError::variants();
  for (std::size_t i = 0; i < image.size(); ++i) EXPECT_EQ(image[i].code, -48001 - static_cast<int>(i)) << image[i].name;
}

// Codes that several variants share stay shared; codes that look alike stay apart.
TEST(ErrorTables, SharedAndDistinctCodes) {
  struct Case {
    std::span<const VariantInfo> table;
    std::vector<std::string_view> names;
    std::int32_t code;
  };
  const Case cases[] = {
      {VmError::variants(), {"AddDiskVmNotFound", "AddDiskEmptySectorLogical"}, -3420},
      {VmError::variants(), {"AddDiskBadSectorPhysical", "AddDiskHwVersionTooLow"}, -3423},
      {VmError::variants(), {"AddDiskStorageQuotaDepleted", "AddDiskSequencerError"}, -3447},
      {VmError::variants(), {"ImportAreaProcessVmIdExists", "ImportAreaProcessIdsRegenFailed"}, -25208},
      {VmError::variants(), {"CreateRamNotAligned", "RemovePoolMapError"}, -229},
      {VmError::variants(), {"CreatePoolNodeNotFound", "PoolNodeNotFound"}, -219},
      {VmError::variants(), {"StartOvercommit", "RestartOvercommit", "ResumeOvercommit"}, -440},
      {VmError::variants(), {"StartVmSuspended", "RestartVmSuspended"}, -455},
      {VmError::variants(), {"SuspendVmLocked", "ResumeVmLocked", "BalloonVmLocked"}, -15015},
      {VmError::variants(), {"RemoveVmHasClones"}, -2604},
      {EdgeError::variants(), {"AddNatRuleBadFromHost", "AddNatRuleInvalidFromHostCidr"}, -17032},
      {EdgeError::variants(), {"AddFwRuleBadRuleDirection", "AddFwRuleBadDstHost", "AddFwRuleInvalidDstHostCidr"}, -18037},
      {EdgeError::variants(), {"ListRulesIncarnationNotFound", "DeployRulesEdgeRulesNotFound"}, -14040},
      {EdgeError::variants(), {"DeployRulesEdgeGetFailed", "DeployRulesDbError", "DeployRulesRelayFailed"}, -14004},
      {EdgeError::variants(), {"GetPfloggsEdgeGetFailed", "GetPfloggsDbError", "GetPfloggsRelayFailed"}, -25004},
      {EdgeError::variants(), {"StartStopDbError", "StartStopRelayFailed"}, -16700},
      {EdgeError::variants(), {"RatelimitDbError", "RatelimitRelayFailed"}, -16600},
      {EdgeError::variants(), {"RemoveNicDbError", "RemoveNicRelayFailed"}, -17600},
      {EdgeError::variants(), {"AddNicDbError", "AddNicRelayFailed"}, -17500},
      {EdgeError::variants(), {"CreateDbError"}, -15010},
      {EdgeError::variants(), {"RemoveRelayFailed"}, -16009},
      {NodeError::variants(), {"PdDiskBusy"}, -24504},
      {NodeError::variants(), {"SoftwareInventoryZmqError"}, -43202},
      {NodeError::variants(), {"InventoryZmqError"}, -23202},
      {NetworkError::variants(), {"DeleteNetworkInUse", "DeleteFailed"}, -707},
      {NetworkError::variants(), {"NetworkNotFound"}, -2120},
      {NetworkError::variants(), {"SetNetworkNotFound"}, -47321},
      {StorageError::variants(), {"PoolsListBadNodeId", "PoolsListRelayFailed"}, -23},
      {StorageError::variants(), {"PoolsGetBadNodeId", "PoolsGetRelayFailed"}, -33},
      {StorageError::variants(), {"PoolMapByGuidError", "PoolMapByGuidDbError"}, -29},
      {StorageError::variants(), {"FilesystemsGetBadGuid", "FilesystemsGetRelayFailed"}, -57},
      {StorageError::variants(), {"FilesystemsSetBadGuid", "FilesystemsSetRelayFailed"}, -86},
      {ClusterError::variants(), {"ClusterOverviewDbError", "ClusterTotalsDbError"}, -7},
      {AuthError::variants(), {"AuthenticationFailure", "AuthenticationFailureWithDetails"}, -119},
      {AuthError::variants(), {"NoSessionToken"}, -9494},
      {AuthError::variants(), {"InvalidAuthToken"}, -11000},
      {AuthError::variants(), {"TempTokenSelfOnly"}, -127},
      {AuthSecurityError::variants(), {"SettingsNotFound"}, -29101},
      {AuthSecurityError::variants(), {"DbError"}, -29102},
      {UserError::variants(), {"CreateBadName", "RoleCreateSelfReferencingScope"}, -22505},
      {UserError::variants(), {"CreateFailed", "RoleSetScopeNotFound"}, -22515},
      {UserError::variants(), {"CreateUserExists", "RoleSetNameConflict"}, -22516},
      {UserError::variants(), {"RemoteDeleteBadCidr", "VhostAddBadLength"}, -24812},
      {UserError::variants(), {"RemoteDeleteNotFound", "VhostAddDuplicate"}, -24814},
      {UserError::variants(), {"DbError"}, -78},
      {VdcError::variants(), {"SetDbError", "RolesDbError"}, -78},
      {VdcError::variants(), {"VolumesDbError", "NetworksDbError", "ListDbError"}, -7},
      {VdcError::variants(), {"CreateDbError"}, -2004},
      {VdcError::variants(), {"DeleteDbError"}, -3410},
      {SecurityLogError::variants(), {"VerificationAlreadyRunning"}, -11201},
      {SecurityLogError::variants(), {"SecurityEventNotFound"}, -11202},
      {SecurityIntentError::variants(), {"DbError"}, -23000},
      {SecurityIntentError::variants(), {"HashError"}, -23001},
      {SecurityIntentError::variants(), {"IntentUnavailable"}, -503},
  };
  for (const auto& c : cases)
    for (const auto name : c.names) EXPECT_EQ(code_of(c.table, name), c.code) << name;
}

// One message under several variants keeps each variant's own code.
TEST(ErrorTables, SameMessageDifferentCodes) {
  struct Case {
    std::span<const VariantInfo> table;
    std::string_view message;
    std::multiset<std::int32_t> codes;
  };
  const Case cases[] = {
      {EdgeError::variants(), "Bad edge_id param value", {-18803, -17003, -18003, -18203, -18303}},
      {NodeError::variants(), "Physical disc management was not enabled",
       {-24201, -24301, -24401, -24501, -24601, -24701, -24801, -24901, -25002}},
      {NodeError::variants(), "Node config management was not enabled", {-23301, -43201, -23110, -23201}},
      {NodeError::variants(), "Bad value of param path", {-24402, -24502, -24602, -24702, -24803}},
      {ClusterError::variants(), "Suspend-resume feature was not enabled", {-15005, -15105, -15205, -15305}},
      {UserError::variants(), "Specified user was not found", {-22606, -22720, -22906}},
      {VdcError::variants(), "No params at all", {-2002, -3402}},
      {VdcAssignmentError::variants(), "No params at all", {-2102, -2203, -23001}},
      {NetworkError::variants(), "Params section does not exist", {-25501, -25601, -25701}},
      {NetworkError::variants(), "network_id param is not numeric", {-25505, -25605, -25705}},
  };
  for (const auto& c : cases) {
    std::multiset<std::int32_t> found;
    for (const auto& v : c.table)
      if (v.message == c.message) found.insert(v.code);
    EXPECT_EQ(found, c.codes) << c.message;
  }
  std::size_t edge_not_found = 0;
  for (const auto& v : EdgeError::variants()) edge_not_found += v.message == "Edge id {} doesn't exist";
  EXPECT_EQ(edge_not_found, 11u);
}

}  // namespace
