/*
 * Interprets the JSON that storage agents return and derives per-node removal results and a
 * dependency verdict from it. pool_map finds the pools in the accepted reply layouts;
 * parse_pool_clones, clones_known and classify_remove_reply walk that map and use skipped to pass
 * over members that are not pools. removal_dependencies joins what is known and what was listed
 * across all nodes. The functions share no state and change none of their inputs.
 */
#include "domain/os_image/node_replies.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace ndd::domain::os_image {

using nlohmann::json;

namespace {

// Checks with contains first because at would throw on a missing path. The result points into v,
// so it is valid only as long as v is.
const json* at_pointer(const json& v, const char* pointer) {
  const json::json_pointer p(pointer);
  return v.contains(p) ? &v.at(p) : nullptr;
}

// The data object's "pools", or the data object itself; none unless it is an object.
const json* pool_map(const json& reply) {
  // The full reply's /result/data is tried before a top-level "data". Both
  // {"result":{"data":{"pools":{"tank":{}}}}} and {"data":{"tank":{}}} lead to the object holding
  // "tank".
  const json* data = at_pointer(reply, "/result/data");
  if (data == nullptr && reply.is_object() && reply.contains("data")) data = &reply.at("data");
  if (data == nullptr) return nullptr;
  // A "pools" member of another type than object gives none; there is no falling back to the data
  // object then.
  const json* map = data->is_object() && data->contains("pools") ? &data->at("pools") : data;
  return map->is_object() ? map : nullptr;
}

// When the data object itself serves as the map, its plain members sit beside the pools and must
// not be taken for pool names. "message" is passed over only for removal replies.
bool skipped(const std::string& key, bool remove) {
  return key == "code" || key == "name" || key == "pools" || key == "node_id" || (remove && key == "message");
}

}  // namespace

std::optional<std::int64_t> lenient_i64(const json& value) {
  // Unsigned values come first because is_number_integer is true for them too, and converting one
  // above the signed maximum would change its value. 9223372036854775808 gives none.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // from_chars takes a leading minus but no plus, so "+5" needs the sign removed to give 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used: "12a" parses as 12 but stops early and is refused, as is a value
  // that overflows.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<json> parse_pool_clones(const json& reply) {
  const json* map = pool_map(reply);
  if (map == nullptr) return std::nullopt;
  json out = json::object();
  for (const auto& [pool, entry] : map->items()) {
    if (skipped(pool, false)) continue;
    // A pool entry that is not an object still appears, with empty clones.
    json shown{{"clones", entry.is_object() && entry.contains("clones") ? entry.at("clones") : json::object()}};
    if (entry.is_object() && entry.contains("error") && entry.at("error").is_string()) shown["error"] = entry.at("error");
    out[pool] = std::move(shown);
  }
  // A pool map without pools gives an empty object, which differs from the none of a reply without
  // a map.
  return out;
}

bool has_any_clones(const json& per_node, const json& vms) {
  if (vms.is_array() && !vms.empty()) return true;
  if (!per_node.is_object()) return false;
  for (const auto& [node, pools] : per_node.items()) {
    if (!pools.is_object()) continue;
    for (const auto& [pool, entry] : pools.items())
      if (entry.is_object() && entry.contains("clones") && entry.at("clones").is_object() && !entry.at("clones").empty())
        return true;
  }
  return false;
}

