// The vocabulary of the security event log: the event types with their dotted codes, the
// categories and the severities. Plain values and constant tables only, so the entity stores can
// use them without linking the log itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ndd::core::security {

// Every event type with its code: lower-case words joined by dots, the family first. The code is
// the type's only identity outside the process (stored, filtered on, keyed in the catalogue).
#define NDD_SECURITY_EVENT_TYPES(X) \
  X(AuthLoginSuccess, "auth.login.success") \
  X(AuthLoginFailure, "auth.login.failure") \
  X(AuthLogout, "auth.logout") \
  X(AuthAccountLocked, "auth.account_locked") \
  X(AuthAccountUnlocked, "auth.account_unlocked") \
  X(AuthPasswordChanged, "auth.password_changed") \
  X(VmCreated, "vm.created") \
  X(VmDeleted, "vm.deleted") \
  X(VmStarted, "vm.started") \
  X(VmStopped, "vm.stopped") \
  X(VmConfigChanged, "vm.config_changed") \
  X(VmConsoleAccess, "vm.console_access") \
  X(VmConsoleConnected, "vm.console_connected") \
  X(VmConsoleConnectFailed, "vm.console_connect_failed") \
  X(VmMigrated, "vm.migrated") \
  X(VmSuspended, "vm.suspended") \
  X(VmResumed, "vm.resumed") \
  X(VmSnapshotCreated, "vm.snapshot_created") \
  X(VmSnapshotDeleted, "vm.snapshot_deleted") \
  X(RoleAssigned, "role.assigned") \
  X(RoleDeassigned, "role.deassigned") \
  X(RoleCreated, "role.created") \
  X(RoleModified, "role.modified") \
  X(RoleDeleted, "role.deleted") \
  X(UserCreated, "user.created") \
  X(UserDeleted, "user.deleted") \
  X(UserModified, "user.modified") \
  X(AuthAccessControlChanged, "auth.access_control_changed") \
  X(ConfigVdcCreated, "config.vdc_created") \
  X(ConfigVdcDeleted, "config.vdc_deleted") \
  X(ConfigVdcModified, "config.vdc_modified") \
  X(ConfigNetworkCreated, "config.network_created") \
  X(ConfigNetworkDeleted, "config.network_deleted") \
  X(ConfigNetworkModified, "config.network_modified") \
  X(ConfigNodeModified, "config.node_modified") \
  X(ConfigEdgeCreated, "config.edge_created") \
  X(ConfigEdgeDeleted, "config.edge_deleted") \
  X(ConfigEdgeModified, "config.edge_modified") \
  X(ConfigSecuritySettingsChanged, "config.security_settings_changed") \
  X(FeatureGateDenied, "feature.gate-denied") \
  X(SystemServiceStarted, "system.service_started") \
  X(SystemServiceStopped, "system.service_stopped") \
  X(SystemServiceStoppedUnclean, "system.service_stopped_unclean") \
  X(SystemClusterStateChanged, "system.cluster_state_changed") \
  X(SystemArchiveCompleted, "system.archive_completed") \
  X(SystemDiskSpaceLow, "system.disk_space_low") \
  X(SystemDiskSpaceExhausted, "system.disk_space_exhausted") \
  X(IntegrityFileViolation, "integrity.file_violation") \
  X(IntegrityConfigViolation, "integrity.config_violation") \
  X(IntegrityVmConfigViolation, "integrity.vm_config_violation") \
  X(IntegrityManifestInvalid, "integrity.manifest_invalid") \
  X(IntegrityLogChainBroken, "integrity.log_chain_broken") \
  X(IntegrityCheckPassed, "integrity.check_passed") \
  X(IntegrityVmConfigRead, "integrity.vm_config_read") \
  X(IntegrityVmConfigReadSkipped, "integrity.vm_config_read_skipped") \
  X(IntegrityVmConfigReadFailed, "integrity.vm_config_read_failed") \
  X(OsSshLoginSuccess, "os.ssh_login_success") \
  X(OsSshLoginFailure, "os.ssh_login_failure") \
  X(OsSysctlChanged, "os.sysctl_changed") \
  X(OsUserLocalCreated, "os.user_local_created") \
  X(OsUserLocalDeleted, "os.user_local_deleted") \
  X(OsBoot, "os.boot") \
  X(OsShutdown, "os.shutdown") \
  X(OsShutdownUnclean, "os.shutdown_unclean") \
  X(OsKernelPanic, "os.kernel_panic") \
  X(DiskSpared, "disk.spared") \
  X(DiskSparedForced, "disk.spared_forced") \
  X(DiskUnspared, "disk.unspared") \
  X(DiskUsed, "disk.used") \
  X(DiskUnused, "disk.unused") \
  X(DiskReplaced, "disk.replaced") \
  X(DiskReplaceTimedOut, "disk.replace_timed_out") \
  X(DiskLed, "disk.led") \
  X(DiskAutoReplaced, "disk.auto_replaced") \
  X(DiskDegraded, "disk.degraded") \
  X(ConfigLibraryRegistered, "config.library_registered") \
  X(ConfigLibrarySyncInitiated, "config.library_sync_initiated") \
  X(ConfigLibrarySynced, "config.library_synced") \
  X(ConfigLibrarySyncFailed, "config.library_sync_failed") \
  X(ConfigImageImportInitiated, "config.image_import_initiated") \
  X(ConfigImageImported, "config.image_imported") \
  X(ConfigImageImportPartial, "config.image_import_partial") \
  X(ConfigImageImportFailed, "config.image_import_failed") \
  X(ConfigImageDependenciesViewed, "config.image_dependencies_viewed") \
  X(ConfigImageRemoveInitiated, "config.image_remove_initiated") \
  X(ConfigImageRemoved, "config.image_removed") \
  X(ConfigImageRemovePartial, "config.image_remove_partial") \
  X(ConfigImageRemoveFailed, "config.image_remove_failed") \
  X(ConfigImageRemoveBlockedDependencies, "config.image_remove_blocked_dependencies") \
  X(AuthImageLibraryAccessDenied, "auth.image_library_access_denied") \
  X(IntegrityImageSha256Mismatch, "integrity.image_sha256_mismatch")

