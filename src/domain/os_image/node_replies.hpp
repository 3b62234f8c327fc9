// What the storage agents answer about one golden image, read the one way both image methods
// need: the clones each pool reports, whether anything still depends on the image, and what each
// node says of a removal. A node that gave no answer is never read as "no clones" or "removed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::domain::os_image {

// One node's outcome of a fan-out; none when it could not be asked or did not answer in time.
struct NodeReply {
  std::int32_t node_id = 0;
  std::optional<stores::CallbackOutcome> outcome;
};

struct RemoveRemoved {
  std::int64_t code = 0;
};
struct RemoveFailed {
  std::string message;
};
struct RemoveInternal {
  std::int64_t code = 0;
};
struct RemoveNoReply {};
using NodeRemoveStatus = std::variant<RemoveRemoved, RemoveFailed, RemoveInternal, RemoveNoReply>;

struct NodeRemoveResult {
  std::int32_t node_id = 0;
  std::vector<std::string> pools;
  NodeRemoveStatus status;
};

// An integer an agent sends as a number or as decimal text.
std::optional<std::int64_t> lenient_i64(const nlohmann::json& value);

// The node's pools with their clones ({} when a pool names none) and a pool's error text; none
// when the reply carries no pool map.
std::optional<nlohmann::json> parse_pool_clones(const nlohmann::json& reply);

// Whether a VM of the database or a clone of any pool depends on the image.
bool has_any_clones(const nlohmann::json& per_node, const nlohmann::json& vms);

NodeRemoveResult classify_remove_reply(const NodeReply& reply);
std::vector<NodeRemoveResult> classify_remove_replies(const std::vector<NodeReply>& replies);

// Whether a node's answer tells all of its clones: it answered without error, with its pools, and
// listed the clones of every one of them (a pool whose entry carries an error did not).
bool clones_known(const NodeReply& reply);

// The dependency check of a removal: nothing depends on the image only when every node asked
// answered and none reported a clone, no VM uses it, and at least one node was asked. A silent
// node, or one that could not list a pool's clones, is an unknown dependency.
enum class DependencyVerdict { Free, HasDependencies, Unknown };
DependencyVerdict removal_dependencies(const std::vector<NodeReply>& replies, const nlohmann::json& vms);

// The details of an image event: scope, is_cluster_shared and vdc_ids, then the members of `extra`.
nlohmann::json image_event_details(std::string_view scope, bool is_cluster_shared,
                                   const std::vector<std::int32_t>& vdc_ids, const nlohmann::json& extra);

// Whether a restricted caller acts on an image no vDC of its own owns (an image without an owner
// vDC is left to unrestricted callers).
bool owner_vdc_denied(const auth::CallerGrants& grants, const std::vector<std::optional<std::int32_t>>& owner_vdcs);

}  // namespace ndd::domain::os_image
