// Every test process gets its own HOME and XDG_DATA_HOME, so no test can touch
// the user's data or another test's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvane-home-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 2;
  std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "data");
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
