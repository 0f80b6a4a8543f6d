// The store file's lifecycle. Existing data is never overwritten unless an
// exact copy of its bytes is known to be on disk; every path that cannot
// promise that blocks writes and says why.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/time.hpp"
#include "platform/files.hpp"
#include "platform/stream_file.hpp"
#include "store/store.hpp"

namespace morvane::store {

namespace {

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

void upgrade_to_v2(Store& s) {
  for (auto& builtin : model::builtin_integration_catalog()) {
    bool present = false;
    for (const auto& i : s.integrations) present |= i.kind == builtin.kind;
    if (!present) s.integrations.push_back(std::move(builtin));
  }
  if (s.notifications.size() > 200) s.notifications.resize(200);
  if (s.schedule_runs.size() > 200) s.schedule_runs.resize(200);
  if (s.patch_history.size() > 100) s.patch_history.resize(100);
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
  // the first megabytes while the last are still being encoded.
  constexpr std::size_t kPiece = 512 * 1024;
  return platform::write_file_atomic_streamed(
      store.path, platform::with_extension(store.path, "json.tmp"), [&](const platform::PutPiece& put) {
        std::string text;
        text.reserve(kPiece + (1 << 16));
        json::Writer w(text, json::Layout::pretty);
        // The long record lists are made on a few threads; the store is only read meanwhile.
        w.split_arrays(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), 1024);
        w.flush_every(kPiece, [&](std::string& done) {
          put(done);
          done.clear();
        });
        json::Codec<Store>::write(w, store);
        put(text);
      });
}

Store load_store(const std::filesystem::path& data_dir) {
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
  if (s.schedule_runs.size() > 200) s.schedule_runs.resize(200);
  if (s.patch_history.size() > 100) s.patch_history.resize(100);
  if (s.schema_version < kSchemaVersion || changed) return upgrade(std::move(s), *bytes);
  return s;
}

}  // namespace morvane::store
