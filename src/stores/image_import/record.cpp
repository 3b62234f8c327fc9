/*
 * Converts an import record to JSON text and back. Writing fills an ordered object, so keys come
 * out in the order they are assigned. Reading first parses the text while a callback watches for
 * repeated keys, then takes the fields one by one through small helpers that throw ReadError,
 * which parse_image_import_record turns into its error result. Both directions must agree on key
 * names, and a new key that is read as required makes rows stored without it undecodable, which
 * claim_next answers by deleting them.
 */
#include "stores/image_import/record.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/integer.hpp"

namespace ndd::stores::image_import {

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// A failure while reading: the key it concerns is in the text.
struct ReadError {
  std::string text;
};

// The reference points into `object` and lives no longer than it does. On a value that is not an
// object, find gives end and the error would say "missing field", so callers check the type with
// object() first.
const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw ReadError{fmt::format("missing field `{}`", key)};
  return *it;
}

template <class Int>
Int integer(const json& v, const char* key) {
  // Refuses floating-point numbers even when they are whole, such as 3.0.
  if (!v.is_number_integer()) throw ReadError{fmt::format("invalid type for `{}`: expected an integer", key)};
  if (auto i = core::json_integer<Int>(v)) return *i;
  // For example, a `node_id` of 3000000000 passes the type check but does not fit std::int32_t, so
  // the text says "3000000000 is out of range".
  throw ReadError{fmt::format("invalid value for `{}`: {} is out of range", key, v.dump())};
}

std::string text(const json& v, const char* key) {
  if (!v.is_string()) throw ReadError{fmt::format("invalid type for `{}`: expected a string", key)};
  return v.get<std::string>();
}

bool boolean(const json& v, const char* key) {
  if (!v.is_boolean()) throw ReadError{fmt::format("invalid type for `{}`: expected a boolean", key)};
  return v.get<bool>();
}

const json& object(const json& v, const char* key) {
  if (!v.is_object()) throw ReadError{fmt::format("invalid type for `{}`: expected an object", key)};
  return v;
}

// Hands back the value it checked, so the call can stand directly in a range-for.
const json& array(const json& v, const char* key) {
  if (!v.is_array()) throw ReadError{fmt::format("invalid type for `{}`: expected an array", key)};
  return v;
}

std::optional<std::string> optional_text(const json& o, const char* key) {
  auto it = o.find(key);
  // Null and missing both mean absent, but a value of another type, such as a number, still goes
  // to text() and fails.
  if (it == o.end() || it->is_null()) return std::nullopt;
  return text(*it, key);
}

// The reverse of to_string: the spellings in both must stay the same, or stored rows stop
// decoding. The match is exact, so "Active" is refused.
PoolImportStatus pool_status(const json& v) {
  const auto s = text(v, "status");
  if (s == "pending") return PoolImportStatus::Pending;
  if (s == "active") return PoolImportStatus::Active;
  if (s == "failed") return PoolImportStatus::Failed;
  throw ReadError{fmt::format("invalid value for `status`: unknown pool status \"{}\"", s)};
}

PoolPlanEntry read_pool(const json& v) {
  // A bad entry is reported under `pools`, without its position in the array.
  object(v, "pools");
  PoolPlanEntry p;
  p.pool = text(member(v, "pool"), "pool");
  p.node_id = integer<std::int32_t>(member(v, "node_id"), "node_id");
  p.node_inet = text(member(v, "node_inet"), "node_inet");
  p.status = pool_status(member(v, "status"));
  return p;
}

ImportCaller read_caller(const json& v) {
  object(v, "caller");
  ImportCaller c;
  c.uid = integer<std::int32_t>(member(v, "uid"), "uid");
  c.username = optional_text(v, "username");
  c.remote_ip = optional_text(v, "remote_ip");
  c.is_cluster_shared = boolean(member(v, "is_cluster_shared"), "is_cluster_shared");
  // Only a missing key gives the empty list; a null is refused by array(), unlike the optional
  // texts above.
  if (auto it = v.find("vdc_ids"); it != v.end()) {
    for (const auto& id : array(*it, "vdc_ids")) c.vdc_ids.push_back(integer<std::int32_t>(id, "vdc_ids"));
  }
  return c;
}

}  // namespace

