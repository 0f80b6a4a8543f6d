#pragma once
// The built interface, carried inside the executable and served from the
// application's own origin by both shells.
#include <cstddef>
#include <span>
#include <string_view>

namespace morvane::app {

struct Asset {
  std::string_view path;   // "/index.html"
  std::string_view media;  // Content-Type
  std::string_view bytes;
};

std::span<const Asset> embedded_assets();

// The asset for a request path ("/" is "/index.html"); paths of the
// single-page application without a file of their own get the page itself.
const Asset* find_asset(std::string_view path);
// The same in another table of files.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The content security policy every page is served with.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; frame-src 'none'; form-action 'none'";

}  // namespace morvane::app
