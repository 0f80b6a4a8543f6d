// The Secret Service backend: one item per entry in the default collection,
// found by the attributes "service" and "entry".
#include <fmt/core.h>
// The D-Bus paths API (search results and secrets by item path) is marked
// unstable but has not changed since it came.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "platform/credentials.hpp"

namespace morvane::platform {

namespace {

// The name its threads go by, for a look at what is left running.
constexpr const char* kCallThreadName = "keyring call";

// What a call cut off by a bound (its own or, sharing a connection being
// made, another's) finds; its caller answers with its own bound's sentence.
constexpr std::string_view kNotInTime = "the secret service did not answer in time";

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

using Clock = MonotonicClock;

// One keyring call, shared by its caller and the thread that makes it. The
// caller waits until its bound, measured from when it asked, and no longer:
// whatever libsecret waits on (a reply, a prompt's end) is the thread's. At
// the bound the caller cancels what the thread waits on (a prompt is then
// dismissed) and answers; the thread ends once libsecret hands back, and its
// answer goes nowhere.
template <class T>
struct Job {
  Job() : cancellable(g_cancellable_new()) {}
  ~Job() { g_object_unref(cancellable); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  std::mutex mutex;
  std::condition_variable done;
  std::optional<CredentialResult<T>> result;
  bool abandoned = false;  // the caller answered at its bound
  GCancellable* cancellable;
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
    if (auto bad = check_attributes(service, entry)) return Unexpected(*bad);
    return bounded<std::string>(
        [service = std::string(service),
         entry = std::string(entry)](GCancellable* c) -> CredentialResult<std::string> {
          std::optional<std::string> found;
          auto done = perform(service, entry, true, c,
                              [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
                                  GError** error) { return read_item(svc, attrs, c, error, found); });
          if (!done) return Unexpected(done.error());
          if (!is_valid_utf8(*found)) return Unexpected(not_utf8());
          return std::move(*found);
        });
  }

  CredentialResult<void> write(std::string_view service, std::string_view entry,
                               std::string_view value) override {
    if (auto bad = check_attributes(service, entry)) return Unexpected(*bad);
    if (!is_valid_utf8(value)) return Unexpected(not_utf8());
    return bounded<void>([service = std::string(service), entry = std::string(entry),
                          value = std::string(value)](GCancellable* c) {
      const std::string label = fmt::format("{}.{}", entry, service);
      return perform(
          service, entry, true, c,
          [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
              GError** error) -> std::optional<CredentialError> {
            // An explicit length keeps every byte, a leading 0x01 or an inner NUL too.
            SecretValue* secret = secret_value_new(value.c_str(), static_cast<gssize>(value.size()),
                                                   "text/plain");
            const bool stored = secret_service_store_sync(
                svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, error);
            secret_value_unref(secret);
            if (stored || *error) return std::nullopt;
            return platform_failure("the secret service did not store the item");
          });
    });
  }

  CredentialResult<void> remove(std::string_view service, std::string_view entry) override {
    if (auto bad = check_attributes(service, entry)) return Unexpected(*bad);
    return bounded<void>([service = std::string(service), entry = std::string(entry)](GCancellable* c) {
      return perform(service, entry, true, c,
                     [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
                         GError** error) -> std::optional<CredentialError> {
                       if (secret_service_clear_sync(svc, schema(), attrs, c, error) || *error)
                         return std::nullopt;
                       return not_found();
                     });
    });
  }

