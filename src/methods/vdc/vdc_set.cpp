/*
 * Decodes a partial update of a vDC and writes just the settings the request names.
 * VdcParams::read fills three-state members from an object or an array, parse adds the id, name
 * and description rules, and vdc_set checks grants and the space quota before it builds the column
 * list for update_vdc. The three states must survive the whole way: an absent member is not
 * written, while a null one is written as null.
 */
#include "methods/vdc/vdc_set.hpp"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc.hpp"
#include "frame/route_row.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_set";

// Called only for a member that is present, so it returns an engaged outer optional: null gives an
// empty inner value (clear), and anything else must decode as T.
template <class T>
params::Decoded<Setting<T>> read_setting(const nlohmann::json& v) {
  if (v.is_null()) return Setting<T>(std::optional<T>());
  auto value = params::read_value<T>(v);
  if (!value) return unexpected(std::move(value.error()));
  return Setting<T>(std::optional<T>(std::move(*value)));
}

// The members in declaration order, for the object and the array forms alike.
template <class F>
params::Decoded<VdcParams> each_member(F&& visit) {
  VdcParams p;
  params::Decoded<void> r;
  // After the first failure the remaining members are not visited, so the error returned is that
  // of the first bad member in this order.
  const auto one = [&](std::string_view key, auto& member) {
    if (!r) return;
    r = visit(key, member);
  };
  // This order is the wire order of the array form: moving a line changes which position sets
  // which member. A new member also needs a place in kVdcParamsMembers, empty() and the column
  // list in vdc_set.
  one("name", p.name);
  one("description", p.description);
  one("quota_ram_gb", p.quota_ram_gb);
  one("quota_space_gb", p.quota_space_gb);
  one("quota_cpu_ghz", p.quota_cpu_ghz);
  one("quota_cpu_cores", p.quota_cpu_cores);
  one("quota_space_snapshots", p.quota_space_snapshots);
  one("quota_oversubscription_rate_space_gb", p.quota_oversubscription_rate_space_gb);
  one("quota_oversubscription_rate_ram", p.quota_oversubscription_rate_ram);
  one("quota_oversubscription_rate_cpu_cores", p.quota_oversubscription_rate_cpu_cores);
  one("quota_oversubscription_rate_cpu_ghz", p.quota_oversubscription_rate_cpu_ghz);
  one("quota_oversubscription_rate_space_snapshots", p.quota_oversubscription_rate_space_snapshots);
  if (!r) return unexpected(std::move(r.error()));
  return p;
}

// Must equal the number of members each_member visits; it bounds the length of the array form.
constexpr std::size_t kVdcParamsMembers = 12;

// Tests the outer optional only, so a null setting still adds its column, with an empty value that
// clears it.
template <class T>
void add_setting(std::vector<db::entities::vdc::VdcColumnValue>& out, std::string_view column, const Setting<T>& s) {
  if (s) out.push_back({column, *s});
}

}  // namespace

// True when no member was given at all. A member given as null counts as present, so {"name":
// null} is not empty here (parse refuses that one), and {"description": null} is a valid update.
bool VdcParams::empty() const {
  return !name && !description && !quota_ram_gb && !quota_space_gb && !quota_cpu_ghz && !quota_cpu_cores &&
         !quota_space_snapshots && !quota_oversubscription_rate_space_gb && !quota_oversubscription_rate_ram &&
         !quota_oversubscription_rate_cpu_cores && !quota_oversubscription_rate_cpu_ghz &&
         !quota_oversubscription_rate_space_snapshots;
}

params::Decoded<VdcParams> VdcParams::read(const nlohmann::json& v) {
  if (v.is_object()) {
    return each_member([&](std::string_view key, auto& member) -> params::Decoded<void> {
      using S = std::remove_cvref_t<decltype(member)>;
      // Keys are looked up one by one from the member list, so a key that is not a member goes
      // unnoticed here.
      const auto it = v.find(key);
      if (it == v.end()) return {};
      auto s = read_setting<typename S::value_type::value_type>(*it);
      if (!s) return unexpected(std::move(s.error()));
      member = std::move(*s);
      return {};
    });
  }
  if (v.is_array()) {
    // A shorter array is accepted and leaves its missing tail unchanged: ["a", null] sets the
    // name, clears the description and touches nothing else.
    if (v.size() > kVdcParamsMembers)
      return unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    std::size_t i = 0;
    return each_member([&](std::string_view, auto& member) -> params::Decoded<void> {
      using S = std::remove_cvref_t<decltype(member)>;
      // The position advances on each visit, also past the end of the array, which keeps it in
      // step with the member order.
      const std::size_t at = i++;
      if (at >= v.size()) return {};
      auto s = read_setting<typename S::value_type::value_type>(v[at]);
      if (!s) return unexpected(std::move(s.error()));
      member = std::move(*s);
      return {};
    });
  }
  return unexpected(params::invalid_type(v, "struct VdcParams"));
}

