#pragma once
// The test process's resident memory, now and at its peak, for the cases
// about how much a reader of outside bytes may hold.
#include <fstream>
#include <string>
#include <string_view>

namespace morvane::testing {

// A "Vm…:" figure of /proc/self/status in KiB; 0 when it cannot be read.
inline long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return 0;
}

inline long resident_kib() { return status_kib("VmRSS"); }
inline long peak_resident_kib() { return status_kib("VmHWM"); }

// Starts the peak afresh at the resident memory of now, and returns that.
inline long reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_resident_kib();
}

}  // namespace morvane::testing
