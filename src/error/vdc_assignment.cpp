/*
 * Includes the shared area implementation with VdcAssignmentError and vdc_assignment.def as
 * parameters.
 */
#include "error/vdc_assignment.hpp"

#define NDD_AREA VdcAssignmentError
#define NDD_AREA_DEF "error/vdc_assignment.def"
#include "error/detail/area_impl.inc"
