#include "app/assets.hpp"

#include <string>

namespace morvane::app {

namespace {

const Asset* exact(std::span<const Asset> table, std::string_view path) {
  for (const Asset& a : table)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace

const Asset* find_asset(std::string_view path) { return find_asset(embedded_assets(), path); }

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path == "/") path = "/index.html";
  if (const Asset* a = exact(table, path)) return a;
  // A path without a file of its own: its page, its folder's page, then the
  // application's page (a single-page application has no other addresses).
  std::string with(path);
  if (const Asset* a = exact(table, with + ".html")) return a;
  if (with.back() != '/') with += '/';
  if (const Asset* a = exact(table, with + "index.html")) return a;
  return exact(table, "/index.html");
}

}  // namespace morvane::app
