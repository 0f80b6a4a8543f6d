/*
 * Speaks SFTP version 3 over a byte channel, with many requests under way at once and replies
 * matched to them by id. A client comes from start, which shakes hands and settles the piece
 * sizes; after that send opens a slot for an id and wait collects the reply and frees it. No
 * thread is devoted to reading: one of the waiting callers reads for all, and dispatch_locked
 * sorts what arrived into slots. mutex_ guards the slots, the unparsed bytes, the next id and
 * broken_, which once set fails every later send. read_all and write_all keep a window of requests
 * in flight, while the other operations send one and wait.
 */
#include "sftp/client.hpp"

#include "core/clock.hpp"

#include <deque>

#include <fmt/format.h>

namespace morvane::sftp {

namespace {

using Clock = MonotonicClock;

// These are the protocol's own wire values and cannot be renumbered: requests lie below 100,
// replies run from 101 to 105, and extensions use 200 and 201.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kFstat = 8,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Bits of the flags word that opens an attribute block. A set bit means its fields follow, in the
// order of these constants, which Reader::attrs depends on.
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4,
                        kAttrTimes = 0x8, kAttrExtended = 0x80000000u;
// The end of a file or directory arrives as a status reply, so code 1 has to be told apart from
// real failures when reading.
constexpr std::uint32_t kStatusOk = 0, kStatusEof = 1;
// Larger than any packet a server sends for our requests; more is a broken peer.
constexpr std::uint32_t kMaxPacket = 4u << 20;

// Highest byte first, as the protocol wants: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
// Strings, paths, handles and file data all travel as a 32-bit length and then the raw bytes, with
// no terminator.
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// The caller must have checked that four bytes are there. The step through unsigned char keeps a
// byte such as 0xFF from being sign-extended and spoiling the higher bytes.
std::uint32_t read_u32_at(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads the fields of a reply body; any short read marks it bad.
struct Reader {
  std::string_view s;
  std::size_t at = 0;
  // Never reset, so a caller can read several fields and test once at the end. Values read after
  // it is set mean nothing.
  bool bad = false;
  std::uint32_t u32() {
    // at never passes the end of s, so the subtraction cannot wrap around.
    if (s.size() - at < 4) {
      bad = true;
      return 0;
    }
    auto v = read_u32_at(s, at);
    at += 4;
    return v;
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own, because the operands of | have no fixed
    // order of evaluation.
    std::uint64_t hi = u32();
    return hi << 32 | u32();
  }
  // Gives a view into the reply body, so it must be copied if it is to outlive the reply. The
  // length is compared with what remains before anything is cut out.
  std::string_view str() {
    auto n = u32();
    if (bad || s.size() - at < n) {
      bad = true;
      return {};
    }
    auto v = s.substr(at, n);
    at += n;
    return v;
  }
  // Fields that are not kept, the owner ids and the access time, must still be read, or all that
  // follows would be taken from the wrong place.
  Attrs attrs() {
    Attrs a;
    auto flags = u32();
    if (flags & kAttrSize) a.size = u64();
    if (flags & kAttrUidGid) {
      u32();
      u32();
    }
    if (flags & kAttrPermissions) a.permissions = u32();
    if (flags & kAttrTimes) {
      u32();
      a.mtime = u32();
    }
    if (flags & kAttrExtended) {
      auto n = u32();
      // The count comes from the server; stopping at the first bad read keeps a huge count from
      // looping past the end of the body.
      for (std::uint32_t i = 0; i < n && !bad; ++i) {
        str();
        str();
      }
    }
    return a;
  }
  bool done() const { return at == s.size(); }
};

SftpError unexpected_packet() { return {SftpError::Kind::unexpected, 0, {}}; }

// Needs both the code and the message; a reply cut short becomes an unexpected packet. The result
// may hold code 0, so callers must check for success themselves.
SftpError status_error(Reader& r) {
  auto code = r.u32();
  std::string message(r.str());
  if (r.bad) return unexpected_packet();
  return {SftpError::Kind::status, code, message};
}

// T merely repeats the caller's value type; the Unexpected returned is the same for all and
// converts to the result at hand.
template <class T>
Unexpected<SftpError> err(SftpError e) {
  return Unexpected<SftpError>(std::move(e));
}

}  // namespace

std::string SftpError::text() const {
  switch (kind) {
    case Kind::status: {
      static constexpr std::string_view names[] = {"Ok",          "Eof",          "No such file",
                                                   "Permission denied", "Failure", "Bad message",
                                                   "No connection", "Connection lost",
                                                   "Operation unsupported"};
      // The table is indexed by status code, 0 to 8: code 4 gives "Failure: ..." and code 9, past
      // its end, gives "Status 9: ...".
      std::string name = code < std::size(names) ? std::string(names[code])
                                                 : fmt::format("Status {}", code);
      return name + ": " + message;
    }
    case Kind::timeout:
      return "Timeout";
    case Kind::unexpected:
      return "Unexpected packet";
    case Kind::io:
      return "I/O: " + message;
    case Kind::limit:
      return "Limit exceeded: " + message;
  }
  return message;
}

// Both sizes begin at the caller's chunk, and start can lower them to the server's limits but not
// raise them.
SftpClient::SftpClient(std::shared_ptr<ssh::ByteChannel> channel, Options options)
    : channel_(std::move(channel)), options_(options) {
  max_read_ = max_write_ = options_.chunk;
}

SftpClient::~SftpClient() {
  if (channel_) channel_->close();
}

// The order is fixed: the version reply must be in before any request with an id, and the
// extensions must be known before limits are asked for. Any failure here drops the client, whose
// destructor closes the channel.
Result<std::shared_ptr<SftpClient>> SftpClient::start(std::shared_ptr<ssh::ByteChannel> channel,
                                                      Options options) {
  std::shared_ptr<SftpClient> c(new SftpClient(std::move(channel), options));
  {
    std::lock_guard lock(c->mutex_);
    c->slots_[0] = {};  // the version reply carries no id
  }
  std::string init;
  // The length counts what follows it: one byte of type and four of version make 5. There is no
  // id, which is why this packet does not go through send.
  put_u32(init, 5);
  init.push_back(char(kInit));
  put_u32(init, 3);
  if (!c->channel_->send(init)) return fail("I/O: " + c->channel_->end_reason());
  auto reply = c->wait(0);
  if (!reply) return fail(reply.error().text());
  if (reply->type != kVersion) return fail("Unexpected packet");
  Reader r{reply->body};
  auto version = r.u32();
  if (r.bad) return fail("Unexpected packet");
  if (version < 3) return fail(fmt::format("the server speaks SFTP version {} only", version));
  // The rest of the reply is pairs of name and data. A pair cut short ends the loop and is left
  // out; those before it stay.
  while (!r.bad && !r.done()) {
    std::string name(r.str());
    std::string data(r.str());
    if (!r.bad) c->extensions_[name] = data;
  }
  if (c->has_extension("limits@openssh.com")) {
    std::string body;
    put_str(body, "limits@openssh.com");
    auto limits = c->call(kExtended, body);
    if (!limits) return fail(limits.error().text());
    // A server that answers with a status instead leaves the chunk sizes as they were.
    if (limits->type == kExtendedReply) {
      Reader l{limits->body};
      auto max_packet = l.u64();
      auto max_read = l.u64();
      auto max_write = l.u64();
      if (!l.bad) {
        // Zero means the server states no limit, so it must not become the minimum. With a chunk
        // of 32768, a max_read of 16384 gives 16384, while a max_packet of 20000 brings writes
        // down to 18976.
        if (max_read) c->max_read_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->max_read_, max_read));
        if (max_write) c->max_write_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->max_write_, max_write));
        // A write request carries its handle and offsets besides the data.
        if (max_packet > 1024)
          c->max_write_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->max_write_, max_packet - 1024));
      }
    }
  }
  return c;
}

