#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("morvane 1.1.34");
    return 0;
  }
  std::fputs("morvane: the window and the browser shell are not built yet\n", stderr);
  return 1;
}
