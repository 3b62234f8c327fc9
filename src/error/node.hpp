// NodeError: the errors of the node and physical disk methods; variants, codes and messages in node.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA NodeError
#define NDD_AREA_DEF "error/node.def"
#include "error/detail/area_decl.inc"