bool SftpClient::broken() const {
  std::lock_guard lock(mutex_);
  return broken_.has_value();
}

// Needs no lock: start fills the extensions before it hands the client out.
bool SftpClient::has_extension(std::string_view name) const { return extensions_.contains(name); }

// The caller must hold mutex_. The first error wins and is what comes back, so later failures
// report the original cause. All waiters are woken to see it.
SftpError SftpClient::break_with(SftpError e) {
  if (!broken_) broken_ = e;
  changed_.notify_all();
  return *broken_;
}

SftpResult<std::uint32_t> SftpClient::send(std::uint8_t type, std::string_view body) {
  std::uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return err<std::uint32_t>(*broken_);
    id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;  // 0 is the version reply's
    // The slot must exist before the packet leaves, because another caller may read the reply
    // before this one reaches wait.
    slots_[id] = {};
  }
  std::string packet;
  packet.reserve(9 + body.size());
  // The length covers type, id and body, hence 5; the 9 reserved above adds the length field
  // itself.
  put_u32(packet, static_cast<std::uint32_t>(5 + body.size()));
  packet.push_back(char(type));
  put_u32(packet, id);
  packet.append(body);
  // Sent without holding mutex_, so a slow channel does not keep others from collecting their
  // replies. On failure the slot goes too, as nobody will wait for it.
  if (!channel_->send(packet)) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
    return err<std::uint32_t>(break_with({SftpError::Kind::io, 0, channel_->end_reason()}));
  }
  return id;
}

