// OsLibraryError: the errors of the OS library sources; variants, codes and messages in os_library.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA OsLibraryError
#define NDD_AREA_DEF "error/os_library.def"
#include "error/detail/area_decl.inc"
