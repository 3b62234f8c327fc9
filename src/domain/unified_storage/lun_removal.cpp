/*
 * Runs two controller commands strictly one after the other, each sent through call_san_and_wait.
 * Each step can fail in two ways: an exchange that brought no outcome is worded by
 * san_teardown_error, while a reply that did arrive is judged by classify_san_reply. The second
 * command is sent only when the first passes both checks.
 */
#include "domain/unified_storage/lun_removal.hpp"

#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"

namespace ndd::domain::unified_storage {

using error::DispatcherError;
using R = Result<void, DispatcherError>;

boost::asio::awaitable<R> remove_volume_lun(frame::RouteContext& ctx, std::chrono::milliseconds timeout,
                                            std::string pool, std::string volname, std::string target_iqn,
                                            std::string caller, std::int32_t vdc_id, std::int32_t ig_tag) {
  static constexpr std::string_view kMaskStep = "remove-target-lun-mask";
  static constexpr std::string_view kLunStep = "remove-target-lun";
  auto mask = co_await call_san_and_wait(ctx, pool, "iscsi-remove-target-lun-mask", vdc_id, timeout,
                                         [&](const std::string& rpc_id) {
                                           return build_iscsi_remove_target_lun_mask(rpc_id, target_iqn, volname,
                                                                                     ig_tag);
                                         });
  if (!mask) co_return R(unexpected(san_teardown_error(caller, kMaskStep, mask.error())));
  // A mask that is already gone passes this check, so a repeated call after a failed LUN step
  // still gets to the LUN command instead of stopping here.
  if (auto judged = classify_san_reply(*mask, caller, kMaskStep, volname); !judged) co_return judged;

  auto lun = co_await call_san_and_wait(ctx, pool, "iscsi-remove-target-lun", vdc_id, timeout,
                                        [&](const std::string& rpc_id) {
                                          return build_iscsi_remove_target_lun(rpc_id, target_iqn, volname);
                                        });
  if (!lun) co_return R(unexpected(san_teardown_error(caller, kLunStep, lun.error())));
  co_return classify_san_reply(*lun, caller, kLunStep, volname);
}

}  // namespace ndd::domain::unified_storage
