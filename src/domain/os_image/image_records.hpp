// What every golden image method shares beside the node replies: the security events of an
// image (queued, or durable before an irreversible step), who they are attributed to, the scope
// word of their details, and the volume name the nodes know an image by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::frame {
class RouteContext;
}
namespace ndd::security_log {
class SecurityLog;
}

namespace ndd::domain::os_image {

enum class ImageEventKind {
  ImportInitiated,            // config.image_import_initiated
  RemoveInitiated,            // config.image_remove_initiated
  Removed,                    // config.image_removed
  RemovePartial,              // config.image_remove_partial
  RemoveFailed,               // config.image_remove_failed
  RemoveBlockedDependencies,  // config.image_remove_blocked_dependencies
  DependenciesViewed,         // config.image_dependencies_viewed
};

// Who an image event is attributed to; the start-up recovery, acting for the service, names at
// most the request of the removal it settles.
struct ImageEventActor {
  std::optional<std::int32_t> user_id;
  std::optional<std::string> username;
  std::optional<std::string> remote_ip;
  std::optional<core::Uuid> request_id;
};

// The caller of a handler: its user id and name, its address and the request's id.
ImageEventActor image_event_actor(const frame::RouteContext& ctx);

// "global" for a caller that may act on every vDC, "vdc" for one limited to some.
std::string_view image_event_scope(const auth::CallerGrants& grants);

// An outcome event (object_type "os_image"), handed to the writer without waiting; `result` is
// "success" or "failure". Without a log, or with its queue closed, the event is dropped (the log
// says so itself).
void emit_image_event(security_log::SecurityLog* log, ImageEventKind kind, const core::Uuid& image_id,
                      std::string image_name, std::string_view result, nlohmann::json details,
                      ImageEventActor actor);
void emit_image_event(const frame::RouteContext& ctx, ImageEventKind kind, const core::Uuid& image_id,
                      std::string image_name, std::string_view result, nlohmann::json details);

// The durable event written before an irreversible step, attributed to the caller, result
// "success". SecurityLog "intent audit not recorded: ..." when it is not stored within the
// configured bound (the caller then gives up before the step).
boost::asio::awaitable<Result<void, error::DispatcherError>> record_image_intent(
    const frame::RouteContext& ctx, ImageEventKind kind, const core::Uuid& image_id,
    std::optional<std::string> image_name, nlohmann::json details);

// The image's volume as the nodes name it: the text after the last "/" of its path (the whole
// path without one, empty for a path ending in "/" or for none).
std::string golden_image_volume_name(const std::optional<std::string>& zvol);

// A golden image as the caller's grants let it be seen, with the VDCs it is linked to.
struct GrantedGoldenImage {
  db::entities::vm::GoldenImageProfileRow row;
  std::vector<std::int32_t> vdc_ids;
};

// Reads golden image `id` for the caller: GoldenImageNotFound when its grants do not reach it, a
// failed read as OsImageError::Db.
boost::asio::awaitable<Result<GrantedGoldenImage, error::DispatcherError>> fetch_granted_golden_image(
    frame::RouteContext& ctx, const core::Uuid& id);

}  // namespace ndd::domain::os_image
