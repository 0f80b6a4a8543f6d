#pragma once
// A chain of remote commands on one target under one bound. Private to the
// patch module.
#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "patch/patch.hpp"

namespace morvane::patch {

class BoundedRun {
 public:
  BoundedRun(state::AppState& app, ssh::SshTarget target, std::chrono::milliseconds limit,
             std::string timeout_text);
  // Once the bound has passed every further command fails with the time-out
  // text at once, so a chain that ignores one failure still ends.
  Result<ssh::CommandOutput> operator()(std::string_view command,
                                        ssh::OutputKeep keep = ssh::OutputKeep::whole);
  RunCommand runner(ssh::OutputKeep keep = ssh::OutputKeep::whole);
  bool timed_out() const { return timed_out_; }
  // The time-out text, as the runner worded it (it says when the server did
  // not end the command).
  const std::string& timeout_text() const { return timed_out_text_; }

 private:
  state::AppState& app_;
  ssh::SshTarget target_;
  MonoTime deadline_;
  std::string timeout_text_, timed_out_text_;
  bool timed_out_ = false;
};

// What a scan or an apply needs of the server, copied under the store lock.
struct ServerNameAndOs {
  std::string name, os;
};
Result<ServerNameAndOs> server_name_and_os(state::AppState& app, const std::string& server_id);

// Saves, or writes "patch: store save failed: …" and goes on.
void warn_save_failed(const store::Store& store);

}  // namespace morvane::patch
