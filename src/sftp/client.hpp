#pragma once
// An SFTP (protocol version 3) client over one SSH subsystem channel. Any
// number of threads may use one client at once: each request carries its own
// id, and whichever caller is waiting reads the channel for everyone. Every
// wait has a bound; a channel that fails or stops answering breaks the client,
// and every later request fails at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ssh/ssh.hpp"

namespace morvane::sftp {

struct SftpError {
  enum class Kind { status, timeout, unexpected, io, limit };
  Kind kind = Kind::io;
  std::uint32_t code = 0;  // the status code, for Kind::status
  std::string message;     // the server's message, or the cause
  std::string text() const;
  // The channel is unusable: nothing later on it can succeed.
  bool broken() const { return kind == Kind::io || kind == Kind::timeout; }
  bool no_such_file() const { return kind == Kind::status && code == 2; }
};

template <class T>
using SftpResult = Expected<T, SftpError>;
using SftpStatus = SftpResult<void>;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> mtime;
  bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool is_symlink() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct NameEntry {
  std::string name;
  Attrs attrs;
};

// Open flags of protocol version 3.
inline constexpr std::uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenCreate = 0x08,
                               kOpenTruncate = 0x10, kOpenExclusive = 0x20;

class SftpClient {
 public:
  struct Options {
    std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
    // As OpenSSH's own client: 64 requests of 32 KiB keep 2 MiB on the way,
    // which a long round trip needs to keep the line full.
    std::uint32_t chunk = 32768;      // bytes per read or write request
    std::uint32_t in_flight = 64;     // requests outstanding during a transfer
  };

  // The version exchange, then the server's limits when it offers them.
  static Result<std::shared_ptr<SftpClient>> start(std::shared_ptr<ssh::ByteChannel> channel,
                                                   Options options);
  static Result<std::shared_ptr<SftpClient>> start(std::shared_ptr<ssh::ByteChannel> channel) {
    return start(std::move(channel), Options{});
  }
  ~SftpClient();

  bool broken() const;
  bool has_extension(std::string_view name) const;

  SftpResult<std::string> realpath(const std::string& path);
  SftpResult<std::vector<NameEntry>> list_dir(const std::string& path);
  SftpResult<Attrs> stat(const std::string& path);
  SftpStatus mkdir(const std::string& path);
  SftpStatus rmdir(const std::string& path);
  SftpStatus remove(const std::string& path);
  SftpStatus rename(const std::string& from, const std::string& to);

  // An open remote file; the handle text is the server's.
  SftpResult<std::string> open(const std::string& path, std::uint32_t flags);
  SftpStatus close(const std::string& handle);
  SftpResult<Attrs> fstat(const std::string& handle);
  // Asks the server to put the file on its disk, where it offers that.
  SftpStatus fsync(const std::string& handle);

  // Reads the file from offset 0 with several requests outstanding, handing
  // the bytes to `sink` in order, until the end of the file or until more
  // than `limit` bytes arrived (then stops early). Answers the byte count.
  // A false from `sink` stops the read with `sink_error`.
  using Sink = std::function<bool(std::string_view)>;
  SftpResult<std::uint64_t> read_all(const std::string& handle, std::uint64_t limit,
                                     const Sink& sink, std::string* sink_error = nullptr);

  // Writes what `source` yields at consecutive offsets from 0, with several
  // requests outstanding. `source` fills its argument with the next bytes
  // (empty at the end) or answers false with its failure text in `why`.
  using Source = std::function<bool(std::string& next, std::string& why)>;
  // When the source failed, `source_error` holds its text and the answer is
  // an error of no meaning of its own.
  SftpResult<std::uint64_t> write_all(const std::string& handle, const Source& source,
                                      std::optional<std::string>& source_error);

 private:
  struct Reply {
    std::uint8_t type = 0;
    std::string body;  // after the id
  };
  struct Slot {
    bool done = false;
    Reply reply;
  };

  SftpClient(std::shared_ptr<ssh::ByteChannel> channel, Options options);

  // Sends one request; answers its id, or the failure when the channel broke.
  SftpResult<std::uint32_t> send(std::uint8_t type, std::string_view body);
  SftpResult<Reply> wait(std::uint32_t id);
  void abandon(std::uint32_t id);
  SftpResult<Reply> call(std::uint8_t type, std::string_view body);
  SftpStatus call_status(std::uint8_t type, std::string_view body);
  // A request on one path or handle whose answer is its attributes (stat, fstat).
  SftpResult<Attrs> call_attrs(std::uint8_t type, const std::string& target);
  // Takes the whole packets out of `pending_`; the caller holds `mutex_`.
  void dispatch_locked();
  SftpError break_with(SftpError e);

  std::shared_ptr<ssh::ByteChannel> channel_;
  Options options_;
  std::uint32_t max_read_ = 32768, max_write_ = 32768;
  std::map<std::string, std::string, std::less<>> extensions_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, Slot> slots_;
  std::string pending_;
  bool reading_ = false;
  std::optional<SftpError> broken_;
};

}  // namespace morvane::sftp
