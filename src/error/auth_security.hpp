// AuthSecurityError: the errors of the authentication security settings methods; variants, codes and messages in auth_security.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA AuthSecurityError
#define NDD_AREA_DEF "error/auth_security.def"
#include "error/detail/area_decl.inc"
