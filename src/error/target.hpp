// TargetError: the errors of the unified storage and vDC storage methods; variants, codes and messages in target.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA TargetError
#define NDD_AREA_DEF "error/target.def"
#include "error/detail/area_decl.inc"
