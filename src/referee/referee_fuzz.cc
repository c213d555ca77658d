// libFuzzer target: random order sets with extreme values played through the
// referee for many turns; any broken invariant aborts with its description.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "referee/referee_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = kavex::referee::RunScenario(std::span<const uint8_t>(data, size));
  if (!broken.empty()) {
    std::fprintf(stderr, "referee invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
