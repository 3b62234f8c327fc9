// VdcAssignmentError: the errors of assigning networks to vDCs; variants, codes and messages in vdc_assignment.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA VdcAssignmentError
#define NDD_AREA_DEF "error/vdc_assignment.def"
#include "error/detail/area_decl.inc"
