// The headers most of the instrumented tree includes, parsed once for the
// whole fuzz build rather than once a batch (the ordinary build still checks
// that each file names what it uses).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "state/command.hpp"
#include "store/store.hpp"
