// The executable's entry: picks the shell — the desktop window, or with
// --serve the browser shell.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup.hpp"
#include "app/shell/serve.hpp"
#include "app/window/window.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: morvane                     open the Morvane window\n"
    "       morvane --serve [--port N]  serve the same core to a browser on 127.0.0.1 and\n"
    "                                   print its address (N: the port, 0 for any free one)\n"
    "       morvane --version           print the version\n"
    "       morvane --help              print this help\n";

// A mistaken command line: the usage on the error stream, and status 2.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

int serve(const std::vector<std::string_view>& args) {
  morvane::app::shell::ServeOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view value;
    if (args[i] == "--port" && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].starts_with("--port=")) {
      value = args[i].substr(7);
    } else {
      return usage();
    }
    if (!parse_port(value, options.port)) {
      std::fputs("morvane: --port takes a number from 0 to 65535 (0: any free port)\n", stderr);
      return 2;
    }
  }
  return morvane::app::shell::serve_main(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return morvane::app::run_window();
  if (args[0] == "--help" || args[0] == "-h") {
    if (args.size() != 1) return usage();
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "--version") {
    if (args.size() != 1) return usage();
    std::printf("morvane %s\n", morvane::app::kVersion);
    return 0;
  }
  if (args[0] == "--serve") return serve(args);
  // Other arguments are what a file manager or a launcher passes (a file's
  // path, say): not ours to interpret, so the window opens. An option we do
  // not know is a mistake, though, not a path ("--" ends the options).
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg.starts_with("-")) {
      std::fprintf(stderr, "morvane: unknown option %.*s\n", static_cast<int>(arg.size()), arg.data());
      return usage();
    }
  }
  return morvane::app::run_window();
}