// Takes whole packets off the front of pending_ and fills their slots; mutex_ must be held. An
// incomplete packet stays for the next bytes to complete.
void SftpClient::dispatch_locked() {
  std::size_t at = 0;
  while (pending_.size() - at >= 4) {
    auto len = read_u32_at(pending_, at);
    // Even the shortest packet has a type byte. After a length outside the range there is no
    // telling where the next packet starts, so the session ends and the bytes are dropped.
    if (len < 1 || len > kMaxPacket) {
      break_with({SftpError::Kind::io, 0, fmt::format("the server sent a packet of {} bytes", len)});
      pending_.clear();
      return;
    }
    if (pending_.size() - at - 4 < len) break;
    auto type = static_cast<std::uint8_t>(pending_[at + 4]);
    std::uint32_t id = 0;
    std::size_t body = at + 5;
    if (type != kVersion) {
      // Too short to hold an id, so it can belong to nobody; it is skipped and the next packet is
      // read.
      if (len < 5) {
        at += 4 + len;
        continue;
      }
      id = read_u32_at(pending_, at + 5);
      body = at + 9;
    }
    auto it = slots_.find(id);
    // A reply nobody waits for any more, or a second one for the same id, is ignored.
    if (it != slots_.end() && !it->second.done) {
      it->second.done = true;
      it->second.reply.type = type;
      // What is left after the header: with len 5 a numbered reply has an empty body, while the
      // version reply, having no id, has 4 bytes.
      it->second.reply.body.assign(pending_, body, at + 4 + len - body);
    }
    at += 4 + len;
  }
  // Erased once after the loop, so the remaining bytes are moved a single time however many
  // packets were taken.
  pending_.erase(0, at);
}

// Returns the reply for an id and frees its slot, so each id can be waited for once. The time
// limit starts here and not at the send.
SftpResult<SftpClient::Reply> SftpClient::wait(std::uint32_t id) {
  auto deadline = Clock::now() + options_.request_limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return err<Reply>(unexpected_packet());
    // Checked before broken_, so a reply that arrived before the session failed is still
    // delivered.
    if (it->second.done) {
      Reply r = std::move(it->second.reply);
      slots_.erase(it);
      return r;
    }
    if (broken_) {
      slots_.erase(it);
      return err<Reply>(*broken_);
    }
    if (!reading_) {
      // This caller reads the channel for everyone until its own reply came.
      reading_ = true;
      std::string got;
      // The lock is let go while the channel blocks; others can then send, or wait on changed_ for
      // this reader to sort their replies.
      lock.unlock();
      auto read = channel_->receive(got, deadline);
      std::string reason = read == ssh::ByteChannel::Read::ended ? channel_->end_reason() : "";
      lock.lock();
      reading_ = false;
      if (read == ssh::ByteChannel::Read::data) {
        pending_ += got;
        dispatch_locked();
      } else if (read == ssh::ByteChannel::Read::ended) {
        break_with({SftpError::Kind::io, 0, reason});
      } else {
        // Nothing at all arrived for the whole limit: the session is stuck.
        break_with({SftpError::Kind::timeout, 0, {}});
      }
      // Wakes those whose reply came in and also the others, one of which must take over reading
      // if this caller now leaves.
      changed_.notify_all();
      continue;
    }
    // A caller who is not reading gives up on its own request alone and leaves the session usable.
    // The slot is looked up again because the reply may have arrived just as the time ran out.
    if (clock::wait_until(changed_, lock, deadline) == std::cv_status::timeout) {
      auto again = slots_.find(id);
      if (again != slots_.end() && !again->second.done && !broken_) {
        slots_.erase(again);
        return err<Reply>({SftpError::Kind::timeout, 0, {}});
      }
    }
  }
}

