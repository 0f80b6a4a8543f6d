// The AI provider test: one request for the provider's model list with the
// stored key. Nothing else is sent, stored or logged.
#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "inventory/inventory.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::inventory {

namespace {

// One row per supported provider: the name an integration's config stores, and the address pieces
// joined as base URL plus path, so each path begins with a slash.
struct Provider {
  std::string_view name;
  endpoints::Id host;
  std::string_view path;
};

constexpr Provider kProviders[] = {
    {"chatgpt", endpoints::Id::openai, "/v1/models"},
    {"claude", endpoints::Id::anthropic, "/v1/models"},
    {"gemini", endpoints::Id::gemini, "/v1beta/models"},
    {"deepseek", endpoints::Id::deepseek, "/models"},
};

// Claude and Gemini take the key in headers of their own; any other name falls through to a bearer
// token. A new provider row therefore gets the bearer form unless a branch is added here.
std::vector<http::Header> auth_headers(std::string_view provider, const std::string& key) {
  if (provider == "claude") return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  if (provider == "gemini") return {{"x-goog-api-key", key}};
  return {{"Authorization", "Bearer " + key}};
}

const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Tries the nested error message, then an error that is itself text, then a top-level message. For
// example, {"error":{"code":401},"message":"bad key"} gives "bad key", since the error object
// holds no message text.
std::string refusal_message(const json::Value& body) {
  if (const json::Value* error = body.find("error")) {
    if (error->is_object())
      if (const std::string* m = string_at(*error, "message")) return *m;
    if (error->is_string()) return error->as_string();
  }
  if (const std::string* m = string_at(body, "message")) return *m;
  return "authentication failed";
}

}  // namespace

Result<std::string> test_ai_connection(state::AppState& app, const std::string& integration_id,
                                       AiLimits limits) {
  // Only the provider name leaves the locked block; the found pointer refers into the store and
  // must not be used after it. The secret lookup and the request then run without holding the
  // store.
  std::string provider;
  {
    auto store = app.store.lock();
    const model::Integration* found = nullptr;
    for (const auto& i : store->integrations)
      if (i.id == integration_id && model::integration_kind_of(i) == model::IntegrationKind::ai) {
        found = &i;
        break;
      }
    if (!found) return fail("AI integration not found");
    if (!model::is_connected(*found))
      return fail("AI integration is disconnected — connect the provider first");
    if (auto it = found->config.find("provider"); it != found->config.end()) provider = it->second;
  }
  auto key = store::get_secret(integration_id);
  if (!key) return fail("no API key stored — connect the provider first");

  const Provider* row = nullptr;
  for (const auto& p : kProviders)
    if (p.name == provider) row = &p;
  if (!row) return fail("unknown AI provider");
  auto base = endpoints::url(row->host);
  if (!base) return fail("could not initialize HTTP client");

  http::Request request{.method = "GET", .url = *base + std::string(row->path)};
  request.headers = auth_headers(provider, *key);
  request.timeout = limits.timeout;
  // No redirect is followed, so the key's header goes only to the host chosen from the table.
  request.max_redirects = 0;
  request.max_body = limits.max_body;
  auto answer = http::send(request);
  if (!answer) {
    // Each case returns. A new stage needs its own case, or control would go on to read a body
    // that a failed answer does not have.
    switch (answer.error().stage) {
      case http::Error::Stage::setup:
        return fail("could not initialize HTTP client");
      case http::Error::Stage::request:
        return fail("provider request failed or timed out");
      case http::Error::Stage::too_large:
        return fail("provider response was too large");
      case http::Error::Stage::body:
        return fail("could not read provider response");
    }
  }
  // A body that is not JSON becomes a null value instead of failing here, so a refusal with an
  // HTML page is still reported as a refusal by the status check below.
  auto parsed = json::parse(answer->body);
  json::Value body = parsed ? std::move(*parsed) : json::Value();
  if (!answer->ok()) return fail(model::provider_error_text(refusal_message(body), *key));
  // The list may be under "data" or "models"; a "data" that is not an array also leads to the
  // second name. {"models":[{},{},{}]} reports 3, and an empty array still succeeds with 0.
  const json::Value* list = body.find("data");
  if (!list || !list->is_array()) list = body.find("models");
  if (!list || !list->is_array()) return fail("provider returned an unexpected response");
  return fmt::format("OK — {} models available", list->as_array().size());
}

Result<std::string> cmd_test_ai_connection(state::AppState& app, std::string integration_id) {
  auto text = MV_TRY(test_ai_connection(app, integration_id));
  return json::to_text(text);
}

}  // namespace morvane::inventory
