/*
 * Tests send their export and import commands as JSON text through ok(), export_password() and
 * import_password(), which build the arguments. files() takes a picture of the disk, so that a
 * test can compare before and after and show that a refused import changed nothing. SetUp has to
 * run the base class's step first, because the app and the data folder it works on come from
 * there, and it ends with the administrator signed in.
 */
#pragma once
// An application with a signed-in administrator, the app's reset step and a
// Downloads folder in the test's own HOME.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "accounts/accounts_fixture.hpp"
#include "app/reset.hpp"
#include "backup/backup.hpp"
#include "ssh/state.hpp"

namespace morvane::backup::testing {

namespace fs = std::filesystem;

class BackupTest : public accounts::testing::AccountsTest {
 protected:
  explicit BackupTest(bool memory_credentials = true) : AccountsTest(memory_credentials) {}

  void SetUp() override {
    AccountsTest::SetUp();
    app->reset_after_store_replace = [](state::AppState& a) { app::reset_after_store_replace(a); };
    ssh::state_of(*app).known_hosts_path = dir / "known-hosts.json";
    downloads = fs::path(std::getenv("HOME")) / "Downloads";
    // Emptied first, so bundles left under the same HOME do not show up in files().
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    add_user("user-admin", "admin", "admin");
    sign_in("user-admin");
  }

  // "ok <json>" parsed, or the failure's sentence as a failed test.
  json::Value ok(const std::string& name, const std::string& args) {
    std::string a = call(name, args);
    EXPECT_TRUE(a.starts_with("ok ")) << name << ": " << a;
    // EXPECT does not end the function, so a failed answer yields a null value. Callers check
    // is_object() before they look inside.
    if (!a.starts_with("ok ")) return {};
    return *json::parse(a.substr(3));
  }
  // extra is raw JSON that brings its own leading comma, such as ,"label":"pw". Neither argument
  // is escaped.
  json::Value export_password(const std::string& password, const std::string& extra = "") {
    return ok("export_backup",
              R"({"opts":{"mode":"password","password":")" + password + "\"" + extra + "}}");
  }
  std::string import_password(const std::string& path, const std::string& password) {
    // Signs in anew each time, since a successful import ends the session.
    sign_in("user-admin");
    return call("import_backup",
                R"({"opts":{"path":")" + path + R"(","password":")" + password + "\"}}");
  }

  // Every file of the data folder and Downloads with its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const fs::path& root : {dir.path(), downloads}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        // Log files are left out, so that an event line does not count as a change.
        if (e.path().parent_path().filename() == "logs") continue;
        out[e.path().string()] = morvane::testing::read_file(e.path());
      }
    }
    return out;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, so a private file compares equal to 0600.
    return st.st_mode & 0777;
  }

  fs::path downloads;
};

}  // namespace morvane::backup::testing
