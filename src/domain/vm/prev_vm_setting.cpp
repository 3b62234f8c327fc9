/*
 * Turns a kept setting into the one database statement that puts it back. The visitor picks the
 * statement by the kind of setting and gives it both the previous and the applied value. The pool
 * version borrows a connection and runs the transaction version on it, so the choice of statement
 * is made in one place.
 */
#include "domain/vm/prev_vm_setting.hpp"

#include <string>
#include <variant>

#include "db/entities/vm/setting_revert.hpp"
#include "db/entities/vm/vm_settings.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::domain::vm {

namespace {

namespace vmdb = db::entities::vm;
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::prev_vm_setting";

// Joins the lambdas below into one callable for `std::visit`. A new kind of setting without a
// lambda of its own does not compile, so none can be forgotten.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A disk guid as the exact decimal number bound for the numeric column: plain notation, or
// scientific when it holds an exponent; the reason otherwise.
Result<std::string, std::string> decimal_guid(const std::string& guid) {
  if (stores::pending::is_decimal_text(guid)) return guid;
  // This only picks the wording of the reason: "12x" is called an invalid decimal number, while
  // "abcde" is called scientific because it holds an e.
  const bool scientific = guid.find_first_of("eE") != std::string::npos;
  return unexpected(std::string(scientific ? "invalid number in scientific notation" : "invalid decimal number"));
}

}  // namespace

Result<bool, db::DbError> restore_prev_vm_setting(db::Tx& tx, const stores::contexts::PrevVmSetting& setting,
                                                  std::int32_t vm_id) {
  using S = stores::contexts::PrevVmSetting;
  return std::visit(
      Overloaded{
          [&](const S::Balloon& s) { return vmdb::revert_vm_balloon_bytes_req(tx, vm_id, s.prev, s.applied); },
          [&](const S::CpuPriority& s) { return vmdb::revert_vm_cpu_priority(tx, vm_id, s.prev, s.applied); },
          [&](const S::VcpuClass& s) { return vmdb::revert_vm_vcpu_class(tx, vm_id, s.prev, s.applied); },
          [&](const S::DiskLabel& s) -> Result<bool, db::DbError> {
            auto guid = decimal_guid(s.guid);
            if (!guid) {
              NLOG_ERROR(kLogTarget, "prev_vm_setting: bad disk guid in carrier guid={}: {}", s.guid, guid.error());
              // Given as "no row changed" rather than as a database error, so a caller's
              // transaction is not failed by a bad record.
              return false;
            }
            return vmdb::revert_disk_ud_name(tx, *guid, s.prev, s.applied);
          },
          [&](const S::PortRatelimit& s) {
            return vmdb::revert_vale_port_ratelimit(tx, vm_id, s.port_id, s.prev, s.applied);
          },
          [&](const S::VmSettings& s) {
            // A field the setting does not hold stays unset on both sides. If only the CPU count
            // was changed from 2 to 4, `prev` holds 2, `applied` holds 4 and the other fields stay
            // empty. Fill the two in pairs, since the statement needs the applied value to
            // recognise a row written since.
            vmdb::VmSettingsValues prev;
            vmdb::VmSettingsValues applied;
            // The name is never NULL: a record saying otherwise leaves it alone.
            if (s.name && s.name->prev && s.name->applied) {
              prev.name = s.name->prev;
              applied.name = s.name->applied;
            }
            if (s.cpu_count) {
              prev.cpu_count = s.cpu_count->prev;
              applied.cpu_count = s.cpu_count->applied;
            }
            if (s.memory_count) {
              prev.memory_count = s.memory_count->prev;
              applied.memory_count = s.memory_count->applied;
            }
            if (s.description) {
              prev.description = s.description->prev;
              applied.description = s.description->applied;
            }
            if (s.boot_media) {
              prev.boot_media = s.boot_media->prev;
              applied.boot_media = s.boot_media->applied;
            }
            return vmdb::revert_vm_settings(tx, vm_id, prev, applied);
          },
      },
      setting.setting);
}

boost::asio::awaitable<Result<bool, db::DbError>> restore_prev_vm_setting(
    db::PgPool pool, const stores::contexts::PrevVmSetting& setting, std::int32_t vm_id) {
  // A bad disk guid needs no connection.
  if (const auto* label = std::get_if<stores::contexts::PrevVmSetting::DiskLabel>(&setting.setting);
      label && !decimal_guid(label->guid)) {
    NLOG_ERROR(kLogTarget, "prev_vm_setting: bad disk guid in carrier guid={}: {}", label->guid,
               decimal_guid(label->guid).error());
    // The same result as the transaction version gives for this guid, reached before a connection
    // is taken from the pool.
    co_return false;
  }
  // The lambda borrows `setting` and `vm_id`; awaiting here keeps this frame, and so both
  // references, in place until the statement has run.
  co_return co_await pool.with_connection(
      [&](db::Tx& tx) { return restore_prev_vm_setting(tx, setting, vm_id); });
}

}  // namespace ndd::domain::vm
