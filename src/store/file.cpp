// The store file's lifecycle. Existing data is never overwritten unless an
// exact copy of its bytes is known to be on disk; every path that cannot
// promise that blocks writes and says why.
#include <malloc.h>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/json/same.hpp"
#include "core/time.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "model/logs.hpp"
#include "model/patch.hpp"
#include "model/rdap.hpp"
#include "model/scheduler.hpp"
#include "platform/files.hpp"
#include "platform/stream_file.hpp"
#include "store/index.hpp"
#include "store/store.hpp"

namespace morvane::store {

// Where each server stands in the list: (hash of its id, position), sorted.
struct ServerIndex {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> entries;
};

struct SaveCache {
  std::mutex mutex;
  // Per field of the document: for a list of records, what was kept of it.
  std::array<std::any, json::Codec<Store>::N> lists;
  // Not the save's: it shares the slot's lifetime (store/index.hpp).
  ServerIndex servers;
};

SaveCacheSlot::SaveCacheSlot() : cache_(std::make_unique<SaveCache>()) {}
SaveCacheSlot::SaveCacheSlot(const SaveCacheSlot&) : cache_(std::make_unique<SaveCache>()) {}
SaveCacheSlot::SaveCacheSlot(SaveCacheSlot&&) noexcept = default;
SaveCacheSlot& SaveCacheSlot::operator=(const SaveCacheSlot&) {
  cache_ = std::make_unique<SaveCache>();
  return *this;
}
SaveCacheSlot& SaveCacheSlot::operator=(SaveCacheSlot&&) noexcept = default;
SaveCacheSlot::~SaveCacheSlot() = default;
SaveCache* SaveCacheSlot::get() const { return cache_.get(); }

namespace {

std::size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The position the index gives for `id`, checked against the list; the caller holds the index's lock.
const model::Server* indexed(const ServerIndex& index, const std::vector<model::Server>& list,
                             std::string_view id, std::size_t hash) {
  auto at = std::lower_bound(index.entries.begin(), index.entries.end(), std::pair{hash, std::size_t{0}});
  for (; at != index.entries.end() && at->first == hash; ++at)
    if (at->second < list.size() && list[at->second].id == id) return &list[at->second];
  return nullptr;
}

void index_again(ServerIndex& index, const std::vector<model::Server>& list) {
  index.entries.clear();
  index.entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) index.entries.emplace_back(hash_of(list[i].id), i);
  std::sort(index.entries.begin(), index.entries.end());
  index.entries.shrink_to_fit();
}

}  // namespace

const model::Server* find_server(const Store& store, std::string_view id) {
  SaveCache* slot = store.save_cache.get();
  if (!slot) return model::find_by_id(store.servers, id);
  ServerIndex& index = slot->servers;
  const std::size_t hash = hash_of(id);
  {
    std::lock_guard lock(index.mutex);
    if (const auto* found = indexed(index, store.servers, id, hash)) return found;
  }
  // Not where the index says: the list moved since it was made, or there is no such server.
  const model::Server* found = model::find_by_id(store.servers, id);
  if (!found) return nullptr;
  std::lock_guard lock(index.mutex);
  // Another lookup may have made it again meanwhile.
  if (!indexed(index, store.servers, id, hash)) index_again(index, store.servers);
  return found;
}

model::Server* find_server(Store& store, std::string_view id) {
  return const_cast<model::Server*>(find_server(std::as_const(store), id));
}

namespace {

constexpr std::size_t kOwnText = static_cast<std::size_t>(-1);

// A record as the last save had it, and the text written for it there.
template <class R>
struct Kept {
  R record;
  std::string own;                      // the text, when it has one of its own
  std::size_t at = kOwnText, size = 0;  // else where it lies in the list's arena
};

// What is kept of one list. Most texts lie end to end in one arena, in the
// order of the list, so that the file takes a run of them in one piece; the
// texts made since have their own, until enough of them gather it anew.
template <class R>
struct KeptList {
  std::vector<Kept<R>> items;
  std::string arena;

