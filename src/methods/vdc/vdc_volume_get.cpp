/*
 * Answers with one volume of a tenant, joining database rows with live figures from the SAN
 * controller of its pool. After the storage and scope checks, one transaction reads the volume,
 * its pool and its mapping; two controller queries then run together, and for a mapped volume a
 * second transaction reads the initiator group. The query lambdas share the row that was read and
 * turn a failed query into empty values, so a silent controller leaves nulls in the answer, while
 * a failed database read ends the request with an error.
 */
#include "methods/vdc/vdc_volume_get.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/volume.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_volume_get";
constexpr double kGiB = 1073741824.0;

// Text made of blanks alone comes back empty, which decimal() then takes as no number.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The whole text has to be consumed: "1.52" gives 1.52, while "1.52x" stops at the x and gives
// none, hence the stripping in parse_ratio. from_chars skips no leading blanks, so callers trim
// first.
std::optional<double> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A reply passes when /result/code is the integer 1; the text "1", the real 1.0 and a missing code
// give false. The contains() check comes first because at() throws on a path that is not there.
bool result_code_is_one(const json& reply) {
  const json::json_pointer code("/result/code");
  if (!reply.is_object() || !reply.contains(code)) return false;
  const json& c = reply.at(code);
  return c.is_number_integer() && c.get<std::int64_t>() == 1;
}

}  // namespace

// Zero is accepted for vdc_id but not for volume_id. Both fields are checked before returning, so
// a request with two bad values gets both in one report.
std::optional<std::string> VdcVolumeGetParams::validate() const {
  ValidationReport report;
  if (vdc_id < 0) report.add("vdc_id", "range", {{"min", 0}, {"value", vdc_id}});
  if (volume_id < 1) report.add("volume_id", "range", {{"min", 1}, {"value", volume_id}});
  if (report.empty()) return std::nullopt;
  return report.text();
}

// The text is trimmed again after the suffix is gone because blanks may stand before it: " 1.52 x
// " becomes "1.52 x", then "1.52 ", then 1.52. An upper-case X stays and makes the value none.
std::optional<double> parse_ratio(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string t = trim(v.get<std::string>());
  while (!t.empty() && t.back() == 'x') t.pop_back();
  return decimal(trim(t));
}

// Each figure is filled on its own, so an unreadable one leaves the others standing. Without a
// properties object all three stay empty.
VolumeMetrics parse_volume_properties(const json& reply) {
  const json::json_pointer at("/result/data/properties");
  VolumeMetrics m;
  if (!reply.is_object() || !reply.contains(at) || !reply.at(at).is_object()) return m;
  const json& p = reply.at(at);
  if (p.contains("used")) {
    const json& u = p.at("used");
    // The byte count may come as a number or as text: 3221225472 and "3221225472" both give 3.0. A
    // text with a unit behind it is refused by decimal() and leaves used_gb empty.
    if (u.is_number()) m.used_gb = u.get<double>() / kGiB;
    else if (u.is_string())
      if (auto d = decimal(trim(u.get<std::string>()))) m.used_gb = *d / kGiB;
  }
  if (p.contains("compressratio")) m.compressratio = parse_ratio(p.at("compressratio"));
  if (p.contains("dedupratio")) m.dedupratio = parse_ratio(p.at("dedupratio"));
  return m;
}