  // One search of the service's items, their secrets in one GetSecrets call,
  // and each item's attributes asked for all at once.
  // Locked items are not unlocked: a read of the entry alone asks, as it would have.
  CredentialResult<std::vector<ListedEntry>> list(std::string_view service) override {
    if (auto bad = check_attributes(service, "")) return Unexpected(*bad);
    return bounded<std::vector<ListedEntry>>(
        [service = std::string(service)](GCancellable* c) -> CredentialResult<std::vector<ListedEntry>> {
          std::vector<ListedEntry> out;
          auto done = perform(service, "", false, c,
                              [&](SecretService* svc, GHashTable* attrs, GCancellable* c,
                                  GError** error) { return list_items(svc, attrs, c, error, out); });
          if (!done) return Unexpected(done.error());
          return out;
        });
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

  // Runs one libsecret operation on this thread with `c` to cancel it; `op`
  // sets the GError or answers an error of its own. With `with_entry` off
  // the items are matched by the attribute "service" alone.
  template <class Op>
  static CredentialResult<void> perform(const std::string& service, const std::string& entry,
                                        bool with_entry, GCancellable* c, Op&& op) {
    ErrorBox box;
    // A bus that went away leaves its closed connection cached while libsecret
    // holds it; dropping libsecret's proxy lets the second try connect afresh.
    for (int attempt = 0;; ++attempt) {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, c, &box.error);
      if (!bus) {
        // A connection another call was making and gave up on fails this one too.
        if (g_error_matches(box.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          return Unexpected(access_failure(kNotInTime));
        return Unexpected(access_failure(kNoService));
      }
      // The connection is shared with libsecret; a keyring or bus going away
      // must fail the call, not end the program.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      const bool closed = g_dbus_connection_is_closed(bus);
      g_object_unref(bus);
      if (!closed) break;
      if (attempt == 1) return Unexpected(drop(access_failure(kNoService)));
      forget_service();
    }

    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, c, &box.error);
    if (!svc) return Unexpected(classify(box.error));

    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (with_entry)
      g_hash_table_insert(attrs, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
    std::optional<CredentialError> own = op(svc, attrs, c, &box.error);
    g_hash_table_unref(attrs);
    g_object_unref(svc);

    if (own) return Unexpected(*own);
    if (box.error) return Unexpected(classify(box.error));
    return {};
  }

  // `work(cancellable)` on a thread of its own, answered within the bound
  // from now. While kMaxAbandoned calls whose callers gave up still hold their
  // threads (a service that keeps its prompts open past their dismissal), a
  // call answers at once rather than add one more.
  template <class T, class Work>
  CredentialResult<T> bounded(Work work) {
    const Clock::time_point until = Clock::now() + timeout_;
    if (abandoned_->load() >= kMaxAbandoned) return Unexpected(no_answer());
    auto job = std::make_shared<Job<T>>();
    try {
      std::thread([job, abandoned = abandoned_, work = std::move(work)]() mutable {
        pthread_setname_np(pthread_self(), kCallThreadName);
        CredentialResult<T> result = work(job->cancellable);
        {
          std::lock_guard lock(job->mutex);
          job->result.emplace(std::move(result));
          if (job->abandoned) abandoned->fetch_sub(1);
        }
        job->done.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return Unexpected(platform_failure(fmt::format("no thread for the call: {}", e.what())));
    }
    std::unique_lock lock(job->mutex);
    if (!clock::wait_until(job->done, lock, until, [&] { return job->result.has_value(); })) {
      job->abandoned = true;
      abandoned_->fetch_add(1);
      lock.unlock();
      g_cancellable_cancel(job->cancellable);
      return Unexpected(drop(no_answer()));
    }
    // Read in place rather than moved into a local: GCC 12 at -O2 takes the
    // moved-from vector inside the expected for uninitialised.
    if (!job->result->has_value() && job->result->error().text == access_failure(kNotInTime).text)
      return Unexpected(no_answer());
    return std::move(*job->result);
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

  // Cancelled is the bound's doing, whose caller has answered already.
  static CredentialError classify(GError* e) {
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return access_failure(kNotInTime);
    if (means_no_service(e)) return drop(access_failure(kNoService));
    if (means_no_answer(e)) return drop(access_failure("the secret service did not answer"));
    g_dbus_error_strip_remote_error(e);
    return platform_failure(one_line(e->message ? e->message : "unknown error"));
  }

  static constexpr int kMaxAbandoned = 32;

  std::chrono::milliseconds timeout_;
  // This backend's calls answered at their bound whose threads still run.
  std::shared_ptr<std::atomic<int>> abandoned_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_credentials(
    std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceCredentials>(timeout);
}

}  // namespace morvane::platform