// The enumerators take their values from their place in the list: AuthLoginSuccess is 0,
// AuthLoginFailure 1, AuthLogout 2. Inserting or moving an entry renumbers those behind it, so the
// number must not be stored or sent in place of the code. The underlying type has room for 256
// entries.
enum class SecurityEventType : std::uint8_t {
#define NDD_SECURITY_EVENT_TYPE_ENUM(name, code) name,
  NDD_SECURITY_EVENT_TYPES(NDD_SECURITY_EVENT_TYPE_ENUM)
#undef NDD_SECURITY_EVENT_TYPE_ENUM
};

// Expanded from the same list as the enum, so the code at index i belongs to the enumerator with
// value i; as_str relies on that. The explicit std::string_view gives the elements one common
// type, from which std::array deduces its element type and size.
inline constexpr std::array kSecurityEventTypeCodes = {
#define NDD_SECURITY_EVENT_TYPE_CODE(name, code) std::string_view(code),
    NDD_SECURITY_EVENT_TYPES(NDD_SECURITY_EVENT_TYPE_CODE)
#undef NDD_SECURITY_EVENT_TYPE_CODE
};

// The same order again, which lets the index of a match in the code table pick the type here. A
// new list entry reaches the enum and both tables without further edits.
inline constexpr std::array kAllSecurityEventTypes = {
#define NDD_SECURITY_EVENT_TYPE_VALUE(name, code) SecurityEventType::name,
    NDD_SECURITY_EVENT_TYPES(NDD_SECURITY_EVENT_TYPE_VALUE)
#undef NDD_SECURITY_EVENT_TYPE_VALUE
};

// The type's dotted code.
constexpr std::string_view as_str(SecurityEventType type) noexcept {
  // A direct index without a range check: AuthLogout has value 2 and yields "auth.logout". The
  // argument must be a listed enumerator, as a number cast to the type from elsewhere could read
  // past the table.
  return kSecurityEventTypeCodes[static_cast<std::size_t>(type)];
}

