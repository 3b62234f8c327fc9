/*
 * Includes the shared area implementation with SecurityLogError and security_log.def as
 * parameters.
 */
#include "error/security_log.hpp"

#define NDD_AREA SecurityLogError
#define NDD_AREA_DEF "error/security_log.def"
#include "error/detail/area_impl.inc"
