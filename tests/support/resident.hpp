#pragma once
// This process's resident memory, for tests that bound what a peer or a
// large input may make it hold: now, or at its peak since
// reset_peak_resident().
#include <fstream>

#include "support/proc_files.hpp"

namespace morvane::testing {

inline long resident_kib() { return status_kib("VmRSS"); }
inline long peak_resident_kib() { return status_kib("VmHWM"); }

// Starts the peak afresh at the resident memory of now, and returns that.
inline long reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_resident_kib();
}

}  // namespace morvane::testing