  std::string_view text(const Kept<R>& k) const {
    return k.at == kOwnText ? std::string_view(k.own) : std::string_view(arena).substr(k.at, k.size);
  }
  void clear() {
    items.clear();
    arena.clear();
  }
  // Once an eighth of the texts are their own, every text moves into a new arena.
  void settle() {
    std::size_t own = 0;
    for (const auto& k : items) own += k.at == kOwnText;
    if (own == 0 || own * 8 < items.size()) return;
    std::size_t total = 0;
    for (const auto& k : items) total += text(k).size();
    std::string next;
    next.reserve(total);
    for (const auto& k : items) next += text(k);
    // Nothing below throws: the items change only once the new arena is whole.
    for (std::size_t i = 0, at = 0; i < items.size(); ++i) {
      auto& k = items[i];
      k.size = text(k).size();
      k.at = at;
      at += k.size;
      std::string().swap(k.own);
    }
    arena = std::move(next);
  }
};

template <class T>
struct record_list : std::false_type {};
template <json::IsRecord R>
struct record_list<std::vector<R>> : std::true_type {
  using record = R;
};

// Calls `each(i)` for every i below `count`, on up to `threads` threads (this
// one among them) when there are enough to share.
template <class Each>
void in_parallel(std::size_t count, unsigned threads, std::size_t per_thread, const Each& each) {
  constexpr std::size_t kBatch = 64;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t b; (b = next.fetch_add(kBatch)) < count;)
      for (std::size_t i = b; i < std::min(count, b + kBatch); ++i) each(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t wanted = std::min<std::size_t>(threads, count / per_thread + 1);
  for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  work();
}

using SendPieces = std::function<void(std::span<const std::string_view>)>;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Each record against the kept record at its own place, a batch at a time,
// on helpers and on the thread that sends.
template <class R>
struct SamePlace {
  static constexpr std::size_t kBatch = 256;  // records compared, then sent, at a time
  const std::vector<R>& list;
  const KeptList<R>& kept;
  const std::size_t m = std::min(list.size(), kept.items.size());
  const std::size_t batches = (m + kBatch - 1) / kBatch;
  // Records mostly stay where they were: those are compared side by side.
  std::vector<char> same_place = std::vector<char>(m);
  // Per batch: 0 untaken, 1 being compared, 2 compared.
  std::unique_ptr<std::atomic<unsigned char>[]> state{new std::atomic<unsigned char>[batches]()};
  std::atomic<std::size_t> next_batch{0};