// Forgets the request on this side; the server may still carry it out.
void SftpClient::abandon(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);  // a reply that comes later finds no slot and is dropped
}

SftpResult<SftpClient::Reply> SftpClient::call(std::uint8_t type, std::string_view body) {
  auto id = send(type, body);
  if (!id) return err<Reply>(id.error());
  return wait(*id);
}

// For requests answered by nothing but a status. Code 0 becomes success, and any other code is
// passed on with the server's message.
SftpStatus SftpClient::call_status(std::uint8_t type, std::string_view body) {
  auto reply = call(type, body);
  if (!reply) return err<void>(reply.error());
  if (reply->type != kStatus) return err<void>(unexpected_packet());
  Reader r{reply->body};
  auto e = status_error(r);
  if (e.kind == SftpError::Kind::status && e.code == kStatusOk) return {};
  return err<void>(e);
}

SftpResult<std::string> SftpClient::realpath(const std::string& path) {
  std::string body;
  put_str(body, path);
  auto reply = call(kRealpath, body);
  if (!reply) return err<std::string>(reply.error());
  Reader r{reply->body};
  if (reply->type == kStatus) return err<std::string>(status_error(r));
  if (reply->type != kName) return err<std::string>(unexpected_packet());
  auto count = r.u32();
  auto name = r.str();
  // The path is in the first entry, and further entries are not looked at. An answer with no
  // entries is an error and not an empty path.
  if (r.bad || count == 0) return err<std::string>(unexpected_packet());
  return std::string(name);
}

// Opens the directory, then asks for batches until the server reports the end. Entries are passed
// on as they come, in the server's order.
SftpResult<std::vector<NameEntry>> SftpClient::list_dir(const std::string& path) {
  std::string body;
  put_str(body, path);
  auto opened = call(kOpendir, body);
  if (!opened) return err<std::vector<NameEntry>>(opened.error());
  Reader o{opened->body};
  if (opened->type == kStatus) return err<std::vector<NameEntry>>(status_error(o));
  std::string handle(o.str());
  if (opened->type != kHandle || o.bad) return err<std::vector<NameEntry>>(unexpected_packet());
  std::string hbody;
  put_str(hbody, handle);
  std::vector<NameEntry> out;
  std::optional<SftpError> failed;
  for (;;) {
    auto batch = call(kReaddir, hbody);
    if (!batch) {
      failed = batch.error();
      break;
    }
    Reader r{batch->body};
    if (batch->type == kStatus) {
      auto e = status_error(r);
      // The end-of-file status is how a listing ends normally; any other status is kept as the
      // failure.
      if (!(e.kind == SftpError::Kind::status && e.code == kStatusEof)) failed = e;
      break;
    }
    if (batch->type != kName) {
      failed = unexpected_packet();
      break;
    }
    auto count = r.u32();
    for (std::uint32_t i = 0; i < count && !r.bad; ++i) {
      NameEntry e;
      e.name = r.str();
      r.str();  // the long name
      e.attrs = r.attrs();
      // An entry cut short is left out, and the check below then fails the whole listing.
      if (!r.bad) out.push_back(std::move(e));
    }
    if (r.bad) {
      failed = unexpected_packet();
      break;
    }
  }
  // On a broken session a close could not be delivered. After other errors the handle is still
  // closed, so the server does not keep it open, and the listing's error takes precedence over the
  // close's.
  if (failed && failed->broken()) return err<std::vector<NameEntry>>(*failed);
  auto closed = call_status(kClose, hbody);
  if (failed) return err<std::vector<NameEntry>>(*failed);
  if (!closed) return err<std::vector<NameEntry>>(closed.error());
  return out;
}

// Serves both stat and fstat: a path and a handle are encoded alike, and the type alone tells the
// server which it gets.
SftpResult<Attrs> SftpClient::call_attrs(std::uint8_t type, const std::string& target) {
  std::string body;
  put_str(body, target);
  auto reply = call(type, body);
  if (!reply) return err<Attrs>(reply.error());
  Reader r{reply->body};
  if (reply->type == kStatus) return err<Attrs>(status_error(r));
  if (reply->type != kAttrs) return err<Attrs>(unexpected_packet());
  auto a = r.attrs();
  if (r.bad) return err<Attrs>(unexpected_packet());
  return a;
}

