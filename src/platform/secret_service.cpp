// The Secret Service backend: one item per entry in the default collection,
// found by the attributes "service" and "entry".
#include <fmt/core.h>
// The D-Bus paths API (search results and secrets by item path) is marked
// unstable but has not changed since it came.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/utf8.hpp"
#include "platform/credentials.hpp"

namespace morvane::platform {

namespace {

constexpr std::string_view kNoService =
    "no secret service is running — start a keyring such as gnome-keyring";

// Matching on attributes alone finds entries whoever wrote them, an earlier
// release under the legacy service included.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.dravelin.morvane.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// libsecret keeps one service proxy per process; calls into it, and the
// disconnects that drop it, go one at a time.
std::mutex libsecret_mutex;

// Cancels whatever D-Bus work is pending when the time is up: libsecret's
// blocking calls otherwise wait as long as the bus lets them.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  GCancellable* cancellable_;
  std::thread watchdog_;  // last: it uses everything above
};

struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
};

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

bool means_no_service(const GError* e) {
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

bool means_no_answer(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

std::optional<CredentialError> check_attributes(std::string_view service, std::string_view entry) {
  for (auto [field, text] : {std::pair{"service", service}, std::pair{"entry", entry}}) {
    // Attributes travel as D-Bus strings and as C strings.
    if (text.find('\0') != std::string_view::npos)
      return invalid_attribute(field, "contains a NUL character");
    if (!is_valid_utf8(text)) return invalid_attribute(field, "not UTF-8 encoded");
  }
  return std::nullopt;
}

// Drops libsecret's cached proxy. What it held on the bus connection is let go
// by callbacks queued on the default main context; when no main loop owns that
// context, they are run here so that a closed connection can be released.
void forget_service() {
  secret_service_disconnect();
  if (!g_main_context_acquire(nullptr)) return;  // its owner's loop will run them
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_context_release(nullptr);
}

class SecretServiceCredentials final : public CredentialBackend {
 public:
  explicit SecretServiceCredentials(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  CredentialResult<std::string> read(std::string_view service, std::string_view entry) override {
    std::optional<std::string> found;
    auto done = call(service, entry,
                     [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
                         GError** error) -> std::optional<CredentialError> {
                       return read_item(svc, attrs, c, error, found);
                     });
    if (!done) return Unexpected(done.error());
    if (!is_valid_utf8(*found)) return Unexpected(not_utf8());
    return std::move(*found);
  }

  CredentialResult<void> write(std::string_view service, std::string_view entry,
                               std::string_view value) override {
    if (!is_valid_utf8(value)) return Unexpected(not_utf8());
    const std::string label = fmt::format("{}.{}", entry, service);
    return call(
        service, entry,
        [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
            GError** error) -> std::optional<CredentialError> {
          // An explicit length keeps every byte, a leading 0x01 or an inner NUL too.
          SecretValue* secret = secret_value_new(value.empty() ? "" : value.data(),
                                                 static_cast<gssize>(value.size()), "text/plain");
          const bool stored = secret_service_store_sync(
              svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, error);
          secret_value_unref(secret);
          if (stored || *error) return std::nullopt;
          return platform_failure("the secret service did not store the item");
        });
  }

  CredentialResult<void> remove(std::string_view service, std::string_view entry) override {
    return call(service, entry,
                [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
                    GError** error) -> std::optional<CredentialError> {
                  if (secret_service_clear_sync(svc, schema(), attrs, c, error) || *error)
                    return std::nullopt;
                  return not_found();
                });
  }

  // One search of the service's items, their secrets in one GetSecrets call,
  // and each item's attributes asked for all at once.
  // Locked items are not unlocked: a read of the entry alone asks, as it would have.
  CredentialResult<std::vector<ListedEntry>> list(std::string_view service) override {
    if (auto bad = check_attributes(service, "")) return Unexpected(*bad);
    std::vector<ListedEntry> out;
    auto done = call_with(service, "", false,
                          [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
                              GError** error) -> std::optional<CredentialError> {
                            return list_items(svc, attrs, c, error, out);
                          });
    if (!done) return Unexpected(done.error());
    return out;
  }

 private:
  // What libsecret's lookup does, step by step: the first open item the
  // search finds, else the first locked one once the service unlocks it (it
  // may ask the user), and its secret. libsecret's asynchronous search and
  // secret reads, which its lookup and its calls for many secrets go
  // through, take each reply from their task and never release it (2-5 KiB a
  // read, kept for good); the synchronous search and the GetSecrets call
  // made here release theirs.
  static std::optional<CredentialError> read_item(SecretService* svc, GHashTable* attrs,
                                                  GCancellable* c, GError** error,
                                                  std::optional<std::string>& found) {
    const CredentialError unanswered = platform_failure("the secret service did not search its items");
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(svc, schema(), attrs, c, &unlocked, &locked,
                                                   error))
      return *error ? std::nullopt : std::optional(unanswered);
    std::string path;
    if (unlocked && unlocked[0]) {
      path = unlocked[0];
    } else if (locked && locked[0]) {
      const gchar* one[] = {locked[0], nullptr};
      gchar** opened = nullptr;
      secret_service_unlock_dbus_paths_sync(svc, one, c, &opened, error);
      if (opened && opened[0]) path = opened[0];
      g_strfreev(opened);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (*error) return std::nullopt;
    if (path.empty()) return not_found();
    if (!secret_service_ensure_session_sync(svc, c, error))
      return *error ? std::nullopt : std::optional(unanswered);
    gchar* paths[] = {path.data(), nullptr};
    auto secrets = read_secrets(svc, g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)),
                                g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), paths, c, error);
    if (*error) return std::nullopt;
    auto it = secrets.find(path);
    if (it == secrets.end()) return not_found();  // gone meanwhile, or not for this session
    found = std::move(it->second);
    return std::nullopt;
  }

  static std::optional<CredentialError> list_items(SecretService* svc, GHashTable* attrs,
                                                   GCancellable* c, GError** error,
                                                   std::vector<ListedEntry>& out) {
    const CredentialError unanswered = platform_failure("the secret service did not search its items");
    if (!secret_service_ensure_session_sync(svc, c, error))
      return *error ? std::nullopt : std::optional(unanswered);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(svc, schema(), attrs, c, &unlocked, &locked,
                                                   error))
      return *error ? std::nullopt : std::optional(unanswered);
    std::vector<std::string> paths;
    for (gchar** p = unlocked; p && *p; ++p) paths.emplace_back(*p);
    const std::size_t open = paths.size();
    for (gchar** p = locked; p && *p; ++p) paths.emplace_back(*p);

    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
    const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(svc));
    std::vector<std::optional<std::string>> entries;
    entry_names(bus, name, paths, c, error, entries);
    std::map<std::string, std::string> secrets;  // by item path
    if (!*error && open > 0) secrets = read_secrets(svc, bus, name, unlocked, c, error);
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (*error) return std::nullopt;

    std::map<std::string, std::size_t, std::less<>> at;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!entries[i]) continue;
      std::optional<std::string> value;
      if (auto s = secrets.find(paths[i]); i < open && s != secrets.end() && is_valid_utf8(s->second))
        value = std::move(s->second);
      auto [it, fresh] = at.try_emplace(*entries[i], out.size());
      if (fresh)
        out.push_back({*entries[i], std::move(value)});
      else
        out[it->second].value.reset();  // which one a read finds is the service's choice
    }
    return std::nullopt;
  }

  // The "entry" attribute of each item (none for an item without one), the
  // requests sent together and their replies taken as they come. An item
  // whose attributes cannot be read fails the whole listing.
  static void entry_names(GDBusConnection* bus, const gchar* name,
                          const std::vector<std::string>& paths, GCancellable* c, GError** error,
                          std::vector<std::optional<std::string>>& out) {
    struct Pending {
      std::vector<std::optional<std::string>>* out;
      std::size_t left;
      GError* error = nullptr;
    };
    struct Reply {
      Pending* pending;
      std::size_t index;
    };
    out.assign(paths.size(), std::nullopt);
    Pending pending{&out, paths.size()};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (std::size_t i = 0; i < paths.size(); ++i)
      g_dbus_connection_call(
          bus, name, paths[i].c_str(), "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, c,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
            Pending& p = *reply->pending;
            --p.left;
            GError* e = nullptr;
            GVariant* got = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (!got) {
              if (!p.error) p.error = e;
              else g_error_free(e);
              return;
            }
            GVariant* boxed = nullptr;
            g_variant_get(got, "(v)", &boxed);
            if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
              const gchar* entry = nullptr;
              if (g_variant_lookup(boxed, "entry", "&s", &entry))
                (*p.out)[reply->index].emplace(entry);
            }
            g_variant_unref(boxed);
            g_variant_unref(got);
          },
          new Reply{&pending, i});
    while (pending.left > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (pending.error) {
      if (*error)
        g_error_free(pending.error);
      else
        *error = pending.error;
    }
  }

  // The secrets of these items, decoded through libsecret's session.
  static std::map<std::string, std::string> read_secrets(SecretService* svc, GDBusConnection* bus,
                                                         const gchar* name, gchar** paths,
                                                         GCancellable* c, GError** error) {
    std::map<std::string, std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "GetSecrets",
        g_variant_new("(^aoo)", paths, secret_service_get_session_dbus_path(svc)),
        G_VARIANT_TYPE("(a{o(oayays)})"), G_DBUS_CALL_FLAGS_NONE, -1, c, error);
    if (!reply) return out;
    GVariant* dict = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const gchar* path = nullptr;
    GVariant* secret = nullptr;
    while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &secret)) {
      if (SecretValue* value = secret_service_decode_dbus_secret(svc, secret)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        out.emplace(path, std::string(bytes, length));
        secret_value_unref(value);
      }
      g_variant_unref(secret);
    }
    g_variant_unref(dict);
    g_variant_unref(reply);
    return out;
  }

  // Runs one libsecret operation under the deadline; `op` sets the GError or
  // answers an error of its own.
  template <class Op>
  CredentialResult<void> call(std::string_view service, std::string_view entry, Op&& op) {
    if (auto bad = check_attributes(service, entry)) return Unexpected(*bad);
    return call_with(service, entry, true, std::forward<Op>(op));
  }

  // The same with the attribute "service" alone, when `with_entry` is off.
  template <class Op>
  CredentialResult<void> call_with(std::string_view service, std::string_view entry,
                                   bool with_entry, Op&& op) {
    std::string service_text(service), entry_text(entry);

    std::lock_guard lock(libsecret_mutex);
    Deadline deadline(timeout_);
    ErrorBox box;
    // A bus that went away leaves its closed connection cached while libsecret
    // holds it; dropping libsecret's proxy lets the second try connect afresh.
    for (int attempt = 0;; ++attempt) {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &box.error);
      if (!bus)
        return Unexpected(deadline.expired() ? no_answer() : access_failure(kNoService));
      // The connection is shared with libsecret; a keyring or bus going away
      // must fail the call, not end the program.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      const bool closed = g_dbus_connection_is_closed(bus);
      g_object_unref(bus);
      if (!closed) break;
      if (attempt == 1) return Unexpected(drop(access_failure(kNoService)));
      forget_service();
    }

    SecretService* svc =
        secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &box.error);
    if (!svc) return Unexpected(classify(box.error, deadline));

    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), service_text.data());
    if (with_entry) g_hash_table_insert(attrs, const_cast<char*>("entry"), entry_text.data());
    std::optional<CredentialError> own = op(svc, attrs, deadline.cancellable(), &box.error);
    g_hash_table_unref(attrs);
    g_object_unref(svc);

    if (own) return Unexpected(*own);
    if (box.error) return Unexpected(classify(box.error, deadline));
    return {};
  }

  CredentialError no_answer() const {
    return access_failure(
        fmt::format("the secret service did not answer within {}", duration_text(timeout_)));
  }

  // A failure to reach the service drops libsecret's cached proxy, so the
  // next call connects afresh (to a keyring started meanwhile, say).
  static CredentialError drop(CredentialError e) {
    forget_service();
    return e;
  }

  CredentialError classify(GError* e, Deadline& deadline) const {
    if (deadline.expired()) return drop(no_answer());
    if (means_no_service(e)) return drop(access_failure(kNoService));
    if (means_no_answer(e)) return drop(access_failure("the secret service did not answer"));
    g_dbus_error_strip_remote_error(e);
    return platform_failure(one_line(e->message ? e->message : "unknown error"));
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_credentials(
    std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceCredentials>(timeout);
}

}  // namespace morvane::platform
