#include "stores/contexts/vm.hpp"

namespace ndd::stores::contexts {

std::optional<PrevAdminStatusContext> parse_prev_admin_status_context(const std::optional<std::string>& internal) {
  auto decoded = pending::decode_context<PrevAdminStatusContext>(internal);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace ndd::stores::contexts