  bool take(std::size_t b) {
    unsigned char untaken = 0;
    return state[b].compare_exchange_strong(untaken, 1, std::memory_order_acq_rel);
  }
  void compare(std::size_t b) {
    for (std::size_t i = b * kBatch; i < std::min(m, (b + 1) * kBatch); ++i)
      same_place[i] = json::same_text(list[i], kept.items[i].record);
    state[b].store(2, std::memory_order_release);
    state[b].notify_all();
  }
  // Here, batch `b` is compared once this returns; if no helper took it, here.
  void compared(std::size_t b) {
    if (take(b)) return compare(b);
    for (unsigned char s; (s = state[b].load(std::memory_order_acquire)) != 2;)
      state[b].wait(s, std::memory_order_acquire);
  }
  // A helper's share: every batch nobody has taken yet.
  void help() {
    for (std::size_t b; (b = next_batch.fetch_add(1)) < batches;)
      if (take(b)) compare(b);
  }
};

// Everything is sent: what is kept may move now. Record i was written from
// the kept text `from[i]`, or from the next text of `made`.
template <class R>
void keep_written(KeptList<R>& kept, const std::vector<std::size_t>& from, std::deque<Kept<R>>& made) {
  const std::size_t n = from.size();
  bool in_place = n == kept.items.size();
  for (std::size_t i = 0; i < n && in_place; ++i) in_place = from[i] == i || from[i] == kNone;
  if (in_place) {
    for (std::size_t i = 0, f = 0; i < n; ++i)
      if (from[i] == kNone) kept.items[i] = std::move(made[f++]);
  } else {
    std::vector<Kept<R>> next;
    next.reserve(n);
    for (std::size_t i = 0, f = 0; i < n; ++i)
      next.push_back(std::move(from[i] != kNone ? kept.items[from[i]] : made[f++]));
    kept.items = std::move(next);
  }
  try {
    kept.settle();
  } catch (const std::bad_alloc&) {
    // The texts stay as they were, as good to write from.
  }
}

// Writes `list` as an array, each record from the text kept for it when it is
// the same as the record kept beside that text, and keeps what it wrote. The
// kept records are matched in order, a step ahead allowed, so a record
// changed, added or taken out costs only its own text; the kept texts go to
// the file from where they are, uncopied.
//
// The comparing is shared by helpers a batch at a time, while this thread
// sends each batch as soon as it is compared: the file takes the first
// records while the last are still being compared. Past a few changed
// records the rest waits, and their texts are made on all threads.
template <class R>
void write_kept_list(json::Writer& w, const std::vector<R>& list, KeptList<R>& kept,
                     unsigned threads, const SendPieces& send) {
  constexpr std::size_t kBatch = SamePlace<R>::kBatch;
  constexpr std::size_t kInline = 64;  // changed records written here while sending
  constexpr std::size_t kSend = 1 << 20;  // bytes of texts handed to the file at a time
  const std::size_t n = list.size();
  SamePlace<R> side{list, kept};
  const std::size_t m = side.m;
  std::vector<std::size_t> from(n, kNone);
  // The new texts, in the order of their records; a deque, so that a text
  // handed on stays where it is while more are made.
  std::deque<Kept<R>> made;
  w.begin_array();
  try {
    std::vector<std::string_view> texts;
    std::size_t bytes = 0;
    auto flush = [&] {
      w.send_elements(texts, send);
      texts.clear();
      bytes = 0;
    };
    // A new text is made at this depth with a copy of its record, and holds
    // the separator before it, so that kept ones go to the file as they are.
    auto make = [&](Kept<R>& k, const R& r) {
      k.record = r;
      json::Writer one = w.element_writer(k.own);
      json::Codec<R>::write(one, r);
    };
    std::vector<std::size_t> fresh;  // records whose texts wait for the rest to be compared
    std::size_t held_from = n;       // the first record not yet sent
    {
      // Declared after what they read, so that they are joined before it goes.
      std::vector<std::jthread> helpers;
      const std::size_t wanted =
          std::min<std::size_t>(threads, side.batches) - (side.batches > 0 ? 1 : 0);
      for (std::size_t t = 0; t < wanted; ++t) helpers.emplace_back([&] { side.help(); });
      for (std::size_t i = 0, j = 0; i < n; ++i) {
        if (i < m && i % kBatch == 0) side.compared(i / kBatch);
        for (std::size_t k = j; k < j + 2 && k < kept.items.size(); ++k)
          if (k == i ? side.same_place[i] != 0 : json::same_text(list[i], kept.items[k].record)) {
            from[i] = k;
            j = k + 1;
            break;
          }
        if (held_from < n) {
          if (from[i] == kNone) fresh.push_back(i);
          continue;
        }
        if (from[i] != kNone) {
          texts.push_back(kept.text(kept.items[from[i]]));
        } else if (made.size() < kInline) {
          make(made.emplace_back(), list[i]);
          texts.push_back(made.back().own);
        } else {
          held_from = i;
          fresh.push_back(i);
        }
        if (held_from == n) bytes += texts.back().size();
        if (bytes >= kSend || held_from < n) flush();
      }
    }
    if (held_from < n) {
      const std::size_t base = made.size();
      made.resize(base + fresh.size());
      in_parallel(fresh.size(), threads, 512, [&](std::size_t f) { make(made[base + f], list[fresh[f]]); });
      for (std::size_t i = held_from, f = base; i < n; ++i)
        texts.push_back(from[i] != kNone ? kept.text(kept.items[from[i]]) : std::string_view(made[f++].own));
    }
    flush();
    keep_written(kept, from, made);
  } catch (...) {
    // A record moved out, or one kept without its new text: nothing kept
    // may be trusted now.
    kept.clear();
    throw;
  }
  w.end_array();
}

template <class R>
KeptList<R>& kept_list(std::any& slot) {
  if (!std::any_cast<KeptList<R>>(&slot)) slot = KeptList<R>{};
  return *std::any_cast<KeptList<R>>(&slot);
}

// The lists whose records are kept from one save to the next: those this long.
constexpr std::size_t kKeptFrom = 1024;

// The document, its long lists of records through `cache` when there is one.
void write_document(json::Writer& w, const Store& store, SaveCache* cache, unsigned threads,
                    const SendPieces& send) {
  using C = json::Codec<Store>;
  w.begin_object();
  std::size_t index = 0;
  json::Record<Store>::fields.each([&](const auto& f) {
    const std::size_t at = index++;
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if constexpr (record_list<M>::value) {
      if (cache) {
        const M& list = store.*(f.member);
        // A short list is written in less time than its comparing takes, and
        // what would be kept of it is memory held for nothing.
        if (list.size() < kKeptFrom) {
          cache->lists[at].reset();
        } else {
          if (f.emit == json::Emit::skip_empty && list.empty()) return;
          w.key(f.key);
          write_kept_list(w, list, kept_list<typename record_list<M>::record>(cache->lists[at]), threads, send);
          return;
        }
      }
    }
    C::write_field(w, store, f);
  });
  w.end_object();
}

void log_line(const std::string& line) {
  std::fputs(("store: " + line + "\n").c_str(), stderr);
}

Store newer_schema(const std::filesystem::path& path, std::uint64_t version) {
  std::string message = fmt::format(
      "This store uses schema version {}; this app supports through version {}. It was opened "
      "read-only to protect newer data.",
      version, kSchemaVersion);
  log_line(fmt::format("{}: {}", path.string(), message));
  return default_store(path, false, true, message);
}

Store unparsable(const std::filesystem::path& path, std::string_view bytes,
                 const std::string& parse_error) {
  auto copy_path =
      platform::with_extension(path, fmt::format("json.corrupt-{}.bak", unix_seconds_now()));
  auto copied = save_recovery_copy(copy_path, bytes);
  if (!copied) {
    return default_store(
        path, false, true,
        fmt::format("Store JSON is unreadable ({}) and its recovery copy could not be saved ({}). "
                    "The original file is protected from writes.",
                    parse_error, copied.error()));
  }
  log_line(fmt::format("{} is unreadable ({}); bytes kept at {}", path.string(), parse_error,
                       copy_path.string()));
  Store s = default_store(path, true, false, std::nullopt);
  if (auto saved = save_store(s); !saved) {
    s.writes_blocked = true;
    s.recovery_reason =
        fmt::format("The recovered store could not be saved ({}); writes are blocked.", saved.error());
  }
  return s;
}

// Reads a member of an object record, or the element at `pos` of its
// positional form.
const json::Value* member_of(const json::Value& rec, std::string_view key, std::size_t pos) {
  if (rec.is_object()) return rec.find(key);
  if (rec.is_array() && pos < rec.as_array().size()) return &rec.as_array()[pos];
  return nullptr;
}

// Imported Proxmox guests of early versions could carry the same protocol and
// port twice and lacked the "pve" tag.
void repair_pve_server(json::Value& server) {
  if (!server.is_object()) return;
  const json::Value* source = server.find("source");
  if (!source || !source->is_string() || source->as_string() != "pve") return;
  const json::Value* vmid = server.find("sourceVmid");
  if (vmid && !vmid->is_null()) return;
  if (json::Value* access = server.find("access"); access && access->is_array()) {
    json::Array kept;
    for (auto& method : access->as_array()) {
      const json::Value* proto = member_of(method, "protocol", 0);
      const json::Value* port = member_of(method, "port", 1);
      bool duplicate = false;
      for (const auto& k : kept) {
        const json::Value* kp = member_of(k, "protocol", 0);
        const json::Value* kq = member_of(k, "port", 1);
        if (((!kp && !proto) || (kp && proto && *kp == *proto)) &&
            ((!kq && !port) || (kq && port && *kq == *port))) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) kept.push_back(std::move(method));
    }
    access->as_array() = std::move(kept);
  }
  json::Value* tags = server.find("tags");
  if (!tags) tags = &server.set("tags", json::Value::array());
  if (!tags->is_array()) return;
  auto& list = tags->as_array();
  for (const auto& t : list)
    if (t.is_string() && t.as_string() == "pve") return;
  list.insert(list.begin(), json::Value("pve"));
}

// The servers of a document older than version 2, repaired in the tree
// because their old form need not read as a record yet.
void repair_v1_servers(json::Value& tree) {
  const json::Value* version = member_of(tree, "schema_version", 0);
  if (version && version->type() == json::Value::Type::uint && version->as_uint() >= 2) return;
  json::Value* servers = nullptr;
  if (tree.is_object())
    servers = tree.find("servers");
  else if (tree.is_array() && tree.as_array().size() > 1)
    servers = &tree.as_array()[1];
  if (!servers || !servers->is_array()) return;
  for (auto& server : servers->as_array()) repair_pve_server(server);
}

// A list cut to its newest entries gives back the room of the rest too.
template <class R>
void keep_newest(std::vector<R>& list, std::size_t n) {
  if (list.size() <= n) return;
  list.resize(n);
  list.shrink_to_fit();
}

void upgrade_to_v2(Store& s) {
  for (auto& builtin : model::builtin_integration_catalog()) {
    bool present = false;
    for (const auto& i : s.integrations) present |= i.kind == builtin.kind;
    if (!present) s.integrations.push_back(std::move(builtin));
  }
  keep_newest(s.notifications, 200);
  keep_newest(s.schedule_runs, 200);
  keep_newest(s.patch_history, 100);
}

Store upgrade(Store s, std::string_view bytes) {
  std::uint32_t v = s.schema_version;
  auto backup = platform::with_extension(s.path, fmt::format("json.v{}.bak", v));
  if (auto copied = save_recovery_copy(backup, bytes); !copied) {
    s.writes_blocked = true;
    s.recovery_reason = fmt::format(
        "The store migration backup could not be saved ({}); migration and writes are blocked to "
        "protect the original data.",
        copied.error());
    return s;
  }
  if (v < 2) upgrade_to_v2(s);
  // Version 2 to 3 changes no content.
  s.schema_version = kSchemaVersion;
  if (auto saved = save_store(s); !saved) {
    s.writes_blocked = true;
    s.recovery_reason = fmt::format(
        "The store migration was prepared but could not be saved ({}); writes are blocked to "
        "protect the original data.",
        saved.error());
  }
  return s;
}

}  // namespace

