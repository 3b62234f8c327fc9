/*
 * Stores what a node reports about its software: first the OS build, then a version for each
 * package found in the catalogue. A reported package is one string, so it is stripped of its debug
 * infix, split into name and version, and looked up by name in a map loaded once per call. Both
 * writes are upserts, so repeating an inventory refreshes last_seen instead of adding rows.
 */
#include "db/entities/node/software_inventory.hpp"

#include <cstdint>
#include <re2/re2.h>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"
#include "db/entities/node/node.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::node {

namespace {

// Scans left to right without overlap, so "foo-debug-1.2" becomes "foo-1.2". A hyphen used by one
// match cannot start the next: "a-debug-debug-1" becomes "a-debug-1".
std::string replace_debug_infix(std::string_view text) {
  constexpr std::string_view kInfix = "-debug-";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    auto at = text.find(kInfix, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.push_back('-');
    pos = at + kInfix.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The character class has no hyphen, so the version starts after the last one: "foo-2-1.0" gives
// foo-2 and 1.0. A text such as "-1.0" gives an empty name.
std::optional<PackageNameVersion> split_cleaned(const std::string& cleaned) {
  // The first '-' from which digits, dots, commas, underscores and 'g' run to the end.
  static const re2::RE2& kVersionSuffix = *new re2::RE2(R"(-([0-9,._g]+)$)");
  re2::StringPiece version;
  if (!re2::RE2::PartialMatch(cleaned, kVersionSuffix, &version)) return std::nullopt;
  // version points into cleaned, so the pointer difference is its offset, and one less is the
  // hyphen. In "libfoo-3.0.13,1" the version starts at 7 and the name is the first 6 characters.
  const auto at = static_cast<std::size_t>(version.data() - cleaned.data()) - 1;
  return PackageNameVersion{cleaned.substr(0, at), std::string(version)};
}

// The result points into doc and is valid only as long as doc is alive and unchanged. The contains
// test comes first because at() throws on a missing path.
const nlohmann::json* at_pointer(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer ptr(pointer);
  return doc.contains(ptr) ? &doc.at(ptr) : nullptr;
}

// A missing value and a non-string one both give an empty string.
std::string text_at(const nlohmann::json& doc, const char* pointer) {
  const auto* v = at_pointer(doc, pointer);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<PackageNameVersion> split_package(std::string_view text) {
  return split_cleaned(replace_debug_infix(text));
}

// The update half has its own placeholders, $5 to $7, so the caller binds the three texts twice,
// in the same order.
constexpr std::string_view kUpsertBaseVersion =
    "INSERT INTO node.base_version (node_id, kernvers, revision, buildid, last_seen) VALUES ($1, $2, $3, $4, now()) "
    "ON CONFLICT (node_id) DO UPDATE SET kernvers = $5, revision = $6, buildid = $7, last_seen = now()";
constexpr std::string_view kSelectPackages = "SELECT id, name FROM node.pkg";
constexpr std::string_view kUpsertPackageVersion =
    "INSERT INTO node.version_of_pkg (node_id, pkg_id, version, last_seen) VALUES ($1, $2, $3, now()) "
    "ON CONFLICT (node_id, pkg_id) DO UPDATE SET version = $4, last_seen = now()";

Result<void, DbError> perform_node_software_inventory(Tx& tx, const nlohmann::json& reply) {
  std::int32_t node_id = 0;
  // Without an integer here the node id stays 0 and the call goes on with it.
  if (const auto* id = at_pointer(reply, "/result/data/nodeId"); id && id->is_number_integer()) {
    node_id = static_cast<std::int32_t>(id->get<std::int64_t>());
  }
  return perform_node_software_inventory(tx, node_id, reply);
}

Result<void, DbError> perform_node_software_inventory(Tx& tx, std::int32_t node_id, const nlohmann::json& reply) {
  const auto kernvers = text_at(reply, "/result/data/os/kernvers");
  const auto revision = text_at(reply, "/result/data/os/revision");
  const auto buildid = text_at(reply, "/result/data/os/buildid");

  auto base = rows_affected(tx, kUpsertBaseVersion, node_id, kernvers, revision, buildid, kernvers, revision, buildid);
  if (!base) return unexpected(std::move(base.error()));

  auto catalogue = read_all<IdNameRow>(tx, kSelectPackages);
  if (!catalogue) return unexpected(std::move(catalogue.error()));
  std::unordered_map<std::string, std::int32_t> package_ids;
  for (auto& row : *catalogue) package_ids[std::move(row.name)] = row.id;

  const auto* packages = at_pointer(reply, "/result/data/packages");
  // The OS build is stored by now, so a reply without a package array still succeeds.
  if (!packages || !packages->is_array()) return {};
  for (const auto& package : *packages) {
    if (!package.is_object()) continue;
    auto name_it = package.find("name");
    if (name_it == package.end() || !name_it->is_string()) continue;
    const auto cleaned = replace_debug_infix(name_it->get_ref<const std::string&>());
    auto split = split_cleaned(cleaned);
    if (!split) {
      NLOG_DEBUG(kLogTarget, "Can't match {}", cleaned);
      continue;
    }
    // Only catalogue names are stored; a reported package never adds one to node.pkg.
    auto id = package_ids.find(split->name);
    if (id == package_ids.end()) {
      NLOG_DEBUG(kLogTarget, "UNKNOWN pkg ID of package {} (version {})", split->name, split->version);
      continue;
    }
    // Two entries that reduce to the same name, such as "foo-1.0" and "foo-debug-1.1", write the
    // same row, and the later one wins.
    auto stored = rows_affected(tx, kUpsertPackageVersion, node_id, id->second, split->version, split->version);
    if (!stored) return unexpected(std::move(stored.error()));
  }
  return {};
}

}  // namespace ndd::db::entities::node
