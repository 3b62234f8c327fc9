// SecurityLogError: the errors of the security event methods; variants, codes and messages in security_log.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA SecurityLogError
#define NDD_AREA_DEF "error/security_log.def"
#include "error/detail/area_decl.inc"
