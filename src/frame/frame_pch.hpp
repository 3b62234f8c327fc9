// Precompiled for the libraries from the handler frame up (src/CMakeLists.txt): the shared header
// and the dispatcher's own headers that most of their files include, with what these instantiate
// (the carried error values, statement parameters, the request frame).
#pragma once

#include "pch.hpp"

#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"
