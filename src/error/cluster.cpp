/*
 * Feeds cluster.def to the shared area implementation as ClusterError.
 */
#include "error/cluster.hpp"

#define NDD_AREA ClusterError
#define NDD_AREA_DEF "error/cluster.def"
#include "error/detail/area_impl.inc"
