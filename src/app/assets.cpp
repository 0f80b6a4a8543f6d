#include "app/assets.hpp"

namespace morvane::app {

const Asset* find_asset(std::string_view path) {
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* page = nullptr;
  for (const Asset& a : embedded_assets()) {
    if (a.path == path) return &a;
    if (a.path == "/index.html") page = &a;
  }
  // Only extension-less paths fall back to the page; a missing script is a 404.
  auto slash = path.rfind('/');
  if (path.find('.', slash == std::string_view::npos ? 0 : slash) != std::string_view::npos)
    return nullptr;
  return page;
}

}  // namespace morvane::app