Store default_store(std::filesystem::path path, bool recovery_copy_saved, bool writes_blocked,
                    std::optional<std::string> recovery_reason) {
  Store s;
  s.schema_version = kSchemaVersion;
  s.integrations = model::builtin_integration_catalog();
  s.org = model::default_org_profile();
  s.path = std::move(path);
  s.recovery_copy_saved = recovery_copy_saved;
  s.writes_blocked = writes_blocked;
  s.recovery_reason = std::move(recovery_reason);
  return s;
}

bool normalize_added_at(json::Value& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& e : value.as_array()) changed |= normalize_added_at(e);
  } else if (value.is_object()) {
    if (!value.find("addedAt") && !value.find("added_at")) {
      for (const char* old_key : {"createdAt", "created_at"}) {
        if (json::Value* old = value.find(old_key)) {
          json::Value moved = std::move(*old);
          value.erase(old_key);
          value.set("addedAt", std::move(moved));
          changed = true;
          break;
        }
      }
    }
    for (auto& m : value.as_object()) changed |= normalize_added_at(m.value);
  }
  return changed;
}

Status save_recovery_copy(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = platform::create_directories(path.parent_path()); !made) return made;
  auto created = platform::create_new_file(path, bytes);
  if (created) return {};
  if (!created.error().exists) return fail(created.error().text);
  auto existing = platform::read_regular_file(path, bytes.size());
  if (!existing) {
    if (existing.error().kind == platform::RegularReadError::Kind::too_large)
      return fail("existing recovery copy differs from source bytes");
    return fail(existing.error().text);
  }
  if (*existing != bytes) return fail("existing recovery copy differs from source bytes");
  return {};
}

