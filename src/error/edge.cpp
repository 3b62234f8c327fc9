/*
 * Includes the shared area implementation with EdgeError and edge.def as parameters.
 */
#include "error/edge.hpp"

#define NDD_AREA EdgeError
#define NDD_AREA_DEF "error/edge.def"
#include "error/detail/area_impl.inc"
