// SecurityIntentError: the errors of the durable write of a security event; variants, codes and messages in security_intent.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA SecurityIntentError
#define NDD_AREA_DEF "error/security_intent.def"
#include "error/detail/area_decl.inc"
