// NetworkError: the errors of the network methods; variants, codes and messages in network.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA NetworkError
#define NDD_AREA_DEF "error/network.def"
#include "error/detail/area_decl.inc"
