// golden-image-remove: removes one golden image for good, from every node that holds its volume
// and from the database, once the caller may act on it, has confirmed it, and nothing depends on
// it as far as every node can tell. recover_deleting settles at start-up the removals a stopped
// instance left in 'deleting'.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "domain/os_image/image_params.hpp"
#include "domain/os_image/node_replies.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::security_log {
class SecurityLog;
}

namespace ndd::methods::os_image {

struct GoldenImageRemoveParams {
  std::string id;  // a UUID, hyphenated lower-case once read
  bool confirmation = false;
  static constexpr auto kFields =
      params::record<GoldenImageRemoveParams>(
          "Params", params::field("id", &GoldenImageRemoveParams::id, &domain::os_image::read_golden_image_id),
          params::field("confirmation", &GoldenImageRemoveParams::confirmation))
          .positional_in_full();
};

// What the removal fan-out came to: the nodes that removed the volume (ascending), those that
// failed ({"node_id", "reason"}, in reply order), those not asked or silent (ascending, once each),
// and the pool entries to merge ("removed", or "failed" with the node's error).
struct RemovalSummary {
  std::vector<std::int32_t> removed_from;
  std::vector<nlohmann::json> failed_on;
  std::vector<std::int32_t> nodes_skipped;
  nlohmann::json pool_patch = nlohmann::json::object();
  bool complete = true;
};
RemovalSummary summarize_removal(const std::vector<domain::os_image::NodeRemoveResult>& results,
                                 const std::vector<std::int32_t>& not_online);

// {failed_on, id, nodes_skipped, partial_reason (when given), removed_from, state}.
nlohmann::json golden_image_remove_reply(const core::Uuid& id, std::string_view state,
                                         const std::vector<std::int32_t>& removed_from,
                                         const std::vector<nlohmann::json>& failed_on,
                                         const std::vector<std::int32_t>& nodes_skipped,
                                         std::optional<std::string_view> partial_reason);

boost::asio::awaitable<frame::MethodResult> golden_image_remove(frame::RouteContext& ctx,
                                                                GoldenImageRemoveParams params);
extern const frame::RouteRow kGoldenImageRemoveRoute;

// What the start-up recovery needs: the main and the security database, the security log the
// events go to, this instance's name and the age past which another instance's removal counts
// as abandoned.
// The least age past which another instance's removal counts as abandoned: far beyond what one
// removal may take (its request's own bound plus both fan-outs and the durable events).
inline constexpr std::int64_t kRemovalAbandonedAfterSecs = 600;
struct RecoverDeletingDeps {
  db::PgPool pool;
  db::PgPool security_pool;  // not open: no removal counts as committed by the log
  std::shared_ptr<security_log::SecurityLog> log;
  std::string instance;
  std::chrono::seconds abandoned_after{600};
};
// Settles the rows left in 'deleting' that this instance started, or whose removal is provably
// abandoned (its mark names no instance, or is older than `abandoned_after` by the database's
// clock): a committed removal (the mark says so, or the security log holds its "removed" event)
// is finished by deleting the row; any other becomes 'partial_active' ("recovery_interrupted").
// Another instance's recent removal is left alone. Never fails; failures are logged.
boost::asio::awaitable<void> recover_deleting(RecoverDeletingDeps deps);

}  // namespace ndd::methods::os_image
