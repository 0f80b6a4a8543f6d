// Not a fuzzer: its one input "x" overflows a signed integer. The fuzz run
// starts with it and must see it fail, which proves that an undefined-behaviour
// finding stops a fuzzer of this build instead of being printed and passed.
#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 1 && data[0] == 'x') {
    volatile int largest = INT_MAX;
    volatile int sum = largest + static_cast<int>(size);
    (void)sum;
  }
  return 0;
}
