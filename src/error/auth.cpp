/*
 * Feeds auth.def to the shared area implementation under the name AuthError.
 */
#include "error/auth.hpp"

#define NDD_AREA AuthError
#define NDD_AREA_DEF "error/auth.def"
#include "error/detail/area_impl.inc"
