/*
 * Includes the shared area implementation with TaskError and task.def as parameters.
 */
#include "error/task.hpp"

#define NDD_AREA TaskError
#define NDD_AREA_DEF "error/task.def"
#include "error/detail/area_impl.inc"
