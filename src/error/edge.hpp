// EdgeError: the errors of the edge router methods; variants, codes and messages in edge.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA EdgeError
#define NDD_AREA_DEF "error/edge.def"
#include "error/detail/area_decl.inc"
