/*
 * Includes the shared area implementation with SecurityIntentError and security_intent.def as
 * parameters.
 */
#include "error/security_intent.hpp"

#define NDD_AREA SecurityIntentError
#define NDD_AREA_DEF "error/security_intent.def"
#include "error/detail/area_impl.inc"
