/*
 * Builds and records the security events of golden images, and reads an image with its vDC links
 * for a caller. Both ways of recording assemble their event in image_event: emit_image_event hands
 * it over without awaiting anything, while record_image_intent awaits the durable write and
 * reports its failure, so its result has to be checked before the announced step is taken.
 * fetch_granted_golden_image and golden_image_volume_name are separate helpers that record
 * nothing.
 */
#include "domain/os_image/image_records.hpp"

#include "auth/grants.hpp"
#include "core/security/security_event.hpp"
#include "error/os_image.hpp"
#include "error/security_intent.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "security_log/emit.hpp"
#include "security_log/security_log.hpp"
#include "amqp/message_context.hpp"

namespace ndd::domain::os_image {

namespace {

constexpr std::string_view kEventsTarget = "nivaro_dedezu_dispatcher::domain::os_image::image_records";

using json = nlohmann::json;

security_log::SecurityEventType image_event_type(ImageEventKind kind) {
  using T = security_log::SecurityEventType;
  // There is no default label, so a compiler can warn when a new enumerator lacks a case.
  switch (kind) {
    case ImageEventKind::ImportInitiated: return T::ConfigImageImportInitiated;
    case ImageEventKind::RemoveInitiated: return T::ConfigImageRemoveInitiated;
    case ImageEventKind::Removed: return T::ConfigImageRemoved;
    case ImageEventKind::RemovePartial: return T::ConfigImageRemovePartial;
    case ImageEventKind::RemoveFailed: return T::ConfigImageRemoveFailed;
    case ImageEventKind::RemoveBlockedDependencies: return T::ConfigImageRemoveBlockedDependencies;
    case ImageEventKind::DependenciesViewed: return T::ConfigImageDependenciesViewed;
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return T::ConfigImageRemoveFailed;
}

// The actor, name and details are taken by value and moved into the event, so callers that no
// longer need them can move them in.
core::security::SecurityEvent image_event(ImageEventKind kind, const core::Uuid& image_id,
                                          std::optional<std::string> image_name, std::string_view result,
                                          json details, ImageEventActor actor) {
  core::security::SecurityEvent event;
  event.event_type = image_event_type(kind);
  event.result = std::string(result);
  event.user_id = actor.user_id;
  event.username = std::move(actor.username);
  event.remote_ip = std::move(actor.remote_ip);
  event.request_id = actor.request_id;
  event.object_type = "os_image";
  event.object_id = image_id.to_string();
  event.object_name = std::move(image_name);
  event.details = std::move(details);
  return event;
}

}  // namespace

ImageEventActor image_event_actor(const frame::RouteContext& ctx) {
  // The values are positional and must follow the field order of ImageEventActor. The user name
  // and the address are both optional strings there, so swapping them could go unnoticed by the
  // compiler.
  return ImageEventActor{ctx.caller.uid, ctx.caller.username, ctx.message_context.remote, ctx.request.id};
}

std::string_view image_event_scope(const auth::CallerGrants& grants) {
  // Tests whether a list of vDCs exists, not how long it is: a caller limited to an empty list is
  // still "vdc".
  return auth::granted_vdc_ids(grants) ? "vdc" : "global";
}

void emit_image_event(security_log::SecurityLog* log, ImageEventKind kind, const core::Uuid& image_id,
                      std::string image_name, std::string_view result, json details, ImageEventActor actor) {
  security_log::emit_or_report(
      log, image_event(kind, image_id, std::move(image_name), result, std::move(details), std::move(actor)),
      kEventsTarget);
}

void emit_image_event(const frame::RouteContext& ctx, ImageEventKind kind, const core::Uuid& image_id,
                      std::string image_name, std::string_view result, json details) {
  emit_image_event(ctx.security_log(), kind, image_id, std::move(image_name), result, std::move(details),
                   image_event_actor(ctx));
}

boost::asio::awaitable<Result<void, error::DispatcherError>> record_image_intent(
    const frame::RouteContext& ctx, ImageEventKind kind, const core::Uuid& image_id,
    std::optional<std::string> image_name, json details) {
  auto* log = ctx.security_log();
  // Unlike emit_image_event, a missing log is an error here, because the step that follows must
  // not go ahead unrecorded.
  if (log == nullptr)
    co_return unexpected(error::DispatcherError(error::SecurityIntentError::IntentUnavailable("security log not started")));
  // The "success" is written before the step has run, so it says nothing about how the step ends.
  auto written = co_await log->write_security_event_durably(
      image_event(kind, image_id, std::move(image_name), "success", std::move(details), image_event_actor(ctx)));
  if (!written) co_return unexpected(error::DispatcherError(std::move(written.error())));
  co_return Result<void, error::DispatcherError>{};
}

// For example "tank/images/abc" gives "abc", and "abc" stays as it is.
std::string golden_image_volume_name(const std::optional<std::string>& zvol) {
  if (!zvol) return {};
  const auto slash = zvol->rfind('/');
  // For a path ending in "/", slash + 1 equals the length, which substr accepts and answers with
  // an empty string.
  return slash == std::string::npos ? *zvol : zvol->substr(slash + 1);
}

boost::asio::awaitable<Result<GrantedGoldenImage, error::DispatcherError>> fetch_granted_golden_image(
    frame::RouteContext& ctx, const core::Uuid& id) {
  namespace vmdb = db::entities::vm;
  using error::OsImageError;
  const auto granted = ::ndd::auth::granted_vdc_ids(ctx.grants);
  const auto db_error = frame::text_as<&OsImageError::Db>;
  // The lambda captures granted and id by reference, which holds because the read is awaited right
  // here, while both are alive.
  auto image = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_golden_image_profile(tx, granted, id); },
      frame::TxMode::Connection);
  if (!image) co_return unexpected(std::move(image.error()));
  // Two levels are checked: the outer result is a failed read, the inner one a read that found no
  // row. An absent image and one outside the grants therefore give the same error.
  if (!*image) co_return unexpected(OsImageError::GoldenImageNotFound(id));
  // This read receives only the id, not the grants, so it has to come after the check above. It is
  // a second method_tx call, so a link changed between the two reads can show here.
  auto links = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_image_vdc_links(tx, {id}); }, frame::TxMode::Connection);
  if (!links) co_return unexpected(std::move(links.error()));
  GrantedGoldenImage out{.row = std::move(**image), .vdc_ids = {}};
  out.vdc_ids.reserve(links->size());
  for (const auto& l : *links) out.vdc_ids.push_back(l.vdc_id);
  co_return out;
}

}  // namespace ndd::domain::os_image
