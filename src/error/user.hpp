// UserError: the errors of the user and role methods; variants, codes and messages in user.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA UserError
#define NDD_AREA_DEF "error/user.def"
#include "error/detail/area_decl.inc"
