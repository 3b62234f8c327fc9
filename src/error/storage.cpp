/*
 * Includes the shared area implementation with StorageError and storage.def as parameters.
 */
#include "error/storage.hpp"

#define NDD_AREA StorageError
#define NDD_AREA_DEF "error/storage.def"
#include "error/detail/area_impl.inc"
