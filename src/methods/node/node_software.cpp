/*
 * Combines two sources into one reply: versions stored in the database per node, and versions
 * asked of this machine's package database. After the access check, both tables are read in one
 * method_tx call and merged by node id. The package query then runs on the file pool and yields
 * one answer per management package. A database failure ends the call, while a package failure
 * only leaves that package out.
 */
#include "methods/node/node_software.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/parse.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/entities/node/node_views.hpp"
#include "db/pool.hpp"
#include "domain/node/package_query.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"
#include "platform/package_query.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_software";

namespace entities = db::entities::node;

// Carries both result sets out of the single database callback.
struct NodeRows {
  std::vector<entities::NodeBaseVersionEntry> base;
  std::vector<entities::NodePackageVersionEntry> packages;
};

// Lets an empty value appear as JSON null, so the key stays present in the reply.
nlohmann::json or_null(const auto& value) {
  if (value) return *value;
  return nullptr;
}

// What the package database printed for one management package, or why it could not be asked.
using PackageAnswer = Result<std::string, std::string>;

// Answers keep the order of kManagementPackages, because the handler pairs them with names by
// index.
std::vector<PackageAnswer> query_packages(platform::PackageQuery& query) {
  std::vector<PackageAnswer> answers;
  for (const auto name : kManagementPackages) answers.push_back(query.installed_version(name));
  return answers;
}

// The same failure for every package, when the query cannot be made at all.
std::vector<PackageAnswer> unanswered(std::string_view why) {
  // One entry per package, so the handler's index loop holds here too and logs the reason for each
  // name.
  return std::vector<PackageAnswer>(kManagementPackages.size(), PackageAnswer(unexpected(std::string(why))));
}

}  // namespace

// Checks characters only, not structure: "2.1,1" passes, "2.1_3" and an empty text do not.
bool is_reported_version(std::string_view version) noexcept {
  return !version.empty() &&
         std::ranges::all_of(version, [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; });
}

nlohmann::json& node_software_entry(nlohmann::json& slot, std::int32_t node_id) {
  if (slot.is_null()) slot = nlohmann::json{{"node_id", node_id}};
  return slot;
}

boost::asio::awaitable<frame::MethodResult> node_software(frame::RouteContext& ctx, NodeSoftwareParams) {
  NLOG_DEBUG(kLogTarget, "node-software: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));

  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [](db::Tx& tx) -> Result<NodeRows, db::DbError> {
        // The first failing read decides the error; the package table is not read once the base
        // read has failed.
        auto base = entities::fetch_node_base_versions(tx);
        if (!base) return unexpected(std::move(base.error()));
        auto packages = entities::fetch_node_package_versions(tx);
        if (!packages) return unexpected(std::move(packages.error()));
        return NodeRows{std::move(*base), std::move(*packages)};
      },
      frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json nodes = nlohmann::json::object();
  for (const auto& row : rows->base) {
    // This assigns the whole entry, so it must run before the package loop; afterwards it would
    // wipe the "pkg" members.
    nodes[std::to_string(row.node_id)] =
        nlohmann::json{{"node_id", row.node_id}, {"kernvers", or_null(row.kernvers)}, {"last_seen", or_null(row.last_seen)}};
  }
  for (const auto& row : rows->packages) {
    // A node with package rows but no base row still appears, with "node_id" and "pkg" but without
    // "kernvers" or "last_seen".
    auto& node = node_software_entry(nodes[std::to_string(row.node_id)], row.node_id);
    if (!node.contains("pkg")) node["pkg"] = nlohmann::json::object();
    node["pkg"][row.pkg_name] = nlohmann::json{{"version", row.version}, {"last_seen", or_null(row.last_seen)}};
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // One clock reading serves every package, and a clock set before 1970 gives 0, not a negative
  // time.
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // The package database is asked by running a program: on the file pool, never on this thread.
  const auto query = ctx.port<domain::node::PackageQueryPort>().query;
  const auto pool = ctx.file_pool();
  std::vector<PackageAnswer> answers;
  // Each branch leaves exactly one answer per package. The lambda may borrow `query` because the
  // handler waits here until the work is done.
  if (!query) answers = unanswered("no package database to ask");
  else if (!pool) answers = unanswered("no thread to run the package query on");
  else answers = co_await core::runtime::run_blocking(*pool, [&] { return query_packages(*query); });

  nlohmann::json cluster = nlohmann::json::object();
  for (std::size_t i = 0; i < kManagementPackages.size(); ++i) {
    const auto name = kManagementPackages[i];
    const auto& answer = answers[i];
    if (!answer) {
      NLOG_ERROR(kLogTarget, "node-software: pkg query failed for {}: {}", name, answer.error());
      continue;
    }
    const std::string text = config::utf8_lossy(*answer);
    // Trimming has to come before the check, which refuses white space: "2.1" followed by a line
    // break becomes "2.1" and is reported.
    const std::string version(config::trim(text));
    if (!is_reported_version(version)) {
      NLOG_ERROR(kLogTarget, "node-software: can't match pkg version for {}: {}", name, version);
      continue;
    }
    cluster[std::string(name)] = nlohmann::json{{"version", version}, {"last_seen", now}};
  }
  co_return nlohmann::json{{"cluster", std::move(cluster)}, {"node", std::move(nodes)}};
}

const frame::RouteRow kNodeSoftwareRoute = frame::route<&node_software>("node-software", kLogTarget);

}  // namespace ndd::methods::node