std::string_view to_string(PoolImportStatus status) noexcept {
  switch (status) {
    case PoolImportStatus::Pending:
      return "pending";
    case PoolImportStatus::Active:
      return "active";
    case PoolImportStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "pending";
}

Result<std::string, std::string> serialize_image_import_record(const ImageImportRecord& r) {
  ordered pools = ordered::array();
  for (const auto& p : r.pools) {
    ordered e;
    e["pool"] = p.pool;
    e["node_id"] = p.node_id;
    e["node_inet"] = p.node_inet;
    e["status"] = std::string(to_string(p.status));
    pools.push_back(std::move(e));
  }
  ordered caller;
  caller["uid"] = r.caller.uid;
  // Left out rather than written as null; the reader takes both as absent.
  if (r.caller.username) caller["username"] = *r.caller.username;
  if (r.caller.remote_ip) caller["remote_ip"] = *r.caller.remote_ip;
  caller["is_cluster_shared"] = r.caller.is_cluster_shared;
  caller["vdc_ids"] = r.caller.vdc_ids;
  ordered o;
  o["rpc_id"] = r.rpc_id;
  o["status"] = r.status;
  o["os_profile_id"] = r.os_profile_id.to_string();
  o["library_id"] = r.library_id;
  o["item_name"] = r.item_name;
  o["version"] = r.version;
  o["job_epoch"] = r.job_epoch;
  o["url"] = r.url;
  o["sha256"] = r.sha256;
  o["size"] = r.size;
  o["pools"] = std::move(pools);
  o["attempts"] = r.attempts;
  o["caller"] = std::move(caller);
  // The reader's default of false restores the value when the key is left out.
  if (r.digest_trusted) o["digest_trusted"] = true;
  // dump() throws on invalid UTF-8 by default instead of replacing the bytes, so the failure
  // surfaces here and not while the object is filled.
  try {
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Result<ImageImportRecord, std::string> parse_image_import_record(std::string_view input) {
  // A key given twice is refused: the plain reader would keep the last one silently.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> repeated;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      if (seen.size() <= static_cast<std::size_t>(depth)) seen.resize(static_cast<std::size_t>(depth) + 1);
      // Sibling objects share a level, so without the clearing the second entry of `pools` would
      // have its `pool` key taken for a repeat.
      seen[static_cast<std::size_t>(depth)].clear();
    } else if (event == json::parse_event_t::key) {
      // Keys are reported one level below their object's start.
      const auto level = static_cast<std::size_t>(depth > 0 ? depth - 1 : 0);
      if (seen.size() <= level) seen.resize(level + 1);
      // In `{"caller":{"uid":1,"uid":2}}` the inner object starts at depth 1 and its keys arrive
      // at depth 2, so both `uid` go to level 1; the second insert fails and `repeated` becomes
      // "uid". Only the first repeat is kept.
      if (!seen[level].insert(parsed.get<std::string>()).second && !repeated) repeated = parsed.get<std::string>();
    }
    // Returning false would drop the value from the parsed result.
    return true;
  };
  json v;
  try {
    v = json::parse(input, watch);
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  // The callback only notes a repeat, so malformed JSON is reported ahead of it. A repeat inside
  // an unknown key's object is refused as well.
  if (repeated) return unexpected(fmt::format("duplicate field `{}`", *repeated));
  try {
    // A top-level `[]` ends here with "invalid type for `ImageImportRecord`: expected an object".
    object(v, "ImageImportRecord");
    ImageImportRecord r;
    r.rpc_id = text(member(v, "rpc_id"), "rpc_id");
    r.status = text(member(v, "status"), "status");
    const auto profile = text(member(v, "os_profile_id"), "os_profile_id");
    auto id = core::Uuid::parse(profile);
    if (!id) throw ReadError{fmt::format("invalid value for `os_profile_id`: \"{}\" is not a UUID", profile)};
    r.os_profile_id = *id;
    r.library_id = integer<std::int32_t>(member(v, "library_id"), "library_id");
    r.item_name = text(member(v, "item_name"), "item_name");
    r.version = integer<std::int32_t>(member(v, "version"), "version");
    r.job_epoch = integer<std::int64_t>(member(v, "job_epoch"), "job_epoch");
    r.url = text(member(v, "url"), "url");
    r.sha256 = text(member(v, "sha256"), "sha256");
    r.size = integer<std::int64_t>(member(v, "size"), "size");
    for (const auto& p : array(member(v, "pools"), "pools")) r.pools.push_back(read_pool(p));
    // Only a missing key keeps the default; null fails as a wrong type.
    if (auto it = v.find("attempts"); it != v.end()) r.attempts = integer<std::uint32_t>(*it, "attempts");
    r.caller = read_caller(member(v, "caller"));
    if (auto it = v.find("digest_trusted"); it != v.end()) {
      if (!it->is_boolean()) throw ReadError{"invalid type for `digest_trusted`: expected a boolean"};
      r.digest_trusted = it->get<bool>();
    }
    return r;
  } catch (const ReadError& e) {
    return unexpected(e.text);
  }
}

}  // namespace ndd::stores::image_import