// An empty set and none mean different things to the caller: a target listed with an empty array
// gives an empty set, which shows the group's initiators as not synced, while none makes synced
// null.
std::optional<std::set<std::string>> find_target_initiators(const json& reply, const std::string& target_iqn) {
  const json::json_pointer at("/result/data/targets");
  if (!reply.is_object() || !reply.contains(at) || !reply.at(at).is_array()) return std::nullopt;
  for (const auto& t : reply.at(at)) {
    if (!t.is_object() || !t.contains("target_iqn") || !t.at("target_iqn").is_string() ||
        t.at("target_iqn").get<std::string>() != target_iqn)
      continue;
    // The first entry with this iqn decides: if it has no initiators array, later entries are not
    // looked at.
    if (!t.contains("initiators") || !t.at("initiators").is_array()) return std::nullopt;
    std::set<std::string> out;
    for (const auto& i : t.at("initiators"))
      if (i.is_object() && i.contains("initiator_iqn") && i.at("initiator_iqn").is_string())
        out.insert(i.at("initiator_iqn").get<std::string>());
    return out;
  }
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vdc_volume_get(frame::RouteContext& ctx,
                                                                VdcVolumeGetParams params) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (auto scoped = require_vdc_scope(ctx, params.vdc_id); !scoped) co_return unexpected(std::move(scoped.error()));
  NLOG_DEBUG(kLogTarget, "vdc-volume-get: uid={} params={}", ctx.caller.uid,
             json{{"vdc_id", params.vdc_id}, {"volume_id", params.volume_id}}.dump());
  const std::string rpc_id = ctx.request.id.to_string();
  const std::int32_t vdc = params.vdc_id;
  const std::int32_t volume_id = params.volume_id;
  const auto area = storage_area(ctx);

  // The controller is asked after this transaction has returned, so the read does not stay open
  // while an agent is waited for.
  auto read = co_await frame::method_tx(
      ctx.db, area, ctx.method(), [&](db::Tx& tx) { return read_mapped_tenant_volume(tx, vdc, volume_id); },
      {.mode = frame::TxMode::Connection});
  if (!read) co_return unexpected(std::move(read.error()));
  // A mapping in progress is not one yet.
  if (read->mapping && read->mapping->pending()) read->mapping.reset();
  // A reference into read, which lives in the coroutine frame until the answer is built; the
  // lambdas below rely on the same lifetime.
  const std::string& volname = read->volume.volname;

  // Gives empty metrics instead of an error, so a failed query costs the fields drawn from it and
  // not the whole answer.
  auto metrics = [&]() -> boost::asio::awaitable<VolumeMetrics> {
    auto answer = co_await us::call_san_and_wait(ctx, read->pool, "volume-prop-get", vdc, us::kSanCallTimeout,
                                                 [&](const std::string& id) { return us::build_volume_prop_get(id, volname); });
    if (!answer) {
      NLOG_WARN(kLogTarget, "vdc-volume-get: rpc_id={} volname={} volume-prop-get relay error ({}) — metrics null", rpc_id,
                volname, answer.error().to_string());
      co_return VolumeMetrics{};
    }
    if (!answer->ok || !result_code_is_one(answer->reply)) {
      NLOG_WARN(kLogTarget, "vdc-volume-get: rpc_id={} volname={} volume-prop-get failed on controller — metrics null",
                rpc_id, volname);
      co_return VolumeMetrics{};
    }
    co_return parse_volume_properties(answer->reply);
  };
  auto initiators = [&]() -> boost::asio::awaitable<std::optional<std::set<std::string>>> {
    // An unmapped volume has no target to ask about, so the controller is spared this query.
    if (!read->mapping) co_return std::nullopt;
    const std::string qn = read->mapping->target;
    auto answer = co_await us::call_san_and_wait(ctx, read->pool, "iscsi-get-targets", vdc, us::kSanCallTimeout,
                                                 [&](const std::string& id) {
                                                   return us::san_request(id, "iscsi-get-targets",
                                                                          json{{"target_iqn", qn}});
                                                 });
    if (!answer) {
      NLOG_WARN(kLogTarget, "vdc-volume-get: rpc_id={} target={} iscsi-get-targets relay error ({}) — synced null", rpc_id,
                qn, answer.error().to_string());
      co_return std::nullopt;
    }
    if (!answer->ok || !result_code_is_one(answer->reply)) {
      NLOG_WARN(kLogTarget, "vdc-volume-get: rpc_id={} target={} iscsi-get-targets failed on controller — synced null",
                rpc_id, qn);
      co_return std::nullopt;
    }
    auto found = find_target_initiators(answer->reply, qn);
    if (!found)
      NLOG_WARN(kLogTarget, "vdc-volume-get: rpc_id={} target={} not found in iscsi-get-targets — synced null", rpc_id, qn);
    co_return found;
  };
  // Waits for both results. Neither lambda returns an error, so one query failing does not cut the
  // other short, and the wait is about that of the slower one.
  auto [m, present] = co_await (metrics() && initiators());

  json group = nullptr;
  if (read->mapping) {
    const std::int32_t ig = read->mapping->ig;
    auto members = co_await frame::method_tx(
        ctx.db, area, ctx.method(),
        [&](db::Tx& tx) -> Result<json, frame::TxFailure> {
          auto row = target::find_confirmed_initiator_group(tx, ig);
          if (!row) return unexpected(std::move(row.error()));
          // A group of a tenant the caller is not granted is shown like a missing one.
          if (!*row || !auth::grants_cover_vdc(ctx.grants, (*row)->vdc)) {
            NLOG_WARN(kLogTarget,
                      "vdc-volume-get: rpc_id={} mapped volume references missing initiator_group id={} — "
                      "initiator_group null",
                      rpc_id, ig);
            return json(nullptr);
          }
          auto iqns = target::list_initiator_assignments(tx, ig);
          if (!iqns) return unexpected(std::move(iqns.error()));
          auto networks = target::list_initiator_group_networks(tx, ig);
          if (!networks) return unexpected(std::move(networks.error()));
          json list = json::array();
          // If the controller lists only a and the group holds a and b, a gets synced true and b
          // false; without a usable controller answer both get null. An initiator known to the
          // controller but not to the group is not shown.
          for (const auto& iqn : *iqns)
            list.push_back({{"iqn", iqn}, {"synced", present ? json(present->contains(iqn)) : json(nullptr)}});
          return json{{"id", (*row)->id},
                      {"initiators", std::move(list)},
                      {"name", (*row)->name ? json(*(*row)->name) : json(nullptr)},
                      {"networks", *networks}};
        },
        {.mode = frame::TxMode::Connection});
    if (!members) co_return unexpected(std::move(members.error()));
    group = std::move(*members);
  }

  // Whole GiB, rounded down: 10737418240 bytes give 10. With 3.0 used the answer shows 7.0
  // available; with 10.5 used it shows 0.0, as the difference is held at zero.
  const std::int64_t size_gb = read->volume.volsize / 1073741824;
  const bool mapped = read->mapping.has_value();
  NLOG_INFO(kLogTarget, "vdc-volume-get: rpc_id={} vdc={} volume={} mapped={}", rpc_id, vdc, volume_id, mapped);
  const auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  // When mapped is false, lun_id, protocol, target_iqn and initiator_group are all null. The group
  // can be null for a mapped volume too, when its row is missing or belongs to a tenant outside
  // the caller's grants.
  co_return json{
      {"capacity_available_gb",
       m.used_gb ? json(std::max(static_cast<double>(size_gb) - *m.used_gb, 0.0)) : json(nullptr)},
      {"capacity_used_gb", opt(m.used_gb)},
      {"compression_ratio", opt(m.compressratio)},
      {"dedup_ratio", opt(m.dedupratio)},
      {"id", read->volume.id},
      {"initiator_group", std::move(group)},
      {"lun_id", mapped ? json(read->mapping->lun_id) : json(nullptr)},
      {"mapped", mapped},
      {"name", read->volume.name},
      {"path", volname},
      {"pool_name", read->pool},
      {"protocol", mapped ? json("iscsi") : json(nullptr)},
      {"size_gb", size_gb},
      {"target_iqn", mapped ? json(read->mapping->target) : json(nullptr)}};
}

// Its two queries run side by side.
const frame::RouteRow kVdcVolumeGetRoute =
    frame::route<&vdc_volume_get>("vdc-volume-get", kLogTarget).waiting_for_agents(us::kSanCallTimeout);

}  // namespace ndd::methods::vdc
