/*
 * Includes the shared area implementation with NodeError and node.def as parameters.
 */
#include "error/node.hpp"

#define NDD_AREA NodeError
#define NDD_AREA_DEF "error/node.def"
#include "error/detail/area_impl.inc"
