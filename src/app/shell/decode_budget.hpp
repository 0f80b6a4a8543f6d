#pragma once
// The share of the pool's memory that large JSON bodies may take while they
// are decoded into argument trees.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "state/runtime.hpp"

namespace morvane::app::shell {

// Admits large JSON bodies to decoding while the text of those admitted
// stays within the limit (one alone always passes), first come first served.
// A body's share returns when its argument tree is gone, that is when the
// command has finished with its call.
class DecodeBudget : public std::enable_shared_from_this<DecodeBudget> {
 public:
  DecodeBudget(state::Runtime& runtime, std::size_t limit) : runtime_(runtime), limit_(limit) {}

  // Runs job(hold) on the pool once admitted; the call's reply keeps `hold`.
  void submit(std::size_t size, std::function<void(std::shared_ptr<void>)> job);

  // Drops the calls still waiting: their connections are gone.
  void close();

 private:
  using Waiting = std::pair<std::size_t, std::function<void(std::shared_ptr<void>)>>;
  struct Hold;

  void admit();  // under m_
  void release(std::size_t size);

  state::Runtime& runtime_;
  const std::size_t limit_;
  std::mutex m_;
  std::size_t used_ = 0;
  bool open_ = true;
  std::deque<Waiting> waiting_;
};

}  // namespace morvane::app::shell
