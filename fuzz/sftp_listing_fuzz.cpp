// Any bytes as what an SFTP server sends: the version reply, a directory
// listing, a stat, a path and a file read, answered one packet per request
// the client makes. Nothing crashes, a failure has a text, and the listing
// the file manager would hand on writes out as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "sftp/client.hpp"
#include "sftp/sftp.hpp"

using namespace morvane;
using namespace morvane::sftp;

namespace {

// The server's bytes, one packet released for every request sent.
class Script : public ssh::ByteChannel {
 public:
  explicit Script(std::string_view bytes) : rest_(bytes) {}
  bool send(std::string_view) override {
    ++owed_;
    return true;
  }
  Read receive(std::string& into, MonoTime) override {
    if (owed_ == 0 || rest_.empty()) return Read::ended;
    --owed_;
    std::size_t take = rest_.size();
    if (rest_.size() >= 4) {
      auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[i])); };
      std::uint64_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
      take = static_cast<std::size_t>(std::min<std::uint64_t>(4 + len, rest_.size()));
    }
    into.append(rest_.substr(0, take));
    rest_.remove_prefix(take);
    return Read::data;
  }
  std::string end_reason() const override { return "the server closed the channel"; }
  void close() override {}

 private:
  std::string_view rest_;
  std::size_t owed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto channel = std::make_shared<Script>(std::string_view(reinterpret_cast<const char*>(data), size));
  auto client = SftpClient::start(channel);
  if (!client) {
    if (client.error().text.empty()) std::abort();
    return 0;
  }
  SftpClient& c = **client;
  if (auto names = c.list_dir("/srv/d"); names) {
    std::vector<FsEntry> out;
    bool text = true;  // names are listed as the server sent them, bytes and all
    for (const auto& n : *names) {
      if (n.name != "." && n.name != "..") out.push_back(remote_entry("/srv/d", n));
      text = text && is_valid_utf8(n.name);
    }
    if (text && !json::parse(json::to_text(out))) std::abort();
  } else if (names.error().text().empty()) {
    std::abort();
  }
  (void)c.stat("/srv/d/a");
  (void)c.realpath(".");
  if (auto handle = c.open("/srv/d/a", kOpenRead)) {
    (void)c.read_all(*handle, 65536, [](std::string_view) { return true; });
    (void)c.close(*handle);
  }
  return 0;
}
