// Any bytes as a team host's reply to a member: the frame, the JSON in it and
// what the member reads of it (the figures of a server, the file replies and
// the snapshot merged into a store). Nothing crashes, a refusal is a
// sentence, and a refused snapshot leaves the store as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "model/inventory.hpp"
#include "model/metrics.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "sftp/team.hpp"
#include "store/store.hpp"
#include "teamnet/member.hpp"
#include "teamnet/wire.hpp"
#include "frame_bytes.hpp"

using namespace morvane;

namespace {

using Bytes = fuzzing::FrameBytes;

store::Store local_store() {
  store::Store s;
  s.enrollment.host = "team.example";
  s.enrollment.deviceId = "dev-1";
  s.servers.push_back(model::Server{.id = "srv-local", .name = "mine", .host = "10.0.0.1"});
  s.auths.push_back(model::Authentication{.id = "auth-local", .name = "key", .kind = "password"});
  return s;
}

void read_reply(const json::Value& reply) {
  if (const json::Value* figures = reply.find("metrics")) (void)json::from_value<model::Metrics>(*figures);
  (void)sftp::read_team_home(reply);
  (void)sftp::read_team_entries(reply);
  if (auto content = sftp::read_team_download(reply); content && content->size() > 4194304) std::abort();

  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  store::Store s = local_store();
  const std::string before = json::to_text(s.servers) + json::to_text(s.auths);
  auto merged = teamnet::apply_team_snapshot(s, reply);
  if (!merged) {
    if (merged.error().text.empty()) std::abort();
    if (json::to_text(s.servers) + json::to_text(s.auths) != before) std::abort();
    return;
  }
  // The local records stay, whatever the host sent.
  bool kept = false;
  for (const auto& server : s.servers) kept = kept || (server.id == "srv-local" && !server.fromQuorvel);
  if (!kept) std::abort();
  teamnet::rollback_team_snapshot(s, std::move(*merged));
  if (json::to_text(s.servers) + json::to_text(s.auths) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Bytes in(text);
  auto body = teamnet::read_team_frame(in);
  if (!body && body.error().text.empty()) std::abort();
  // A framed reply, or the bytes as the body itself.
  auto reply = json::parse(body ? std::string_view(*body) : text);
  if (!reply) return 0;
  read_reply(*reply);
  return 0;
}
