/*
 * Includes the shared area implementation with VdcError and vdc.def as parameters.
 */
#include "error/vdc.hpp"

#define NDD_AREA VdcError
#define NDD_AREA_DEF "error/vdc.def"
#include "error/detail/area_impl.inc"
