// OsImageError: the errors of OS image import and golden images; variants, codes and messages in os_image.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA OsImageError
#define NDD_AREA_DEF "error/os_image.def"
#include "error/detail/area_decl.inc"
