/*
 * Reads and writes an array of three doubles as JSON, throwing when the input is not an array or
 * has another length.
 */
#include "model/metrics.hpp"

#include "core/json/record.hpp"

namespace morvane::json {

std::array<double, 3> Codec<std::array<double, 3>>::read(const Value& v) {
  if (!v.is_array()) throw invalid_type(describe(v), "an array of length 3");
  const auto& a = v.as_array();
  // Checked before the indexing below, which needs all three elements.
  if (a.size() != 3) throw invalid_length(a.size(), "an array of length 3");
  return {Codec<double>::read(a[0]), Codec<double>::read(a[1]), Codec<double>::read(a[2])};
}

// Parsing to a value first lets both readers share the same checks.
std::array<double, 3> Codec<std::array<double, 3>>::read(TextReader& r) { return read(r.parse_value()); }

void Codec<std::array<double, 3>>::write(Writer& w, const std::array<double, 3>& a) {
  w.begin_array();
  for (double d : a) w.real(d);
  w.end_array();
}

}  // namespace morvane::json
