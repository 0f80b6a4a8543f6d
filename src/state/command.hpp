#pragma once
// How a subsystem declares its commands: the name the interface calls, the
// body, the permission rule that governs it and the argument keys in the
// order the body takes them. Each subsystem keeps its declarations in its own
// folder; the app concatenates them into the one table that the gate, the
// dispatcher and the permission check read.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/json/schema.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"
#include "state/args.hpp"
#include "state/invocation.hpp"
#include "state/permission.hpp"

namespace morvane::state {

// What a body of the app's own receives besides its arguments.
struct Ctx {
  AppState& app;
  const Invocation& inv;
};
using Reply = Result<std::string>;  // the result's JSON text, or the sentence

struct Command;
struct Runner {
  void (*fn)(const Command&, AppState&, Invocation&) = nullptr;
  std::uint8_t arity = 0;
  // The interface's types of the arguments, in the order of the keys.
  void (*arg_types)(json::Schema&, std::span<std::string>) = nullptr;
};

struct Flags {
  bool window = false;  // reads the calling window before its arguments
  bool open = false;    // runs without a signed-in session
  bool reads = false;   // changes nothing the shell's readouts show
  // The body works on its arguments alone: no lock, no keyring, disk,
  // network or remote host. A shell's own thread may answer it in place.
  bool in_memory = false;
  // The body reads the signed-in user, the store and the session owners
  // (read(), never lock()) and otherwise works in memory, as in_memory. A
  // shell's own thread may answer it in place, holding those three from the
  // gate to the answer, when they are free at once and this says, from the
  // store, that the answer is quick to write.
  bool (*reads_in_place)(const store::Store&) = nullptr;
};

// For reads_in_place: an answer of one record or a few.
inline bool always_quick(const store::Store&) { return true; }

// The interface's type of a command's answer, where a model record describes it.
using ResultType = std::string (*)(json::Schema&);

struct Command {
  std::string_view name;
  Runner run;
  Permission permission;
  std::array<std::string_view, 6> keys{};
  Flags flags{};
  ResultType result = nullptr;
};

namespace detail {

template <class Fn>
struct Run;

template <class... A>
struct Run<Reply (*)(Ctx&, A...)> {
  static constexpr std::uint8_t arity = sizeof...(A);
  static void arg_types([[maybe_unused]] json::Schema& schema, [[maybe_unused]] std::span<std::string> out) {
    [[maybe_unused]] std::size_t i = 0;
    ((out[i++] = schema.type<A>()), ...);
  }
  template <Reply (*Body)(Ctx&, A...)>
  static void run(const Command& c, AppState& app, Invocation& inv) {
    if (c.flags.window && !inv.window) {
      inv.reply(error_answer("current webview is not a WebviewWindow"));
      return;
    }
    std::tuple<A...> args;
    std::optional<std::string> err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (err) return;
            auto r = decode_arg<A>(inv, c.keys[I]);
            if (r)
              std::get<I>(args) = std::move(*r);
            else
              err = std::move(r.error());
          }(),
          ...);
    }(std::index_sequence_for<A...>{});
    // The text of large arguments goes before the body runs on what was made of it.
    inv.large.reset();
    if (err) {
      inv.reply(error_answer(*err));
      return;
    }
    Ctx ctx{app, inv};
    Reply r = std::apply([&](auto&... a) { return Body(ctx, std::move(a)...); }, args);
    inv.reply(r ? ok_answer(std::move(*r)) : error_answer(r.error()));
  }
};

// Bodies of the subsystems take the application state alone.
template <class... A>
struct Run<Reply (*)(AppState&, A...)> {
  static constexpr std::uint8_t arity = sizeof...(A);
  static constexpr auto arg_types = Run<Reply (*)(Ctx&, A...)>::arg_types;
  template <Reply (*Body)(AppState&, A...)>
  static Reply call(Ctx& c, A... a) {
    return Body(c.app, std::move(a)...);
  }
  template <Reply (*Body)(AppState&, A...)>
  static void run(const Command& c, AppState& app, Invocation& inv) {
    Run<Reply (*)(Ctx&, A...)>::template run<&call<Body>>(c, app, inv);
  }
};

}  // namespace detail

// The runner of a body: `run<&cmd_list_servers>`. The schema tool compiles
// the tables with MORVANE_COMMAND_SCHEMA: it reads only the bodies' types, so
// its runners name no body and it links none (app/CMakeLists.txt).
#ifndef MORVANE_COMMAND_SCHEMA
template <auto Body>
inline constexpr Runner run{&detail::Run<decltype(Body)>::template run<Body>,
                            detail::Run<decltype(Body)>::arity, detail::Run<decltype(Body)>::arg_types};
#else
template <auto Body>
inline constexpr Runner run{nullptr, detail::Run<decltype(Body)>::arity, detail::Run<decltype(Body)>::arg_types};
#endif

// The answer's type of a command: `returns<std::vector<model::Server>>`.
template <class T>
std::string result_type(json::Schema& schema) {
  return schema.written<T>();
}
template <class T>
inline constexpr ResultType returns = &result_type<T>;

}  // namespace morvane::state
