// Container terminals: "docker exec -i <container> /bin/sh" with its three
// streams as pipes (no pseudo-terminal), an input queue drained by one
// thread, one output pump per stream and one thread that waits for the exit.
//
// Closing a terminal closes the shell's input; a shell still busy with a
// foreground command after kCloseGrace is told to stop, and killed after a
// second grace, so a closed terminal never leaves a client running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/bounded_queue.hpp"
#include "core/json/writer.hpp"
#include "docker/docker.hpp"
#include "docker/process.hpp"
#include "model/ssh.hpp"
#include "state/emit.hpp"
#include "state/events.hpp"
#include "state/sessions.hpp"

namespace morvane::docker {

namespace {

constexpr std::string_view kTermExit = "term://exit";

// Chunks for the shell, drained by the input thread: closed, it hands over
// what is left and ends; dropped once the shell's input is gone.
using InputQueue = BoundedQueue<std::string, kInputQueueChunks>;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class DockerTerminal : public state::ContainerTerminal,
                       public std::enable_shared_from_this<DockerTerminal> {
 public:
  DockerTerminal(state::AppState& app, std::string id, Started s)
      : app_(app), id_(std::move(id)), ledger_(id_), fds_(s), process_(std::make_shared<ClientProcess>(s.pid)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  }

  void start() {
    input_ = std::thread([this] {
      while (auto chunk = queue_.pop())
        if (!send_all(fds_.in, *chunk)) break;
      queue_.drop_receiver();
      ::shutdown(fds_.in, SHUT_WR);  // the shell reads the end of its input
    });
    err_pump_ = std::thread([this] { pump(fds_.err); });
    out_pump_ = std::thread([this] { pump(fds_.out); });
    exit_ = std::thread([this] {
      (void)process_->wait();
      // The exit is told after the last output the pumps read.
      std::unique_lock lock(mutex_);
      pumps_done_cv_.wait(lock, [&] { return pumps_done_ == 2; });
      lock.unlock();
      (void)app_.events.emit(kTermExit, model::TerminalExitEvent{id_});
    });
  }

  bool write(std::string data) override { return queue_.push(std::move(data)); }
  state::TerminalLedger& output() override { return ledger_; }

  // The shell's input closes now; the client is stopped if it is still there
  // after the grace, and killed after a second one (the last holder's drop).
  void close() override {
    queue_.close();
    auto self = shared_from_this();
    state::AppState* app = &app_;
    app_.runtime.after(kCloseGrace, [self, app]() mutable {
      if (!self->process_->ended()) self->process_->signal(SIGTERM);
      app->runtime.after(kCloseGrace, [self = std::move(self)] {});
    });
  }

  ~DockerTerminal() override {
    queue_.close();
    queue_.drop_receiver();
    ledger_.close();  // a pump waiting for the page's acknowledgement ends
    process_->signal(SIGKILL);
    if (fds_.in >= 0) ::shutdown(fds_.in, SHUT_RDWR);
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    for (auto* t : {&input_, &err_pump_, &out_pump_, &exit_})
      if (t->joinable()) t->join();
    for (int fd : {fds_.in, fds_.out, fds_.err, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

 private:
  void pump(int fd) {
    pump_docker_output(app_, ledger_, fd, stop_[0]);
    std::lock_guard lock(mutex_);
    ++pumps_done_;
    pumps_done_cv_.notify_all();
  }

  state::AppState& app_;
  std::string id_;
  state::TerminalLedger ledger_;  // both streams' output, in the order read
  Started fds_;
  int stop_[2] = {-1, -1};
  std::shared_ptr<ClientProcess> process_;
  InputQueue queue_;
  std::mutex mutex_;
  std::condition_variable pumps_done_cv_;
  int pumps_done_ = 0;
  std::thread input_, err_pump_, out_pump_, exit_;
};

}  // namespace

void pump_docker_output(state::AppState& app, state::TerminalLedger& ledger, int fd, int stop_fd) {
  char buf[kOutputReadBytes];
  // Past the ledger's bound the pipe is not read: its buffer holds the client.
  while (ledger.wait_for_room()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (stop_fd >= 0 && fds[1].revents)) return;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    ledger.emit(app.events, std::string_view(buf, static_cast<std::size_t>(got)));
  }
}

Result<std::string> open_docker_terminal(state::AppState& app,
                                         const state::ContainerTerminalRequest& request) {
  // A team host's record must not start programs on this machine.
  if (request.team_supplied)
    return fail("container terminals open only on servers of this installation, not on servers "
                "supplied by a team host");
  if (!is_container_name(request.container))
    return fail("the container name of this server's Docker access is not a valid Docker name — "
                "use letters, digits, \"_\", \".\" and \"-\", beginning with a letter or digit");
  std::optional<std::string_view> host;
  if (!request.host.empty() && request.host != "local") host = request.host;
  auto command = MV_TRY(docker_command(host));
  for (const std::string& a : {std::string("exec"), std::string("-i"), request.container,
                               std::string("/bin/sh")})
    command.args.push_back(a);

  auto started = start_client(command, true);
  if (!started)
    return fail(fmt::format("docker exec into '{}' failed: {}", request.container, started.error()));

  auto session = std::make_shared<DockerTerminal>(app, request.session_id, *started);
  session->start();
  state::register_session(app, state::SessionKind::container_terminal, request.session_id, session,
                          {request.owner_user_id, request.server_id});
  session.reset();  // the registry holds it; a failed guard below ends it
  MV_CHECK(accounts::guard_account_unchanged(app, request.owner_user_id, request.session_id,
                                             request.server_id));
  return json::to_text(request.session_id);
}

}  // namespace morvane::docker
