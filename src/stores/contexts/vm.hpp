// The pending contexts of the VM agent's power commands: the wanted state a method replaced
// speculatively before it sent the command, so that a failed reply or a time-out can put it back
// while the speculative value still holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "stores/pending_context.hpp"

namespace ndd::stores::contexts {

// The VM's node binding before the change: {"rhost","last_node"}, each an integer or null.
struct PrevNodeBinding {
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;

  static constexpr auto fields() {
    using R = PrevNodeBinding;
    return std::tuple{pending::field("rhost", &R::rhost), pending::field("last_node", &R::last_node)};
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

// The value a setting method (vms-balloon, vms-cpu-priority, vms-vcpu-class, vm-disk-set-label,
// edge-ratelimit, vm-set) replaced before it sent its command (`prev`), and the value it wrote
// (`applied`), so that a failure can put `prev` back while the row still holds `applied`. Kept as
// member "prev_setting" of the request's params (the carrier), as one JSON object tagged by
// "kind": {"applied":null,"kind":"balloon","prev":4096}. Written with every member (an absent
// optional as null) in ascending key order; read with "kind" one of the six tags, the required
// members present, a missing or null optional as absent, integers only (no fraction, within the
// width) and unknown members passed over.
struct PrevVmSetting {
  // vm.machine.balloon_bytes_req; absent is NULL.
  struct Balloon {
    std::optional<std::int64_t> applied;
    std::optional<std::int64_t> prev;

    static constexpr auto fields() {
      using R = Balloon;
      return std::tuple{pending::field("applied", &R::applied), pending::field("prev", &R::prev)};
    }
    friend bool operator==(const Balloon&, const Balloon&) = default;
  };
  // vm.machine.cpu_priority.
  struct CpuPriority {
    std::int32_t applied = 0;
    std::int32_t prev = 0;

    static constexpr auto fields() {
      using R = CpuPriority;
      return std::tuple{pending::field("applied", &R::applied), pending::field("prev", &R::prev)};
    }
    friend bool operator==(const CpuPriority&, const CpuPriority&) = default;
  };
  // vm.machine.vcpu_class.
  struct VcpuClass {
    std::int32_t applied = 0;
    std::int32_t prev = 0;

    static constexpr auto fields() {
      using R = VcpuClass;
      return std::tuple{pending::field("applied", &R::applied), pending::field("prev", &R::prev)};
    }
    friend bool operator==(const VcpuClass&, const VcpuClass&) = default;
  };
  // The label (ud_name) of the VM disk dataset whose guid is `guid` (decimal text); absent is NULL.
  struct DiskLabel {
    std::optional<std::string> applied;
    std::string guid;
    std::optional<std::string> prev;

    static constexpr auto fields() {
      using R = DiskLabel;
      return std::tuple{pending::field("applied", &R::applied), pending::field("guid", &R::guid),
                        pending::field("prev", &R::prev)};
    }
    friend bool operator==(const DiskLabel&, const DiskLabel&) = default;
  };
  // network.vale_port.ratelimit_mbits of the port `port_id`; absent is NULL.
  struct PortRatelimit {
    std::optional<std::int32_t> applied;
    std::int32_t port_id = 0;
    std::optional<std::int32_t> prev;

    static constexpr auto fields() {
      using R = PortRatelimit;
      return std::tuple{pending::field("applied", &R::applied), pending::field("port_id", &R::port_id),
                        pending::field("prev", &R::prev)};
    }
    friend bool operator==(const PortRatelimit&, const PortRatelimit&) = default;
  };

  // The vm.machine columns vm-set wrote, each with the value it replaced: one member per column,
  // null for a column the request left alone (a NULL description is a text member set to null).
  // {"boot_media":null,"cpu_count":{"applied":4,"prev":2},"description":null,"kind":"vm_settings",
  //  "memory_count":null,"name":{"applied":"b","prev":"a"}}
  struct VmSettings {
    struct Text {
      std::optional<std::string> applied;
      std::optional<std::string> prev;

      static constexpr auto fields() {
        using R = Text;
        return std::tuple{pending::field("applied", &R::applied), pending::field("prev", &R::prev)};
      }
      friend bool operator==(const Text&, const Text&) = default;
    };
    struct Int32 {
      std::int32_t applied = 0;
      std::int32_t prev = 0;

      static constexpr auto fields() {
        using R = Int32;
        return std::tuple{pending::field("applied", &R::applied), pending::field("prev", &R::prev)};
      }
      friend bool operator==(const Int32&, const Int32&) = default;
    };
    struct Int64 {
      std::int64_t applied = 0;
      std::int64_t prev = 0;

      static constexpr auto fields() {
        using R = Int64;
        return std::tuple{pending::field("applied", &R::applied), pending::field("prev", &R::prev)};
      }
      friend bool operator==(const Int64&, const Int64&) = default;
    };
    std::optional<Int32> boot_media;
    std::optional<Int32> cpu_count;
    std::optional<Text> description;
    std::optional<Int64> memory_count;
    std::optional<Text> name;

    static constexpr auto fields() {
      using R = VmSettings;
      return std::tuple{pending::field("boot_media", &R::boot_media), pending::field("cpu_count", &R::cpu_count),
                        pending::field("description", &R::description),
                        pending::field("memory_count", &R::memory_count), pending::field("name", &R::name)};
    }
    friend bool operator==(const VmSettings&, const VmSettings&) = default;
  };

  std::variant<Balloon, CpuPriority, VcpuClass, DiskLabel, PortRatelimit, VmSettings> setting;

  // "balloon", "cpu_priority", "vcpu_class", "disk_label", "port_ratelimit" or "vm_settings".
  std::string_view kind() const noexcept;
  nlohmann::json to_json() const;
  // The record of a JSON object; none for anything the reader refuses.
  static std::optional<PrevVmSetting> from_json(const nlohmann::json& value);
  // The record kept in the carrier; none when the carrier is absent, not an object, has no
  // "prev_setting" or one that does not read. Never logs.
  static std::optional<PrevVmSetting> from_carrier(const std::optional<nlohmann::json>& carrier);

  friend bool operator==(const PrevVmSetting&, const PrevVmSetting&) = default;
};

// Puts the record into the carrier as "prev_setting", replacing one already there. When it cannot
// be encoded (a text that is not UTF-8, a carrier that is no object) the carrier stays as it was
// and the failure is logged ("prev_vm_setting: failed to encode carrier: {}").
void attach_prev_vm_setting(nlohmann::json& carrier, const PrevVmSetting& setting);

}  // namespace ndd::stores::contexts
