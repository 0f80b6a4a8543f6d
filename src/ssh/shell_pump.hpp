#pragma once
// A shell on a pseudo-terminal, pumped on its connection's thread: input and
// size changes come through a bounded queue, the output goes to the owner's
// sink (a relay's handler, a terminal's batched events). Private to the ssh
// module.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/bounded_queue.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"

namespace morvane::ssh {

struct ShellInput {
  std::string text;
};
struct ShellSize {
  std::uint16_t cols, rows;
};
// The output held is handed on, then the channel closes.
struct ShellClose {};
using ShellCommand = std::variant<ShellInput, ShellSize, ShellClose>;
using ShellQueue = BoundedQueue<ShellCommand>;

// Where a shell's output goes. Every call comes on the connection's thread
// and must not block.
class ShellOutput {
 public:
  virtual ~ShellOutput() = default;
  virtual void take(std::string_view bytes) = 0;
  // Read no more this step: what is held is enough for now.
  virtual bool full() const { return false; }
  // Read no more until the owner wakes the connection's thread: bytes the
  // library holds for the channel must not keep the thread awake meanwhile.
  virtual bool held() const { return false; }
  // After each step's reads; `all` once the shell ends or closes.
  virtual void flush(bool /*all*/) {}
  // How long the pump may wait at most for the sake of what is held.
  virtual int wait_ms() const { return -1; }
  // Once, as the pump goes; `shell_ended` when the shell's own end (end of
  // data, a close from the server, a failure) stopped it.
  virtual void finished(bool shell_ended) = 0;
};

class ShellPump : public Pump {
 public:
  ShellPump(std::shared_ptr<ShellQueue> queue, std::unique_ptr<ShellOutput> output)
      : queue_(std::move(queue)), output_(std::move(output)) {}

  bool step(ssh_session) override;
  void finish(ssh_session) override;
  int wait_ms() const override;
  bool reads_session() const override { return !output_->held(); }

  void set_channel(ssh_channel ch) { ch_ = ch; }
  // On the owning thread: the channel is closed before the connection goes.
  void close_channel();

 private:
  // Output read in by the library and not yet taken.
  bool bytes_waiting() const;

  ssh_channel ch_ = nullptr;
  std::shared_ptr<ShellQueue> queue_;
  std::unique_ptr<ShellOutput> output_;
  std::string to_send_;
  bool closing_ = false, closed_ = false, shell_ended_ = false;
};

// Opens a session channel, a pseudo-terminal of `term` with `cols` x `rows`
// and a shell on it, on the connection's thread, and adds `pump` for it. The
// server's refusal, or "the server did not answer" once `limits.requests`
// passed.
Status start_shell(Connection& connection, const std::string& term, std::uint16_t cols,
                   std::uint16_t rows, const ConnectLimits& limits, std::shared_ptr<ShellPump> pump);

// Queues a command for the shell and wakes the connection's thread; false
// once the shell is gone.
bool send_to_shell(ShellQueue& queue, const SshConnection& connection, ShellCommand command);

}  // namespace morvane::ssh
