/*
 * Includes the shared area implementation with NetworkError and network.def as parameters.
 */
#include "error/network.hpp"

#define NDD_AREA NetworkError
#define NDD_AREA_DEF "error/network.def"
#include "error/detail/area_impl.inc"
