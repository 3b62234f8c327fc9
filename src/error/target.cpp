/*
 * Includes the shared area implementation with TargetError and target.def as parameters.
 */
#include "error/target.hpp"

#define NDD_AREA TargetError
#define NDD_AREA_DEF "error/target.def"
#include "error/detail/area_impl.inc"