Status save_store(const Store& store) {
  if (store.writes_blocked)
    return fail(store.recovery_reason.value_or("store writes are blocked for recovery"));
  if (auto made = platform::create_directories(store.path.parent_path()); !made) return made;
  // The text goes out in pieces while the rest is made, so the disk writes
  // the first megabytes while the last are still being encoded; the records
  // of the lists unchanged since the last save are not encoded again.
  constexpr std::size_t kPiece = 512 * 1024;
  return platform::write_file_atomic_streamed(
      store.path, platform::with_extension(store.path, "json.tmp"), [&](const platform::PutPieces& put) {
        auto put_one = [&](std::string_view piece) { put(std::span(&piece, 1)); };
        std::string text;
        text.reserve(kPiece + (1 << 16));
        json::Writer w(text, json::Layout::pretty);
        // The long record lists are made on a few threads; the store is only read meanwhile.
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        w.split_arrays(threads, 1024);
        w.flush_every(kPiece, [&](std::string& done) {
          put_one(done);
          done.clear();
        });
        // A save made while another of the same store is under way (never under
        // the store's lock) writes everything anew.
        SaveCache* cache = store.save_cache.get();
        std::unique_lock<std::mutex> kept;
        if (cache) {
          kept = std::unique_lock(cache->mutex, std::try_to_lock);
          if (!kept) cache = nullptr;
        }
        write_document(w, store, cache, threads, put);
        put_one(text);
      });
}