NodeRemoveResult classify_remove_reply(const NodeReply& reply) {
  if (!reply.outcome) return {reply.node_id, {}, RemoveNoReply{}};
  const json& r = reply.outcome->reply;
  std::optional<std::int64_t> code;
  if (const json* c = at_pointer(r, "/result/code")) code = lenient_i64(*c);
  // An absent or unreadable result code falls back to the error code, and then to -1, which ends
  // in the RemoveFailed branch below.
  if (!code) {
    const json* e = at_pointer(r, "/error/code");
    code = e != nullptr ? lenient_i64(*e).value_or(-1) : -1;
  }
  // The status is a placeholder; one of the three branches below replaces it. The pools are
  // collected whatever the code says, so a failed removal names them too.
  NodeRemoveResult out{reply.node_id, {}, RemoveNoReply{}};
  if (const json* map = pool_map(r))
    for (const auto& [pool, entry] : map->items())
      if (!skipped(pool, true)) out.pools.push_back(pool);
  // These two codes must be tested before the general negative branch, which would otherwise
  // report them as RemoveFailed.
  if (*code == -2 || *code == -3) {
    out.status = RemoveInternal{*code};
  } else if (*code >= 0) {
    out.status = RemoveRemoved{*code};
  } else {
    std::string message;
    // The result's message wins over the error's. One that is not a string is passed over, and
    // with neither the text stays empty.
    if (const json* m = at_pointer(r, "/result/message"); m != nullptr && m->is_string()) message = m->get<std::string>();
    else if (const json* m2 = at_pointer(r, "/error/message"); m2 != nullptr && m2->is_string()) message = m2->get<std::string>();
    out.status = RemoveFailed{std::move(message)};
  }
  return out;
}

std::vector<NodeRemoveResult> classify_remove_replies(const std::vector<NodeReply>& replies) {
  std::vector<NodeRemoveResult> out;
  out.reserve(replies.size());
  for (const auto& r : replies) out.push_back(classify_remove_reply(r));
  return out;
}

bool clones_known(const NodeReply& reply) {
  if (!reply.outcome || !reply.outcome->ok) return false;
  const json* map = pool_map(reply.outcome->reply);
  if (map == nullptr) return false;
  // A pool whose clones could not be listed may hold some.
  for (const auto& [pool, entry] : map->items()) {
    if (skipped(pool, false)) continue;
    // Any error that is not null counts, even one that is not text and that parse_pool_clones
    // leaves out.
    if (entry.is_object() && entry.contains("error") && !entry.at("error").is_null()) return false;
  }
  return true;
}

DependencyVerdict removal_dependencies(const std::vector<NodeReply>& replies, const json& vms) {
  // One VM settles the verdict, whatever the nodes answered.
  if (vms.is_array() && !vms.empty()) return DependencyVerdict::HasDependencies;
  json per_node = json::object();
  bool unknown = replies.empty();
  for (const auto& r : replies) {
    // No answer, an error answer, an answer without pools or with a pool it could not list: the
    // node's clones are not known; the clones it did list still count.
    if (!clones_known(r)) unknown = true;
    std::optional<json> pools = r.outcome && r.outcome->ok ? parse_pool_clones(r.outcome->reply) : std::nullopt;
    if (pools) per_node[std::to_string(r.node_id)] = std::move(*pools);
  }
  // A clone that was found outranks missing answers: if node 1 lists a clone and node 2 is silent,
  // the verdict is HasDependencies; if node 1 lists none, it is Unknown.
  if (has_any_clones(per_node, vms)) return DependencyVerdict::HasDependencies;
  return unknown ? DependencyVerdict::Unknown : DependencyVerdict::Free;
}

json image_event_details(std::string_view scope, bool is_cluster_shared, const std::vector<std::int32_t>& vdc_ids,
                         const json& extra) {
  json out{{"scope", scope}, {"is_cluster_shared", is_cluster_shared}, {"vdc_ids", vdc_ids}};
  // A member of extra with the same key as one of the three above replaces it; an extra that is
  // not an object adds nothing.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

bool owner_vdc_denied(const auth::CallerGrants& grants, const std::vector<std::optional<std::int32_t>>& owner_vdcs) {
  const auto granted = auth::granted_vdc_ids(grants);
  // An unrestricted caller is not denied, nor is anyone when the owner list is empty. That differs
  // from a list holding an entry without a value, which denies a restricted caller.
  if (!granted || owner_vdcs.empty()) return false;
  // One owner outside the grants is enough: with grants 2 and 5, owners 2 and 7 are denied because
  // of 7. The binary search needs the granted ids in ascending order.
  return std::ranges::any_of(owner_vdcs, [&](const std::optional<std::int32_t>& owner) {
    return !owner || !std::ranges::binary_search(*granted, *owner);
  });
}

}  // namespace ndd::domain::os_image
