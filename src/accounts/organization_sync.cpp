// The organization report to the maker's web service: one POST per trigger,
// in the background, never retried. Its only trace is a warning event when it
// cannot be delivered.
#include <mutex>

#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::accounts {
namespace {

constexpr std::string_view kVersion = "1.1.34";
constexpr const char* kModules[] = {"server", "cloudflare", "integrations", "patch",
                                    "scheduler", "logs", "team"};

struct Report {
  std::string install_id;
  std::string name, contact_email, website, phone;
  std::uint32_t servers = 0, authentications = 0;
};

std::string report_body(const Report& r, std::string_view install_id) {
  std::string out;
  json::Writer w(out, json::Layout::compact);
  w.begin_object();
  w.key("installId");
  w.string(install_id);
  w.key("organization");
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("contactEmail");
  w.string(r.contact_email);
  w.key("website");
  w.string(r.website);
  w.key("phone");
  w.string(r.phone);
  w.end_object();
  w.key("usage");
  w.begin_object();
  w.key("serverCount");
  w.uint(r.servers);
  w.key("authenticationCount");
  w.uint(r.authentications);
  w.key("modules");
  w.begin_array();
  for (const char* m : kModules) w.string(m);
  w.end_array();
  w.end_object();
  w.key("appVersion");
  w.string(kVersion);
  w.end_object();
  return out;
}

// Steps under the store lock: the go/no-go checks, the installation
// identifier on first use, and the copy of what the report needs.
std::optional<Report> collect(state::AppState& app) {
  auto store = app.store.lock();
  if (store->users.empty() || trim_unicode(store->org.name).empty() || store->writes_blocked)
    return std::nullopt;
  if (store->install_id.empty()) {
    std::string id = new_prefixed_id("x").substr(2);  // the bare UUID
    store->install_id = id;
    if (!store::save_store(*store)) return std::nullopt;
  }
  Report r;
  r.install_id = store->install_id;
  r.name = store->org.name;
  r.contact_email = store->org.contactEmail;
  r.website = store->org.website;
  r.phone = store->org.phone;
  r.servers = static_cast<std::uint32_t>(store->servers.size());
  r.authentications = static_cast<std::uint32_t>(store->auths.size());
  return r;
}

// Reading and creating the key happen outside the store lock; without a lock
// of their own, two syncs started together could each find no key and store
// two different ones, the second replacing the key the first already sent.
std::mutex g_key_lock;

}  // namespace

std::string organization_sync_entry(std::string_view install_id) {
  return "organization-cloud." + std::string(trim(install_id));
}

Result<std::string> organization_sync_key(std::string_view install_id) {
  const std::string entry = organization_sync_entry(install_id);
  std::lock_guard lock(g_key_lock);
  auto stored = store::get_secret(entry);
  if (stored) return *stored;
  if (!stored.error().missing())
    return fail("could not read organization sync key: " + stored.error());
  std::string raw(32, '\0');
  os_random_bytes(raw.data(), raw.size());
  std::string key = base64url_encode(raw);
  if (auto written = store::set_secret(entry, key); !written)
    return fail("could not store organization sync key: " + written.error());
  return key;
}

std::optional<std::string> organization_sync_once(state::AppState& app) {
  // Without an address for the maker's service there is nobody to report to.
  std::optional<std::string> base = endpoints::url(endpoints::Id::service);
  if (!base) return std::nullopt;
  std::optional<Report> report = collect(app);
  if (!report) return std::nullopt;

  auto deferred = [&](std::string why) {
    logs::log_event(app, "system", model::Severity::warn, "Organization metadata sync deferred", why);
    return std::optional<std::string>(std::move(why));
  };
  std::string_view id = trim(report->install_id);
  if (id.empty() || id.size() > 64)
    return deferred("organization sync needs a persisted install identifier");
  auto key = organization_sync_key(id);
  if (!key) return deferred(key.error());

  http::Request r{.method = "POST", .url = *base + "/api/organization"};
  r.timeout = std::chrono::seconds(12);
  r.max_body = 1u << 20;  // the answer is not read
  r.headers.push_back({"Authorization", "Bearer " + *key});
  http::set_json(r, report_body(*report, id));
  auto answer = http::send(r);
  int status = 0;
  if (answer) {
    status = answer->status;
  } else if (answer.error().stage == http::Error::Stage::setup ||
             answer.error().stage == http::Error::Stage::request) {
    return deferred("could not reach organization sync: " + answer.error().message);
  } else {
    status = answer.error().status;  // the head came; the body is not wanted anyway
  }
  if (status < 200 || status > 299)
    return deferred("organization sync returned HTTP " + http::status_text(status));
  return std::nullopt;
}

void organization_sync_task(state::AppState& app) {
  state::AppState* a = &app;
  app.runtime.spawn([a] { (void)organization_sync_once(*a); });
}

}  // namespace morvane::accounts
