#pragma once
// This process's resident memory, for tests that bound what a peer or a
// large input may make it hold: now, or at its peak since reset_peak().
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace morvane::testing {

// A field of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
inline std::size_t resident_kib(std::string_view field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  std::size_t kib = 0;
  while (f && std::fgets(line, sizeof line, f))
    if (std::string_view(line).starts_with(field)) kib = std::strtoull(line + field.size(), nullptr, 10);
  if (f) std::fclose(f);
  return kib;
}

// Starts the peak ("VmHWM:") again from the resident size now.
inline void reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace morvane::testing
