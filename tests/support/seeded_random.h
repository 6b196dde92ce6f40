// A seeded generator for tests that need a Random but no particular draws; it is
// locked, so the threads of a test may share it.
#pragma once

#include <memory>

#include "common/random.h"

namespace agent::testing_support {

inline Random& SeededRandom() {
  static const std::unique_ptr<Random> random = NewSeededRandom(1);
  return *random;
}

}  // namespace agent::testing_support
