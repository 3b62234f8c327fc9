/*
 * Converts the saved values of speculative changes to JSON and back, so that a failed command can
 * be undone. The record's own fields() supplies the members, and a "kind" tag added on writing
 * selects the variant alternative on reading. attach_prev_vm_setting() places the result in the
 * request's params, and from_carrier() takes it out again. Input that does not read yields none
 * instead of an error.
 */
#include "stores/contexts/vm.hpp"

#include <type_traits>

#include "nivaro_observability/log.hpp"

namespace ndd::stores::contexts {

std::optional<PrevAdminStatusContext> parse_prev_admin_status_context(const std::optional<std::string>& internal) {
  auto decoded = pending::decode_context<PrevAdminStatusContext>(internal);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

namespace {

constexpr std::string_view kPrevSettingLogTarget = "nivaro_dedezu_dispatcher::methods::vm::prev_vm_setting";
constexpr std::string_view kCarrierMember = "prev_setting";

// The last branch takes VmSettings and also any type not named before it, so a new alternative
// needs its own branch or it would be tagged "vm_settings".
template <class V>
constexpr std::string_view kind_of() {
  if constexpr (std::is_same_v<V, PrevVmSetting::Balloon>) return "balloon";
  else if constexpr (std::is_same_v<V, PrevVmSetting::CpuPriority>) return "cpu_priority";
  else if constexpr (std::is_same_v<V, PrevVmSetting::VcpuClass>) return "vcpu_class";
  else if constexpr (std::is_same_v<V, PrevVmSetting::DiskLabel>) return "disk_label";
  else if constexpr (std::is_same_v<V, PrevVmSetting::PortRatelimit>) return "port_ratelimit";
  else return "vm_settings";
}

template <class V>
std::optional<PrevVmSetting> read_as(const nlohmann::json& value) {
  auto read = pending::detail::read_record<V>(value);
  if (!read) return std::nullopt;
  return PrevVmSetting{std::move(*read)};
}

}  // namespace

std::string_view PrevVmSetting::kind() const noexcept {
  // The visitor sees a const reference; without remove_cvref_t no is_same_v test would match and
  // every setting would be called "vm_settings".
  return std::visit([](const auto& v) { return kind_of<std::remove_cvref_t<decltype(v)>>(); }, setting);
}

nlohmann::json PrevVmSetting::to_json() const {
  // nlohmann::json keeps its members in ascending key order.
  auto out = nlohmann::json::object();
  std::visit(
      [&](const auto& v) {
        for (const auto& [name, member] : pending::detail::write_record(v).items())
          out[name] = nlohmann::json(member);
      },
      setting);
  // None of the six records has a member called "kind", so the tag overwrites nothing. CpuPriority
  // with applied 3 and prev 1 becomes {"applied":3,"kind":"cpu_priority","prev":1}.
  out["kind"] = std::string(kind());
  return out;
}

std::optional<PrevVmSetting> PrevVmSetting::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto tag = value.find("kind");
  if (tag == value.end() || !tag->is_string()) return std::nullopt;
  // get_ref throws on a value that is not a string, hence the type test before it.
  const auto& kind = tag->get_ref<const std::string&>();
  // The tag has to decide: Balloon, CpuPriority and VcpuClass all consist of "applied" and "prev"
  // and cannot be told apart by their members.
  if (kind == kind_of<Balloon>()) return read_as<Balloon>(value);
  if (kind == kind_of<CpuPriority>()) return read_as<CpuPriority>(value);
  if (kind == kind_of<VcpuClass>()) return read_as<VcpuClass>(value);
  if (kind == kind_of<DiskLabel>()) return read_as<DiskLabel>(value);
  if (kind == kind_of<PortRatelimit>()) return read_as<PortRatelimit>(value);
  if (kind == kind_of<VmSettings>()) return read_as<VmSettings>(value);
  return std::nullopt;
}

std::optional<PrevVmSetting> PrevVmSetting::from_carrier(const std::optional<nlohmann::json>& carrier) {
  if (!carrier || !carrier->is_object()) return std::nullopt;
  const auto member = carrier->find(kCarrierMember);
  if (member == carrier->end()) return std::nullopt;
  return from_json(*member);
}

void attach_prev_vm_setting(nlohmann::json& carrier, const PrevVmSetting& setting) {
  try {
    auto encoded = setting.to_json();
    // The carrier is stored as text: a member that cannot be written out refuses here, not there.
    (void)encoded.dump();
    // Indexing a null value by key would silently turn it into an object, so the type is tested
    // first. The throw goes to the handler below, before the carrier has been touched.
    if (!carrier.is_object()) throw nlohmann::json::type_error::create(302, "carrier is not an object", &carrier);
    carrier[std::string(kCarrierMember)] = std::move(encoded);
  } catch (const nlohmann::json::exception& e) {
    NLOG_ERROR(kPrevSettingLogTarget, "prev_vm_setting: failed to encode carrier: {}", e.what());
  }
}

}  // namespace ndd::stores::contexts
