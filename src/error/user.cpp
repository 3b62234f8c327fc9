/*
 * Includes the shared area implementation with UserError and user.def as parameters.
 */
#include "error/user.hpp"

#define NDD_AREA UserError
#define NDD_AREA_DEF "error/user.def"
#include "error/detail/area_impl.inc"
