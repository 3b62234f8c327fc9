// VdcError: the errors of the vDC methods; variants, codes and messages in vdc.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA VdcError
#define NDD_AREA_DEF "error/vdc.def"
#include "error/detail/area_decl.inc"
