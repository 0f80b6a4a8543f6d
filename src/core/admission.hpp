#pragma once
// The connections of one listener that have not yet shown who they are. Each
// has a short deadline; they are bounded in number, and a newcomer beyond the
// bound takes the place of the oldest, so that a crowd of silent peers cannot
// shut out one that completes its handshake promptly; one source address
// holds no more than a share of the places, and takes its own oldest first;
// and the bytes held for all of them have one bound. A connection that has
// authenticated leaves and never counts again.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"

namespace morvane {

struct AdmissionLimits {
  std::chrono::milliseconds deadline{10000};  // from the accept to the first authenticated step
  std::size_t max_waiting = 64;
  std::size_t per_source = 16;  // of max_waiting, for one IPv4 address or IPv6 /64
  std::size_t max_bytes = std::size_t{32} << 20;  // every waiting connection's buffers together
};

class Admission;

// One waiting connection's place. Its wake descriptor turns readable when the
// place is taken back for a newcomer: the connection's waits poll it and end.
class AdmissionTicket {
 public:
  using Clock = MonotonicClock;
  ~AdmissionTicket();
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  int wake_fd() const { return wake_fd_; }
  Clock::time_point deadline() const { return deadline_; }
  // The peer has authenticated: its place and its bytes return.
  void admit();
  // Room for `n` more bytes held for this peer, within the listener's bound.
  bool reserve(std::size_t n);

 private:
  friend class Admission;
  AdmissionTicket(std::shared_ptr<Admission> owner, std::string source, Clock::time_point deadline,
                  std::function<void()> on_evict);

  std::shared_ptr<Admission> owner_;
  std::string source_;
  Clock::time_point deadline_;
  int wake_fd_ = -1;
  // Under the owner's mutex.
  bool waiting_ = true;
  bool evicted_ = false;
  std::size_t bytes_ = 0;
  std::list<AdmissionTicket*>::iterator at_;
  std::function<void()> on_evict_;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  static std::shared_ptr<Admission> make(AdmissionLimits limits);

  // A place for a connection just accepted from `peer`. When that source
  // already holds its share, its own oldest place is taken back; else, when
  // every place is taken, the oldest of all.
  std::unique_ptr<AdmissionTicket> enter(const sockaddr_storage& peer);
  // The same for a listener that runs its connections on one loop: the
  // ticket has no wake descriptor, and taking its place back calls
  // `on_evict` instead, under the admission's lock (it may only post to the
  // loop, never reach the admission).
  std::unique_ptr<AdmissionTicket> enter(const sockaddr_storage& peer, std::function<void()> on_evict);
  // Takes back the oldest place, if any: a listener out of descriptors makes
  // room so. False when no connection waits.
  bool evict_oldest();

  const AdmissionLimits& limits() const { return limits_; }
  std::size_t waiting() const;
  std::size_t bytes() const;

 private:
  friend class AdmissionTicket;
  explicit Admission(AdmissionLimits limits) : limits_(limits) {}
  void leave(AdmissionTicket& t);    // under m_
  void evict(AdmissionTicket& t);    // under m_

  const AdmissionLimits limits_;
  mutable std::mutex m_;
  std::list<AdmissionTicket*> order_;  // oldest first
  std::unordered_map<std::string, std::size_t> per_source_;
  std::size_t bytes_ = 0;
};

// The address a share is counted by: an IPv4 address (also when mapped into
// IPv6) or the first 64 bits of an IPv6 one.
std::string admission_source(const sockaddr_storage& peer);

}  // namespace morvane
