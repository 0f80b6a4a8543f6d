#include "model/logs.hpp"

namespace morvane::model {

int severity_rank(std::string_view severity) {
  if (severity == "error") return 2;
  if (severity == "warn") return 1;
  return 0;
}

}  // namespace morvane::model
