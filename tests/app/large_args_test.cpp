// Large calls as the browser shell delivers them: a change of tens of
// megabytes is laid within a small multiple of its size and answered as a
// small one would be.
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app_fixture.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/resident.hpp"

namespace morvane::app::testing {
namespace {

using morvane::testing::reset_peak_resident;
using morvane::testing::peak_resident_kib;

constexpr std::size_t kSize = 60u << 20;

TEST_F(AppTest, LargeChangesAreLaidWithinFourTimesTheirSize) {
  sign_in_admin();
  app->store.lock()->servers.push_back(model::Server{.id = "srv-1", .name = "one", .host = "10.0.0.1"});
  const std::string note_text(100, 'n');
  std::string zeros;
  for (int i = 0; i < 2048; ++i) zeros += i ? ",0" : "0";
  struct Case {
    const char* command;
    std::string head;                        // the body up to its long list
    std::function<std::string(int)> item;    // the list's i-th element
    std::string tail;
    std::function<void(const std::string& answer, int items)> check;
  } cases[] = {
      // The notes panel's save: a long list the server keeps.
      {"update_server", R"({"id":"srv-1","patch":{"notes":[)",
       [&](int i) {
         return fmt::format(R"({{"id":"note-{:07}","text":"{}","addedAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"}})",
                            i, note_text);
       },
       R"(]}})",
       [&](const std::string& answer, int items) {
         auto server = json::from_text<model::Server>(answer);
         ASSERT_TRUE(server) << server.error();
         EXPECT_EQ(server->name, "one");
         ASSERT_EQ(server->notes.size(), std::size_t(items));
         EXPECT_EQ(server->notes.back().id, fmt::format("note-{:07}", items - 1));
         EXPECT_EQ(server->notes.back().text, note_text);
         EXPECT_EQ(app->store.lock()->servers[0].notes.size(), std::size_t(items));
       }},
      // Many small values under a key the profile does not have (as a tree,
      // twenty times their text), beside one it has.
      {"update_org_profile", R"({"patch":{"name":"Acme","fax":[)", [&](int) { return zeros; }, R"(,0]}})",
       [&](const std::string& answer, int) {
         EXPECT_EQ(answer, call("get_org_profile").substr(3));
         auto org = json::from_text<model::OrgProfile>(answer);
         ASSERT_TRUE(org) << org.error();
         EXPECT_EQ(org->name, "Acme");
       }},
  };
  for (const auto& c : cases) {
    // The body counts, as the shell's reading of it would.
    const auto before = static_cast<std::size_t>(reset_peak_resident());
    Bytes body;
    body.reserve(kSize + 4096);
    auto put = [&](std::string_view s) {
      body.resize(body.size() + s.size());
      std::memcpy(body.data() + body.size() - s.size(), s.data(), s.size());
    };
    put(c.head);
    int items = 0;
    for (; body.size() < kSize; ++items) {
      if (items) put(",");
      put(c.item(items));
    }
    put(c.tail);
    const std::size_t size = body.size();
    Answer a = invoke_body(*app, c.command, std::move(body));
    const std::size_t peak = static_cast<std::size_t>(peak_resident_kib());
    const std::size_t growth = peak - std::min(before, peak);
    ASSERT_TRUE(a.ok) << c.command << ": " << a.json.substr(0, 300);
    EXPECT_LE(growth * 1024, 4 * size) << c.command << ": " << growth / 1024 << " MiB for " << size / 1048576
                                      << " MiB";
    c.check(a.json, items);
  }
}

// Values that would weigh many times their text once read (empty texts, 32
// bytes each as strings) are refused past their bound, and nothing changes.
TEST_F(AppTest, ArgumentsHeavierThanTheirBoundAreRefusedAndChangeNothing) {
  sign_in_admin();
  app->store.lock()->servers.push_back(model::Server{.id = "srv-1", .name = "one", .host = "10.0.0.1", .tags = {"a"}});
  std::string empties;
  while (empties.size() < (8u << 20)) empties += R"("",)";
  empties += R"("")";
  const std::string refusal = "value too large: reading it would take more than ";
  struct Case {
    const char* command;
    std::string body;
    std::string answer;  // how the refusal starts: the bound it names follows
  } cases[] = {
      {"update_server", R"({"id":"srv-1","patch":{"name":"renamed","tags":[)" + empties + "]}}", refusal},
      {"add_server", R"({"input":{"name":"two","host":"h","os":"linux","source":"manual","tags":[)" + empties + "]}}",
       "invalid args `input` for command `add_server`: " + refusal},
  };
  const auto servers = app->store.lock()->servers;
  for (const auto& c : cases) {
    Answer a = invoke_body(*app, c.command, Bytes(c.body.begin(), c.body.end()));
    ASSERT_FALSE(a.ok) << c.command;
    auto sentence = json::parse(a.json);
    ASSERT_TRUE(sentence && sentence->is_string()) << a.json.substr(0, 300);
    EXPECT_TRUE(sentence->as_string().starts_with(c.answer)) << sentence->as_string();
    EXPECT_EQ(app->store.lock()->servers, servers) << c.command;
  }
}

}  // namespace
}  // namespace morvane::app::testing
