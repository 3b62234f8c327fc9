// The VM agents' reply area's log targets, for its area, its flows and its event support alike.
#pragma once

#include <string_view>

namespace ndd::callbacks::vm {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi";
inline constexpr std::string_view kHandlersLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers";

}  // namespace ndd::callbacks::vm
