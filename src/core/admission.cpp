/*
 * Keeps waiting connections in one age-ordered list, with a count for each source and one byte
 * total, all guarded by the Admission's mutex. Entering makes a ticket, evicts an older one when a
 * bound is met, and links the newcomer at the tail. The list holds raw pointers to tickets the
 * caller owns, so destroying a ticket unlinks it first; each ticket keeps the Admission alive
 * through a shared pointer.
 */
#include "core/admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace morvane {

std::string admission_source(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    const auto* b = reinterpret_cast<const char*>(&a->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return std::string(b + 12, 4);
    // One host commonly holds a whole /64.
    return std::string(b, 8);
  }
  return {};
}

std::shared_ptr<Admission> Admission::make(AdmissionLimits limits) {
  return std::shared_ptr<Admission>(new Admission(limits));
}

std::unique_ptr<AdmissionTicket> Admission::enter(const sockaddr_storage& peer) {
  return enter(peer, nullptr);
}

std::unique_ptr<AdmissionTicket> Admission::enter(const sockaddr_storage& peer, std::function<void()> on_evict) {
  std::unique_ptr<AdmissionTicket> t(new AdmissionTicket(shared_from_this(), admission_source(peer),
                                                         AdmissionTicket::Clock::now() + limits_.deadline,
                                                         std::move(on_evict)));
  std::lock_guard l(m_);
  std::size_t& mine = per_source_[t->source_];
  if (limits_.per_source > 0 && mine >= limits_.per_source) {
    for (AdmissionTicket* old : order_)
      if (old->source_ == t->source_) {
        // The list runs oldest first, so the first match is this source's oldest; evicting erases
        // the node the loop stands on, hence the break.
        evict(*old);
        break;
      }
  } else if (order_.size() >= limits_.max_waiting && !order_.empty()) {
    evict(*order_.front());
  }
  // Looked up afresh, since an eviction that took this source's count to zero erased the entry
  // `mine` refers to, as happens with a share of 1.
  ++per_source_[t->source_];
  t->at_ = order_.insert(order_.end(), t.get());
  return t;
}

void Admission::leave(AdmissionTicket& t) {
  if (!t.waiting_) return;
  t.waiting_ = false;
  order_.erase(t.at_);
  auto s = per_source_.find(t.source_);
  if (s != per_source_.end() && --s->second == 0) per_source_.erase(s);
}

void Admission::evict(AdmissionTicket& t) {
  // Unlinking first makes a later admit or destructor skip the counts; the evicted ticket's bytes
  // stay charged until then.
  leave(t);
  t.evicted_ = true;
  if (t.on_evict_) return t.on_evict_();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(t.wake_fd_, &one, sizeof one);
}

bool Admission::evict_oldest() {
  std::lock_guard l(m_);
  if (order_.empty()) return false;
  evict(*order_.front());
  return true;
}

std::size_t Admission::waiting() const {
  std::lock_guard l(m_);
  return order_.size();
}

std::size_t Admission::bytes() const {
  std::lock_guard l(m_);
  return bytes_;
}

AdmissionTicket::AdmissionTicket(std::shared_ptr<Admission> owner, std::string source,
                                 Clock::time_point deadline, std::function<void()> on_evict)
    : owner_(std::move(owner)),
      source_(std::move(source)),
      deadline_(deadline),
      wake_fd_(on_evict ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      on_evict_(std::move(on_evict)) {}

AdmissionTicket::~AdmissionTicket() {
  admit();
  // After admit no eviction can find this ticket, so none writes to the descriptor once it is
  // closed.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void AdmissionTicket::admit() {
  std::lock_guard l(owner_->m_);
  owner_->leave(*this);
  owner_->bytes_ -= bytes_;
  bytes_ = 0;
}

bool AdmissionTicket::reserve(std::size_t n) {
  std::lock_guard l(owner_->m_);
  if (!waiting_) return !evicted_;  // an admitted peer's bytes are its own
  if (owner_->bytes_ + n > owner_->limits_.max_bytes) return false;
  owner_->bytes_ += n;
  bytes_ += n;
  return true;
}

}  // namespace morvane
