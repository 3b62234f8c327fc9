/*
 * Includes the shared area implementation with OsLibraryError and os_library.def as parameters.
 */
#include "error/os_library.hpp"

#define NDD_AREA OsLibraryError
#define NDD_AREA_DEF "error/os_library.def"
#include "error/detail/area_impl.inc"
