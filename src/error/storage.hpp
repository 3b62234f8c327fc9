// StorageError: the errors of the pool and filesystem methods; variants, codes and messages in storage.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA StorageError
#define NDD_AREA_DEF "error/storage.def"
#include "error/detail/area_decl.inc"
