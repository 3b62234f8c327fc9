/*
 * Includes the shared area implementation with VmError and vm.def as parameters.
 */
#include "error/vm.hpp"

#define NDD_AREA VmError
#define NDD_AREA_DEF "error/vm.def"
#include "error/detail/area_impl.inc"
