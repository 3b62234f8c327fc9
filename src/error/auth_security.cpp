/*
 * Feeds auth_security.def to the shared area implementation as AuthSecurityError.
 */
#include "error/auth_security.hpp"

#define NDD_AREA AuthSecurityError
#define NDD_AREA_DEF "error/auth_security.def"
#include "error/detail/area_impl.inc"
