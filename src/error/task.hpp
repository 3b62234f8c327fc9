// TaskError: the errors of the task method and of agent replies that never came; variants, codes and messages in task.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA TaskError
#define NDD_AREA_DEF "error/task.def"
#include "error/detail/area_decl.inc"
