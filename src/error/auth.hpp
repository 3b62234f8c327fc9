// AuthError: the errors of the authentication gate and the login; variants, codes and messages in auth.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA AuthError
#define NDD_AREA_DEF "error/auth.def"
#include "error/detail/area_decl.inc"
