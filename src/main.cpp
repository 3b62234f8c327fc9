#include "nivaro_observability/observability.hpp"

int main() {
  auto guard = nivaro_observability::init_observability("nivaro-center-dispatcher");
  return 0;
}
