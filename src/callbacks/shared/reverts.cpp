#include "callbacks/shared/reverts.hpp"

#include "db/pool.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/setting_revert.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::callbacks {

namespace {

namespace vm = db::entities::vm;
using ::nivaro_observability::Level;
constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
constexpr std::string_view kPrevSettingTarget = "nivaro_dedezu_dispatcher::methods::vm::prev_vm_setting";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A disk guid as the exact decimal number bound for the numeric column: plain notation, or
// scientific when it holds an exponent; the reason otherwise.
Result<std::string, std::string> decimal_guid(const std::string& guid) {
  if (stores::pending::is_decimal_text(guid)) return guid;
  const bool scientific = guid.find_first_of("eE") != std::string::npos;
  return unexpected(std::string(scientific ? "invalid number in scientific notation" : "invalid decimal number"));
}

}  // namespace

boost::asio::awaitable<void> revert_speculative_admin_status(const std::optional<std::string>& internal,
                                                             std::string_view context, db::PgPool pool,
                                                             std::int32_t vm_id, std::int32_t speculative) {
  const std::string caller(context);
  const auto saved = stores::contexts::parse_prev_admin_status_context(internal);
  if (!saved) {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_admin_status: no prev wanted state in job record, state left as is");
    co_return;
  }
  const bool with_node = saved->prev_node.has_value();
  auto changed = co_await pool.with_connection([&](db::Tx& tx) -> Result<bool, db::DbError> {
    if (with_node)
      return vm::restore_vm_node_binding(tx, vm_id, saved->prev_admin_status, saved->prev_node->rhost,
                                         saved->prev_node->last_node, speculative);
    return vm::revert_vm_admin_status(tx, vm_id, saved->prev_admin_status, speculative);
  });
  if (!changed) {
    NLOG_WITH(Level::Error, kTarget,
              ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", changed.error().text()}}),
              "revert_speculative_admin_status: failed");
  } else if (*changed) {
    NLOG_WITH(Level::Debug, kTarget,
              ({{"context", caller},
                {"vm_id", std::int64_t{vm_id}},
                {"prev", std::int64_t{saved->prev_admin_status}},
                {"restored_node_binding", with_node}}),
              "revert_speculative_admin_status: restored");
  } else {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_admin_status: wanted state already changed, left as is");
  }
}

boost::asio::awaitable<void> restore_speculative_node_binding(const std::optional<std::string>& internal,
                                                              std::string_view context, db::PgPool pool,
                                                              std::int32_t vm_id, std::int32_t status) {
  const std::string caller(context);
  const auto saved = stores::contexts::parse_prev_admin_status_context(internal);
  if (!saved || !saved->prev_node) {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "restore_speculative_node_binding: no node binding in job record, binding left as is");
    co_return;
  }
  const stores::contexts::PrevNodeBinding binding = *saved->prev_node;
  auto changed = co_await pool.with_connection([&](db::Tx& tx) {
    return vm::restore_vm_node_binding(tx, vm_id, status, binding.rhost, binding.last_node, status);
  });
  if (!changed) {
    NLOG_WITH(Level::Error, kTarget,
              ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", changed.error().text()}}),
              "restore_speculative_node_binding: failed");
  } else if (*changed) {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "restore_speculative_node_binding: node binding restored");
  } else {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "restore_speculative_node_binding: status already changed, binding left as is");
  }
}

boost::asio::awaitable<Result<bool, db::DbError>> restore_prev_vm_setting(
    db::PgPool pool, const stores::contexts::PrevVmSetting& setting, std::int32_t vm_id) {
  using S = stores::contexts::PrevVmSetting;
  std::string guid;
  if (const auto* label = std::get_if<S::DiskLabel>(&setting.setting)) {
    auto decimal = decimal_guid(label->guid);
    if (!decimal) {
      NLOG_ERROR(kPrevSettingTarget, "prev_vm_setting: bad disk guid in carrier guid={}: {}", label->guid,
                 decimal.error());
      co_return false;
    }
    guid = std::move(*decimal);
  }
  co_return co_await pool.with_connection([&](db::Tx& tx) -> Result<bool, db::DbError> {
    return std::visit(
        Overloaded{
            [&](const S::Balloon& s) { return vm::revert_vm_balloon_bytes_req(tx, vm_id, s.prev, s.applied); },
            [&](const S::CpuPriority& s) { return vm::revert_vm_cpu_priority(tx, vm_id, s.prev, s.applied); },
            [&](const S::VcpuClass& s) { return vm::revert_vm_vcpu_class(tx, vm_id, s.prev, s.applied); },
            [&](const S::DiskLabel& s) { return vm::revert_disk_ud_name(tx, guid, s.prev, s.applied); },
            [&](const S::PortRatelimit& s) {
              return vm::revert_vale_port_ratelimit(tx, vm_id, s.port_id, s.prev, s.applied);
            },
        },
        setting.setting);
  });
}

boost::asio::awaitable<void> revert_speculative_vm_setting(db::PgPool pool, std::string_view context,
                                                           const std::optional<nlohmann::json>& carrier,
                                                           std::int32_t vm_id) {
  const std::string caller(context);
  const auto saved = stores::contexts::PrevVmSetting::from_carrier(carrier);
  if (!saved) {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_vm_setting: no carrier in vi record, setting left as is");
    co_return;
  }
  auto changed = co_await restore_prev_vm_setting(pool, *saved, vm_id);
  if (!changed) {
    NLOG_WITH(Level::Error, kTarget,
              ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", changed.error().text()}}),
              "REVERT_SETTING: revert failed");
  } else if (*changed) {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_vm_setting: restored previous value");
  } else {
    NLOG_WITH(Level::Debug, kTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_vm_setting: value already changed, left as is");
  }
}

}  // namespace ndd::callbacks