SftpResult<Attrs> SftpClient::stat(const std::string& path) { return call_attrs(kStat, path); }

SftpStatus SftpClient::mkdir(const std::string& path) {
  std::string body;
  put_str(body, path);
  put_u32(body, 0);  // no attributes: the server's own default permissions
  return call_status(kMkdir, body);
}

SftpStatus SftpClient::rmdir(const std::string& path) {
  std::string body;
  put_str(body, path);
  return call_status(kRmdir, body);
}

SftpStatus SftpClient::remove(const std::string& path) {
  std::string body;
  put_str(body, path);
  return call_status(kRemove, body);
}

SftpStatus SftpClient::rename(const std::string& from, const std::string& to) {
  std::string body;
  put_str(body, from);
  put_str(body, to);
  return call_status(kRename, body);
}

// The handle is the server's own bytes, to be given back unchanged to the read, write and close
// calls; it must be closed by the caller.
SftpResult<std::string> SftpClient::open(const std::string& path, std::uint32_t flags) {
  std::string body;
  put_str(body, path);
  put_u32(body, flags);
  put_u32(body, 0);  // no attributes
  auto reply = call(kOpen, body);
  if (!reply) return err<std::string>(reply.error());
  Reader r{reply->body};
  if (reply->type == kStatus) return err<std::string>(status_error(r));
  std::string handle(r.str());
  if (reply->type != kHandle || r.bad) return err<std::string>(unexpected_packet());
  return handle;
}

SftpStatus SftpClient::close(const std::string& handle) {
  std::string body;
  put_str(body, handle);
  return call_status(kClose, body);
}

SftpResult<Attrs> SftpClient::fstat(const std::string& handle) { return call_attrs(kFstat, handle); }

SftpStatus SftpClient::fsync(const std::string& handle) {
  // Without the extension nothing is sent and the answer is success, so success alone does not
  // prove the data reached the disk.
  if (!has_extension("fsync@openssh.com")) return {};
  std::string body;
  put_str(body, "fsync@openssh.com");
  put_str(body, handle);
  return call_status(kExtended, body);
}

namespace {

// A read sent and not yet answered.
struct ReadRequest {
  std::uint32_t id;
  std::uint64_t offset;
  // The length asked for, needed to notice a short answer and to refuse one that is too long.
  std::uint32_t len;
};

// The bytes of a read's answer (a view into `body`), none at the file's end.
SftpResult<std::optional<std::string_view>> read_data_reply(std::uint8_t type, std::string_view body,
                                                            std::uint32_t len) {
  Reader r{body};
  if (type == kStatus) {
    auto e = status_error(r);
    if (e.kind == SftpError::Kind::status && e.code == kStatusEof) return std::optional<std::string_view>{};
    return err<std::optional<std::string_view>>(e);
  }
  auto data = r.str();
  if (type != kData || r.bad || data.size() > len)
    return err<std::optional<std::string_view>>(unexpected_packet());
  return std::optional<std::string_view>(data);
}

}  // namespace