Result<VdcSetParams, error::DispatcherError> VdcSetParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // Comes before decoding so that missing params get their own error instead of a reader's text.
  if (!request.params || request.params->is_null()) return unexpected(error::VdcError::SetNoParamId());
  auto decoded = params::decode_record<VdcSetParams>(&*request.params, kFields);
  if (!decoded) return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  if (decoded->id < 0)
    return unexpected(error::DispatcherError::JsonRpcValidationError(params::range_failure("id", 0, decoded->id)));
  const VdcParams& p = decoded->vdc_params;
  if (p.name) {
    // The name is the one setting that can't be cleared: null is refused, just as a blank one is.
    if (!*p.name) return unexpected(error::VdcError::SetInvalidName());
    const std::string& name = **p.name;
    // Looks for one character that is not whitespace. The name is not trimmed, so surrounding
    // spaces are stored and count towards the 64.
    const auto first = name.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return unexpected(error::VdcError::SetInvalidName());
    if (char_count(name) > 64) return unexpected(error::VdcError::SetNameTooLong());
  }
  if (p.description && *p.description && char_count(**p.description) > 512)
    return unexpected(error::VdcError::SetDescriptionTooLong());
  return std::move(*decoded);
}

boost::asio::awaitable<frame::MethodResult> vdc_set(frame::RouteContext& ctx, VdcSetParams params) {
  NLOG_DEBUG(kLogTarget, "VDC set REQ: UID == {}", ctx.caller.uid);
  // Grants come first, so a caller without access learns nothing about the vDC or its usage.
  if (!auth::grants_cover_vdc(ctx.grants, params.id)) co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  const VdcParams& p = params.vdc_params;
  if (p.empty()) co_return unexpected(error::VdcError::SetNoVdcParams());

  // Runs only when a space quota is set to a value; clearing it or leaving it out needs no usage
  // read.
  if (p.quota_space_gb && *p.quota_space_gb) {
    const std::int32_t requested = **p.quota_space_gb;
    auto usage = co_await ctx.db.with_connection(
        [&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_quota_usage(tx, params.id); });
    if (!usage) {
      NLOG_ERROR(kLogTarget, "vdc-set: failed to fetch VDC quota usage: {}", usage.error().text());
      co_return unexpected(error::VdcError::SetDbError(usage.error().text()));
    }
    // No usage row counts as 0 used. The comparison is made in 64 bits since usage may exceed the
    // 32-bit quota. A request of 100 with 120 used is refused, and 120 with 120 used passes.
    const std::int64_t used = *usage ? (*usage)->space_used_gb : 0;
    if (used > static_cast<std::int64_t>(requested))
      co_return unexpected(error::VdcError::SetQuotaSpaceBelowUsed(requested, used));
  }

  // Holds at least one column here, because empty() was ruled out above.
  std::vector<db::entities::vdc::VdcColumnValue> set;
  add_setting(set, "name", p.name);
  add_setting(set, "description", p.description);
  add_setting(set, "quota_ram_gb", p.quota_ram_gb);
  add_setting(set, "quota_space_gb", p.quota_space_gb);
  add_setting(set, "quota_cpu_ghz", p.quota_cpu_ghz);
  add_setting(set, "quota_cpu_cores", p.quota_cpu_cores);
  add_setting(set, "quota_space_snapshots", p.quota_space_snapshots);
  add_setting(set, "quota_oversubscription_rate_space_gb", p.quota_oversubscription_rate_space_gb);
  add_setting(set, "quota_oversubscription_rate_ram", p.quota_oversubscription_rate_ram);
  add_setting(set, "quota_oversubscription_rate_cpu_cores", p.quota_oversubscription_rate_cpu_cores);
  add_setting(set, "quota_oversubscription_rate_cpu_ghz", p.quota_oversubscription_rate_cpu_ghz);
  add_setting(set, "quota_oversubscription_rate_space_snapshots", p.quota_oversubscription_rate_space_snapshots);
  const auto now = db::entities::utc_now();
  // The lambda refers to set, now and params, which live in this coroutine's frame until the
  // awaited call is done.
  auto updated = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-set: failed to update VDC: {}", e.text());
        return error::VdcError::SetDbError(e.text());
      },
      [&](db::Tx& tx) { return db::entities::vdc::update_vdc(tx, params.id, set, now); }, frame::TxMode::Connection);
  if (!updated) co_return unexpected(std::move(updated.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kVdcSetRoute = frame::route<&vdc_set>("vdc-set", kLogTarget);

}  // namespace ndd::methods::vdc
