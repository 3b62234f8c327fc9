/*
 * Includes the shared area implementation with OsImageError and os_image.def as parameters.
 */
#include "error/os_image.hpp"

#define NDD_AREA OsImageError
#define NDD_AREA_DEF "error/os_image.def"
#include "error/detail/area_impl.inc"
