// Parameter lists of the variant factories, one pair per carried-kinds code of the tables.
#pragma once

#include "error/area_error.hpp"

// Parameters are named by position, and the ARGS half refers to those names, so a pair belongs in
// the same function. The position is also the N of "{N}" in a message and of "=N" in the data
// column.
#define NDD_ERR_PARAMS_I32 std::int32_t a0
// Fully qualified, so it expands correctly in any namespace. The parameter's type picks the to_arg
// overload; an int32 is stored as int64.
#define NDD_ERR_ARGS_I32 ::ndd::error::detail::to_arg(std::move(a0))
#define NDD_ERR_PARAMS_I32_I32 std::int32_t a0, std::int32_t a1
#define NDD_ERR_ARGS_I32_I32 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
#define NDD_ERR_PARAMS_I32_I32_I32 std::int32_t a0, std::int32_t a1, std::int32_t a2
#define NDD_ERR_ARGS_I32_I32_I32 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1)), ::ndd::error::detail::to_arg(std::move(a2))
// The last parameter is 64 bits wide for the caller, though all three end up as int64.
#define NDD_ERR_PARAMS_I32_I32_I64 std::int32_t a0, std::int32_t a1, std::int64_t a2
#define NDD_ERR_ARGS_I32_I32_I64 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1)), ::ndd::error::detail::to_arg(std::move(a2))
#define NDD_ERR_PARAMS_I32_I64 std::int32_t a0, std::int64_t a1
#define NDD_ERR_ARGS_I32_I64 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
// The JSON value is moved into a shared JsonHolder, so later copies of the error share it.
#define NDD_ERR_PARAMS_I32_J std::int32_t a0, nlohmann::json a1
#define NDD_ERR_ARGS_I32_J ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
// With 17 and "x" the carried values are int64 17 and the string "x", in that order.
#define NDD_ERR_PARAMS_I32_S std::int32_t a0, std::string a1
#define NDD_ERR_ARGS_I32_S ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
#define NDD_ERR_PARAMS_I64 std::int64_t a0
#define NDD_ERR_ARGS_I64 ::ndd::error::detail::to_arg(std::move(a0))
#define NDD_ERR_PARAMS_I64_I64 std::int64_t a0, std::int64_t a1
#define NDD_ERR_ARGS_I64_I64 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
// The list travels as one value: {"a", "b"} fills a single placeholder with "a, b".
#define NDD_ERR_PARAMS_I64_SL std::int64_t a0, std::vector<std::string> a1
#define NDD_ERR_ARGS_I64_SL ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
#define NDD_ERR_PARAMS_J nlohmann::json a0
#define NDD_ERR_ARGS_J ::ndd::error::detail::to_arg(std::move(a0))
#define NDD_ERR_PARAMS_NONE
#define NDD_ERR_ARGS_NONE
// An empty optional is carried as the monostate: nothing in the message, "none" in the debug text,
// null in the data.
#define NDD_ERR_PARAMS_OI64_S std::optional<std::int64_t> a0, std::string a1
#define NDD_ERR_ARGS_OI64_S ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
// A literal becomes a std::string at the call, before to_arg chooses its overload.
#define NDD_ERR_PARAMS_S std::string a0
#define NDD_ERR_ARGS_S ::ndd::error::detail::to_arg(std::move(a0))
#define NDD_ERR_PARAMS_S_I32 std::string a0, std::int32_t a1
#define NDD_ERR_ARGS_S_I32 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
#define NDD_ERR_PARAMS_S_I64_I64 std::string a0, std::int64_t a1, std::int64_t a2
#define NDD_ERR_ARGS_S_I64_I64 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1)), ::ndd::error::detail::to_arg(std::move(a2))
#define NDD_ERR_PARAMS_S_S std::string a0, std::string a1
#define NDD_ERR_ARGS_S_S ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
// Widened to uint64 rather than int64, so unsigned values keep a type of their own.
#define NDD_ERR_PARAMS_U32 std::uint32_t a0
#define NDD_ERR_ARGS_U32 ::ndd::error::detail::to_arg(std::move(a0))
#define NDD_ERR_PARAMS_U64 std::uint64_t a0
#define NDD_ERR_ARGS_U64 ::ndd::error::detail::to_arg(std::move(a0))
// Carried as a Uuid and turned into text only when the error is rendered.
#define NDD_ERR_PARAMS_UUID ::ndd::core::Uuid a0
#define NDD_ERR_ARGS_UUID ::ndd::error::detail::to_arg(std::move(a0))
#define NDD_ERR_PARAMS_UUID_I64 ::ndd::core::Uuid a0, std::int64_t a1
#define NDD_ERR_ARGS_UUID_I64 ::ndd::error::detail::to_arg(std::move(a0)), ::ndd::error::detail::to_arg(std::move(a1))