namespace {

Store read_store_file(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kStoreFileName;
  // A FIFO or a device in the store's place would hang or stream without end:
  // it is unreadable like any file that cannot be read.
  auto bytes = platform::read_regular_file(path);
  if (!bytes) {
    if (bytes.error().kind == platform::RegularReadError::Kind::os && bytes.error().err == ENOENT)
      return default_store(path, false, false, std::nullopt);
    log_line(fmt::format("{} could not be read: {}", path.string(), bytes.error().text));
    return default_store(path, false, true,
                         fmt::format("The store file could not be read ({}); writes are blocked to "
                                     "protect existing data.",
                                     bytes.error().text));
  }
  auto tree = json::parse(*bytes);
  if (!tree) return unparsable(path, *bytes, tree.error());
  if (tree->is_object()) {
    const json::Value* v = tree->find("schema_version");
    if (v && v->type() == json::Value::Type::uint && v->as_uint() > kSchemaVersion)
      return newer_schema(path, v->as_uint());
  }
  bool changed = normalize_added_at(*tree);
  repair_v1_servers(*tree);
  auto decoded = deserialize_store_tree(*tree);
  if (!decoded) return unparsable(path, *bytes, decoded.error());
  Store s = std::move(*decoded);
  // A newer document in the positional form escapes the check above; it is
  // just as newer and must not be written over.
  if (s.schema_version > kSchemaVersion) return newer_schema(path, s.schema_version);
  s.path = path;
  if (s.integrations.empty()) s.integrations = model::builtin_integration_catalog();
  // The run and patch histories hold their newest entries only (200 runs,
  // 100 patch runs), whoever wrote the file.
  keep_newest(s.schedule_runs, 200);
  keep_newest(s.patch_history, 100);
  if (s.schema_version < kSchemaVersion || changed) return upgrade(std::move(s), *bytes);
  return s;
}

}  // namespace

Store load_store(const std::filesystem::path& data_dir) {
  Store s = read_store_file(data_dir);
  // The file's text and its tree are gone by now, but the allocator keeps
  // their pages, scattered below the records made while they were alive:
  // at 10,000 servers several times the file's size stayed resident for good.
  malloc_trim(0);
  return s;
}

}  // namespace morvane::store