// Keeps up to in_flight reads under way but hands data to the sink strictly in file order, by
// waiting for the oldest first. A result above limit means the file is too large; the sink has by
// then been given the excess too.
SftpResult<std::uint64_t> SftpClient::read_all(const std::string& handle, std::uint64_t limit,
                                               const Sink& sink, std::string* sink_error) {
  std::deque<ReadRequest> queue;
  auto drop_all = [&] {
    for (auto& q : queue) abandon(q.id);
    queue.clear();
  };
  // One byte past the limit is requested, which tells a file of exactly that size from a larger
  // one. With limit 10 and pieces of 4, the reads are 4, 4 and 3 bytes.
  const std::uint64_t cap = limit + 1;
  std::uint64_t next = 0, got = 0;
  bool eof = false;
  auto issue = [&](std::uint64_t offset, std::uint32_t len, bool front) -> SftpStatus {
    std::string body;
    put_str(body, handle);
    put_u64(body, offset);
    put_u32(body, len);
    auto id = send(kRead, body);
    if (!id) return err<void>(id.error());
    if (front)
      queue.push_front({*id, offset, len});
    else
      queue.push_back({*id, offset, len});
    return {};
  };
  for (;;) {
    while (!eof && queue.size() < options_.in_flight && next < cap) {
      auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_read_, cap - next));
      if (auto sent = issue(next, len, false); !sent) {
        drop_all();
        return err<std::uint64_t>(sent.error());
      }
      next += len;
    }
    if (queue.empty()) break;
    ReadRequest q = queue.front();
    queue.pop_front();
    auto reply = wait(q.id);
    if (!reply) {
      drop_all();
      return err<std::uint64_t>(reply.error());
    }
    auto answer = read_data_reply(reply->type, reply->body, q.len);
    if (!answer) {
      drop_all();
      return err<std::uint64_t>(answer.error());
    }
    if (!*answer) {
      // No new reads are issued from here on, but those already sent are still waited for, which
      // empties the queue and ends the loop.
      eof = true;
      continue;
    }
    std::string_view data = **answer;
    if (eof || q.offset != got) continue;  // past an end already seen
    if (data.empty()) {
      eof = true;
      continue;
    }
    if (!sink(data)) {
      drop_all();
      if (sink_error) *sink_error = "the local copy failed";
      return err<std::uint64_t>({SftpError::Kind::io, 0, "the local copy failed"});
    }
    got += data.size();
    if (got > limit) {
      drop_all();
      return got;
    }
    // If 3 of 4 bytes come back at offset 0, a read of 1 byte at offset 3 goes to the front. Its
    // offset equals got, so the pieces queued behind it still follow on without a gap.
    if (data.size() < q.len) {
      // A short answer: ask for the rest of that piece before anything later.
      auto rest = static_cast<std::uint32_t>(q.len - data.size());
      if (auto sent = issue(q.offset + data.size(), rest, true); !sent) {
        drop_all();
        return err<std::uint64_t>(sent.error());
      }
    }
  }
  return got;
}

// Sends the source's blocks in pieces without waiting for each answer, and returns the byte count
// once all are confirmed. source_error is set when the source itself fails, which separates a
// local failure from one on the server.
SftpResult<std::uint64_t> SftpClient::write_all(const std::string& handle, const Source& source,
                                                std::optional<std::string>& source_error) {
  std::deque<std::uint32_t> queue;
  auto drop_all = [&] {
    for (auto id : queue) abandon(id);
    queue.clear();
  };
  // Waits for the oldest write. Its id leaves the queue first, so drop_all does not abandon an id
  // that wait has already dealt with.
  auto settle_front = [&]() -> SftpStatus {
    auto id = queue.front();
    queue.pop_front();
    auto reply = wait(id);
    if (!reply) return err<void>(reply.error());
    if (reply->type != kStatus) return err<void>(unexpected_packet());
    Reader r{reply->body};
    auto e = status_error(r);
    if (e.kind == SftpError::Kind::status && e.code == kStatusOk) return {};
    return err<void>(e);
  };
  std::uint64_t offset = 0;
  std::string next, why;
  for (;;) {
    next.clear();
    if (!source(next, why)) {
      drop_all();
      source_error = why;
      return err<std::uint64_t>({SftpError::Kind::io, 0, why});
    }
    // An empty block from a source that reports no failure is the end of the data.
    if (next.empty()) break;
    for (std::size_t at = 0; at < next.size();) {
      // Makes room before sending, so no more than in_flight writes are ever unanswered.
      while (queue.size() >= options_.in_flight) {
        if (auto settled = settle_front(); !settled) {
          drop_all();
          return err<std::uint64_t>(settled.error());
        }
      }
      std::size_t piece = std::min<std::size_t>(max_write_, next.size() - at);
      std::string body;
      // The 16 is the overhead besides the handle and data: 4 bytes of handle length, 8 of offset
      // and 4 of data length.
      body.reserve(handle.size() + 16 + piece);
      put_str(body, handle);
      put_u64(body, offset);
      put_str(body, std::string_view(next).substr(at, piece));
      auto id = send(kWrite, body);
      if (!id) {
        drop_all();
        return err<std::uint64_t>(id.error());
      }
      queue.push_back(*id);
      offset += piece;
      at += piece;
    }
  }
  // A write may still be refused after the last one was sent, for instance on a full disk, so the
  // count is not returned until every answer is in.
  while (!queue.empty()) {
    if (auto settled = settle_front(); !settled) {
      drop_all();
      return err<std::uint64_t>(settled.error());
    }
  }
  return offset;
}

}  // namespace morvane::sftp
