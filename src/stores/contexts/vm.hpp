// The pending contexts of the VM agent's power commands: the wanted state a method replaced
// speculatively before it sent the command, so that a failed reply or a time-out can put it back
// while the speculative value still holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "stores/pending_context.hpp"

namespace ndd::stores::contexts {

// The VM's node binding before the change: {"last_node","rhost"}, each an integer or null.
struct PrevNodeBinding {
  std::optional<std::int32_t> last_node;
  std::optional<std::int32_t> rhost;

  static constexpr auto fields() {
    using R = PrevNodeBinding;
    return std::tuple{pending::field("last_node", &R::last_node), pending::field("rhost", &R::rhost)};
  }
  friend bool operator==(const PrevNodeBinding&, const PrevNodeBinding&) = default;
};

// A wanted status a VM can be put back to: 1 to 21, 100 and 101.
inline bool is_saved_admin_status(const std::int32_t& status) {
  return (status >= 1 && status <= 21) || status == 100 || status == 101;
}

// vms-start, vms-stop, vms-restart (with the node binding), vms-suspend, vms-resume, vms-remove
// (without): {"prev_admin_status","prev_node"}.
struct PrevAdminStatusContext {
  std::int32_t prev_admin_status = 0;
  std::optional<PrevNodeBinding> prev_node;

  static constexpr auto fields() {
    using R = PrevAdminStatusContext;
    return std::tuple{pending::field("prev_admin_status", &R::prev_admin_status, is_saved_admin_status),
                      pending::field("prev_node", &R::prev_node)};
  }
  friend bool operator==(const PrevAdminStatusContext&, const PrevAdminStatusContext&) = default;
};

// The saved state of a job's context, or none when there is no context or it cannot be read
// (absent, not an object, a status that cannot be saved).
std::optional<PrevAdminStatusContext> parse_prev_admin_status_context(const std::optional<std::string>& internal);

}  // namespace ndd::stores::contexts
