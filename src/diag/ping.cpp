// The ping test: the local ping program against the server's host, and the
// reading of its summary in the Windows or the Unix form.
#include <cstring>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/text.hpp"
#include "diag/diag.hpp"
#include "diag/numbers.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "platform/process.hpp"
#include "state/events.hpp"
#include "store/store.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside it
// would name a different variable.
extern char** environ;

namespace morvane::diag {

namespace {

// The runs of ASCII digits of a line, in order.
std::vector<std::string_view> digit_runs(std::string_view line) {
  // The pieces are views into the line and live no longer than its text. A decimal point splits a
  // number: "1.5" gives "1" and "5", so this suits whole figures such as those of the Windows
  // summary.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && !(line[i] >= '0' && line[i] <= '9')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Used to recognise the Windows line of times by its units rather than its words.
std::size_t count_ms(std::string_view line) {
  std::size_t n = 0, at = 0;
  while ((at = line.find("ms", at)) != std::string_view::npos) {
    ++n;
    at += 2;
  }
  return n;
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The counts come from parse_ping_output; what remains is the loss and the times. Sent 5 and
// received 4 give (5 - 4) * 100 / 5 = 20 percent.
PingFigures read_windows(const std::vector<std::string_view>& lines, std::uint32_t sent,
                         std::uint32_t received) {
  PingFigures f;
  f.sent = sent;
  f.received = received;
  // More replies than requests would be a negative loss; no loss is the
  // nearest figure that makes sense.
  if (sent > 0) f.lossPct = std::clamp((double(sent) - double(received)) * 100 / sent, 0.0, 100.0);
  for (auto line : lines) {
    // Three "ms" mark the summary, as in "Minimum = 12ms, Maximum = 20ms, Average = 15ms"; a reply
    // line has fewer. If there is no such line, the times keep their initial values.
    if (count_ms(line) < 3) continue;
    auto runs = digit_runs(line);
    if (runs.size() >= 3) {
      // The order here is minimum, maximum, average, unlike the Unix summary, where the average is
      // second.
      f.minMs = read_f64(runs[0]).value_or(0);
      f.maxMs = read_f64(runs[1]).value_or(0);
      f.avgMs = read_f64(runs[2]).value_or(0);
    }
    break;
  }
  return f;
}

// Reads "5 packets transmitted, 4 received, 20% packet loss" and, when there were replies, the
// round-trip line. Each count that is missing or unreadable ends in its own error rather than a
// made-up zero.
Result<PingFigures> read_unix(const std::vector<std::string_view>& lines) {
  const std::string_view* stats = nullptr;
  for (const auto& l : lines)
    if (has(l, "packets transmitted")) {
      stats = &l;
      break;
    }
  if (!stats) return fail("could not parse ping output: no statistics line found");
  PingFigures f;
  auto words = split_ws(*stats);
  auto sent = words.empty() ? std::nullopt : read_u32(words[0]);
  if (!sent) return fail("could not parse sent packet count");
  f.sent = *sent;

  // Cut at commas so that each figure is found by its wording and not its position; an extra piece
  // such as "+1 errors" between them does no harm.
  std::vector<std::string_view> pieces;
  for (std::string_view rest = *stats;;) {
    auto comma = rest.find(',');
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Optional, because 0 received is a valid result and must stay distinct from a count that was
  // not found.
  std::optional<std::uint32_t> received;
  for (auto p : pieces)
    if (has(p, "received")) {
      auto t = split_ws(p);
      if (!t.empty()) received = read_u32(t[0]);
      break;
    }
  if (!received) return fail("could not parse received packet count");
  f.received = *received;

  std::optional<double> loss;
  for (auto p : pieces)
    if (has(p, "packet loss")) {
      // The percentage is the first word of the piece that ends in "%": "20%" is read as 20.
      // Fractions such as "33.3%" are accepted as well.
      for (auto t : split_ws(p))
        if (t.ends_with('%')) {
          while (!t.empty() && t.back() == '%') t.remove_suffix(1);
          loss = read_f64(t);
          break;
        }
      break;
    }
  if (!loss) return fail("could not parse packet loss percentage");
  f.lossPct = *loss;

  const std::string_view* rtt = nullptr;
  for (const auto& l : lines)
    if (has(l, "min/avg/max")) {
      rtt = &l;
      break;
    }
  if (!rtt) {
    // ping prints no round-trip line when every probe was lost, so its absence is an error only if
    // replies came back. Otherwise the figures are returned with the times untouched.
    if (f.received > 0) return fail("could not parse ping output: no round-trip stats line");
    return f;
  }
  std::string_view text = *rtt;
  // From "rtt min/avg/max/mdev = 1.2/3.4/5.6/0.7 ms" this keeps what follows the last "="; once
  // the unit is cut off, "1.2/3.4/5.6/0.7" is left to split.
  if (auto eq = text.rfind('='); eq != std::string_view::npos) text = text.substr(eq + 1);
  text = trim(text);
  while (text.ends_with("ms")) text.remove_suffix(2);
  text = trim(text);
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Three values are enough, since some pings print no deviation; a fourth is ignored.
  if (parts.size() < 3) return fail("could not parse round-trip min/avg/max values");
  const char* errors[] = {"invalid min rtt", "invalid avg rtt", "invalid max rtt"};
  // Paired by index with the error texts above and the parts of the line, so the three must keep
  // the same order: min, avg, max.
  double* into[] = {&f.minMs, &f.avgMs, &f.maxMs};
  for (int i = 0; i < 3; ++i) {
    auto v = read_f64(trim(parts[i]));
    if (!v) return fail(errors[i]);
    *into[i] = *v;
  }
  return f;
}

}  // namespace

// Chooses the reader by content, not by platform. A line with "Sent =" and at least three numbers
// selects the Windows form; in all other cases read_unix decides, and its error is what the user
// sees for unknown output.
Result<PingFigures> parse_ping_output(std::string_view output) {
  auto lines = split_lines(output);
  for (auto line : lines) {
    bool sent_eq = has(line, "Sent =");
    if (!sent_eq && !(has(line, "%") && has(line, "= "))) continue;
    if (!sent_eq) break;
    std::vector<std::uint32_t> counts;
    for (auto run : digit_runs(line))
      if (auto n = read_u32(run)) counts.push_back(*n);
    // From "Sent = 5, Received = 4, Lost = 1 (20% loss)" the runs are 5, 4, 1 and 20; the first
    // two are passed on, and the loss is worked out again from them.
    if (counts.size() >= 3) return read_windows(lines, counts[0], counts[1]);
    break;
  }
  return read_unix(lines);
}

namespace {

// This process's environment with the locale set to C, so the summary is
// read in its English form.
std::vector<std::string> c_locale_environment() {
  std::vector<std::string> env_text;
  // The old settings are dropped so that no name appears twice. Other LC_ variables may stay,
  // because LC_ALL outranks them.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "LC_ALL=", 7) != 0 && std::strncmp(*e, "LANG=", 5) != 0) env_text.emplace_back(*e);
  env_text.emplace_back("LC_ALL=C");
  return env_text;
}

// Far above the few lines ping prints for five probes.
constexpr std::size_t kPingOutputLimit = std::size_t{64} << 10;

}  // namespace

// Gives back the program's raw text for parse_ping_output. An error here means there is nothing to
// parse, not that the host failed to answer.
Result<std::string> run_local_ping(const std::string& host, std::chrono::milliseconds limit) {
  platform::ProcessCommand command{"ping", {"ping", "-c", "5", "-W", "2", host}, c_locale_environment()};
  auto run = platform::run_process(command, {limit, kPingOutputLimit, kPingOutputLimit});
  if (!run) return fail(fmt::format("failed to run the local ping binary: {}", run.error()));
  // Checked before the output is looked at, so the half-finished text of a stopped run is never
  // parsed as a result.
  if (run->timed_out)
    return fail(fmt::format("ping timed out after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (run->over_limit)
    return fail(fmt::format("ping printed more than {} KiB and was cut off", kPingOutputLimit >> 10));
  const std::string& out = run->out;
  const std::string& err = run->err;
  const auto& end = run->end;

  std::string text = state::lossy_utf8(out);
  // ping exits with a non-zero code when no reply came, yet its summary still states the 100%
  // loss. Any printed text is therefore returned whatever the exit code; only a failed run with
  // blank output goes on to the errors below.
  if (end.code == 0 || !trim(text).empty()) return text;
  std::string err_text(trim(state::lossy_utf8(err)));
  if (!err_text.empty()) return fail(err_text);
  // No exit code means the process was ended by a signal, and the signal number is reported
  // instead.
  std::string exit_text = end.code ? fmt::format("exit code: {}", *end.code)
                                   : fmt::format("signal: {}", end.signal);
  return fail(fmt::format("ping exited with {} and produced no output", exit_text));
}

// Holds the server's test lock while ping runs, then releases it and logs one event for success or
// failure. Failing to get the lock returns at once, with no event logged.
Result<std::string> cmd_run_ping_test(state::AppState& app, std::string server_id) {
  auto lock = MV_TRY(TestLock::acquire(app, server_id));

  auto outcome = [&]() -> Result<model::PingResult> {
    // The host is copied out so that the store's read guard ends with the inner block; otherwise
    // the store would stay locked for as long as ping runs.
    std::optional<std::string> host;
    {
      auto store = app.store.read();
      if (const auto* s = model::find_by_id(store->servers, server_id)) host = s->host;
    }
    if (!host) return fail(ErrorKind::not_found, "server not found");
    if (trim(*host).empty()) return fail("server has no host address to ping");
    // The host is the program's last argument; one that begins with "-"
    // would be read as an option.
    if (host->starts_with('-')) return fail("server host must not begin with \"-\"");
    auto output = MV_TRY(run_local_ping(*host));
    auto f = MV_TRY(parse_ping_output(output));
    return model::PingResult{server_id, f.sent, f.received, f.lossPct, f.minMs, f.avgMs, f.maxMs};
  }();
  lock.release();

  if (!outcome) {
    log_test_failure(app, server_id, "ping", outcome.error());
    return fail(outcome.error());
  }
  const auto& r = *outcome;
  // Total loss is an error, partial loss a warning: 5 of 5 received logs info, 4 of 5 (20% loss)
  // warn, 0 of 5 error. The command itself succeeds in all three cases.
  model::Severity severity = r.lossPct >= 100 ? model::Severity::error
                             : r.lossPct > 0     ? model::Severity::warn
                                                 : model::Severity::info;
  // The average round trip serves as the event's score, where the load tests put their MB/s.
  log_test_event(app, server_id, "ping", severity, r.avgMs,
                 fmt::format("{}/{} received, {:.1f}% loss, avg {:.1f} ms", r.received, r.sent,
                             r.lossPct, r.avgMs));
  return json::to_text(r);
}

}  // namespace morvane::diag
