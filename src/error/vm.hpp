// VmError: the errors of the VM methods; variants, codes and messages in vm.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA VmError
#define NDD_AREA_DEF "error/vm.def"
#include "error/detail/area_decl.inc"
