// ClusterError: the errors of the cluster methods and of features switched off in the cluster options; variants, codes and messages in cluster.def.
#pragma once

#include "error/area_error.hpp"

#define NDD_AREA ClusterError
#define NDD_AREA_DEF "error/cluster.def"
#include "error/detail/area_decl.inc"
