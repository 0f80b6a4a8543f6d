// The event log keeps the order in which events were logged, also when they
// are logged in a burst and written by the pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "logs/logs.hpp"
#include "support/temp_dir.hpp"

namespace morvane::logs {
namespace {

using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;

// The titles of every line of the event files of `dir`, in file order.
std::vector<std::string> titles_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& file : list_event_files(dir)) {
    std::string text = read_file(file);
    std::size_t start = 0;
    // Only text ended by a newline counts as a line, so an unfinished tail is left out.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto line = json::parse(text.substr(start, nl - start));
      // Lines that don't parse or have no title are skipped, so a damaged event shows up as a
      // title missing from the result.
      if (line && line->find("title")) out.push_back(line->find("title")->as_string());
    }
  }
  return out;
}

TEST(EventOrder, TheSetUpEventsOfACorruptStoreStartInTheirOrder) {
  const std::vector<std::string> want = {"Store recovery requires attention",
                                         "Unreadable store was preserved", "Morvane started"};
  // A wrong order between two pool threads may appear only now and then, so one good run proves
  // little.
  for (int start = 0; start < 50; ++start) {
    SCOPED_TRACE(start);
    TempDir home;
    // Must be set before setup_app, which is to find the broken store planted below.
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    auto dir = home.path() / "com.dravelin.morvane";
    std::filesystem::create_directories(dir);
    write_file(dir / "quorvel-store.json", "{broken");
    // The recovered store cannot be saved either, so that every set-up event is logged.
    std::filesystem::create_directory(dir / "quorvel-store.json.tmp");
    auto app = app::setup_app({.pool_threads = 2, .background_tasks = false});
    ASSERT_TRUE(app) << app.error();
    app->reset();  // drains the writer
    // Compares the whole list, so an extra, missing or repeated event fails as well as a swapped
    // one.
    ASSERT_EQ(titles_in(dir / "logs"), want);
  }
}

TEST(EventOrder, ABurstFromSeveralThreadsKeepsEachThreadsOrder) {
  TempDir home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  auto app = app::setup_app({.pool_threads = 2, .background_tasks = false});
  ASSERT_TRUE(app) << app.error();
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> loggers;
  // t is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log_event(**app, "system", model::Severity::info, "burst", std::to_string(t) + ":" + std::to_string(i));
    });
  // All loggers must be done before the reset below, as they log through the app.
  for (auto& l : loggers) l.join();
  // Asked for while the app still exists; after the reset there is nothing to dereference.
  auto dir = log_dir(**app);
  app->reset();
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (const auto& file : list_event_files(dir)) {
    std::string text = read_file(file);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto line = json::parse(text.substr(start, nl - start));
      ASSERT_TRUE(line);
      // Set-up events share these files and carry no thread number.
      if (line->find("title")->as_string() != "burst") continue;
      const std::string& body = line->find("body")->as_string();
      int t = std::stoi(body.substr(0, body.find(':')));
      EXPECT_EQ(std::stoi(body.substr(body.find(':') + 1)), next[t]++) << body;
      ++lines;
    }
  }
  // Catches events lost from the end of a thread's run, which leave no gap for the check above: 6
  // * 200 = 1200 lines.
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
}  // namespace morvane::logs