// The type whose code is exactly `code` (case and blanks matter).
constexpr std::optional<SecurityEventType> security_event_type_from_code(std::string_view code) noexcept {
  // A linear search in list order, so if two entries shared a code, the first would be returned
  // for both and the second could not be read back. Codes therefore have to stay unique.
  for (std::size_t i = 0; i < kSecurityEventTypeCodes.size(); ++i)
    if (kSecurityEventTypeCodes[i] == code) return kAllSecurityEventTypes[i];
  // Unknown text is an ordinary outcome, not an error: "Auth.Logout", "auth.logout " and an empty
  // string all end here, and the caller decides what that means.
  return std::nullopt;
}

// Not the same set as the first words of the event codes: "disk", "os", "user" and "feature" begin
// event codes but name no category, so a category cannot be had by cutting an event code at its
// first dot.
enum class EventCategory : std::uint8_t { auth, vm, config, role, system, integrity };

// Written by hand, unlike the event type tables. A category left out here still has a code through
// as_str, but event_category_from_code would never find it.
inline constexpr std::array kAllEventCategories = {EventCategory::auth,   EventCategory::vm,     EventCategory::config,
                                                   EventCategory::role,   EventCategory::system, EventCategory::integrity};

// The code of a category row in security.event_category.
constexpr std::string_view as_str(EventCategory category) noexcept {
  // Must follow the order of the enum, since the value is the index: role is 3 and selects the
  // fourth entry. A new category needs its code here and a larger array size, otherwise its index
  // would lie past the end.
  constexpr std::array<std::string_view, 6> kCodes = {"auth", "vm", "config", "role", "system", "integrity"};
  return kCodes[static_cast<std::size_t>(category)];
}

// The inverse of as_str: it compares against as_str's own result for each listed category, so the
// codes are spelled in one place only. The match is exact, and "disk" or an empty string gives no
// category.
constexpr std::optional<EventCategory> event_category_from_code(std::string_view code) noexcept {
  for (auto c : kAllEventCategories)
    if (as_str(c) == code) return c;
  return std::nullopt;
}

// Most severe first; the value is the fixed id of the severity row (the syslog number), which
// thresholds compare directly: a smaller id is more severe.
enum class EventSeverity : std::uint8_t { emergency = 0, alert = 1, critical = 2, error = 3, warning = 4, notice = 5, info = 6 };

// The set that event_severity_from_code searches; a severity missing here could be written as text
// but not read back.
inline constexpr std::array kAllEventSeverities = {EventSeverity::emergency, EventSeverity::alert,
                                                   EventSeverity::critical,  EventSeverity::error,
                                                   EventSeverity::warning,   EventSeverity::notice,
                                                   EventSeverity::info};

// Chosen over the other as_str functions by the argument's enum type.
constexpr std::string_view as_str(EventSeverity severity) noexcept {
  // The position has to equal the severity's number: warning is 4 and selects the fifth entry.
  // This works because the values run from 0 to 6 without a gap; a new value needs an entry at its
  // own index.
  constexpr std::array<std::string_view, 7> kCodes = {"emergency", "alert", "critical", "error",
                                                      "warning",   "notice", "info"};
  return kCodes[static_cast<std::size_t>(severity)];
}

// A scoped enum does not convert to a number by itself, hence the cast; every value from 0 to 6
// fits. With a threshold of warning (4), error (3) counts as more severe and notice (5) as less,
// so "at least as severe" is written as id <= threshold.
constexpr std::int16_t severity_id(EventSeverity severity) noexcept { return static_cast<std::int16_t>(severity); }

// Takes the full lower-case words only: "warning" gives EventSeverity::warning, while "warn",
// "WARNING" and the digit "4" give nothing. The readers for types, categories and severities have
// separate names because overloads cannot differ in return type alone.
constexpr std::optional<EventSeverity> event_severity_from_code(std::string_view code) noexcept {
  for (auto s : kAllEventSeverities)
    if (as_str(s) == code) return s;
  // No default severity is substituted, so a caller can tell unknown text from a real "info".
  return std::nullopt;
}

}  // namespace ndd::core::security

// The security log and its readers name the vocabulary as their own.
namespace ndd::security_log {
using namespace core::security;
}  // namespace ndd::security_log
