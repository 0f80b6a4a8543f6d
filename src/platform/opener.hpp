#pragma once
// Opening an address with the system's handler (the browser for web pages).
// The window shell registers its own way; otherwise `xdg-open` is run.
// MORVANE_OPENER names a program to run instead, with the address as its one
// argument (tests use it to play the browser).
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvane::platform {

using Opener = std::function<Status(const std::string& url)>;

// Only http, https, mailto and tel addresses are opened; anything else is
// refused before any program runs.
Status open_url(const std::string& url);

// nullptr restores the default.
void set_opener(Opener opener);

}  // namespace morvane::platform
