#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/base64.hpp"
#include "core/endpoints.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace morvane::http {
namespace {

void put_header(Request& r, std::string name, std::string value) {
  for (auto& h : r.headers)
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  r.headers.push_back({std::move(name), std::move(value)});
}

// libcurl's global set-up is the process's, run once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Transport buffer of a streamed body, either way.
constexpr long kTransferBuffer = 512L << 10;

bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct Exchange {
  const Request* request;
  CURL* curl;
  Response response;
  bool head_done = false;
  bool too_large = false;
  bool sink_refused = false;
  bool in_head = false;
  std::size_t received = 0;
  std::uint64_t sent = 0;  // of a body source: the offset of the next read
  bool source_failed = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer begins (after a 1xx or a redirect)
    x->response.headers.clear();
    x->in_head = true;
    return n;
  }
  if (!line.empty()) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      x->response.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }
  // The blank line ending a head. Only the final answer's head counts: not an
  // informational one, nor a redirect that is about to be followed.
  if (!x->in_head) return n;
  x->in_head = false;
  long code = 0;
  curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;
  if (x->request->max_redirects > 0 && is_redirect(static_cast<int>(code)) &&
      x->response.header("location"))
    return n;
  x->head_done = true;
  x->response.status = static_cast<int>(code);
  if (const std::string* len = x->response.header("content-length"); len && x->request->max_body) {
    unsigned long long declared = 0;
    auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), declared);
    if (ec == std::errc() && declared > x->request->max_body) {
      x->too_large = true;
      return 0;  // stops the exchange
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  const std::size_t cap = x->request->max_body;
  if (cap && (x->received > cap || n > cap - x->received)) {
    x->too_large = true;
    return 0;
  }
  x->received += n;
  const bool refusal = x->response.status < 200 || x->response.status > 299;
  if (x->request->sink && x->request->sink_success_only && refusal) {
    constexpr std::size_t kRefusalBodyCap = 64u << 10;
    const std::size_t room = kRefusalBodyCap - std::min(kRefusalBodyCap, x->response.body.size());
    x->response.body.append(data, std::min(n, room));
  } else if (x->request->sink) {
    if (!x->request->sink(std::string_view(data, n))) {
      x->sink_refused = true;
      return 0;
    }
  } else {
    x->response.body.append(data, n);
  }
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const BodySource& source = *x->request->body_source;
  const std::uint64_t left = source.size - x->sent;
  if (left == 0) return 0;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  std::optional<std::size_t> got = source.read(x->sent, buffer, room);
  // Short of the declared size the answer would hang on the missing bytes.
  if (!got || *got == 0 || *got > room) {
    x->source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  x->sent += *got;
  return *got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > x->request->body_source->size)
    return CURL_SEEKFUNC_CANTSEEK;
  x->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The certificates every connection trusts: the system's (the transport's
// own default bundle and folder) and the extra bundle beside them. Parsing the
// system bundle costs a tenth of a second on a busy machine, more than a small
// exchange takes, so it is parsed once and the store shared by every
// connection until the system bundle or the extra one changes.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using TrustStore = std::unique_ptr<X509_STORE, StoreFree>;

struct SystemTrust {
  std::string bundle;  // empty: none
  std::string folder;
};

const SystemTrust& system_trust() {
  static const SystemTrust paths = [] {
    SystemTrust t;
    if (CURL* h = curl_easy_init()) {
      char* v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &v) == CURLE_OK && v) t.bundle = v;
      v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAPATH, &v) == CURLE_OK && v) t.folder = v;
      curl_easy_cleanup(h);
    } else {
      t.bundle = X509_get_default_cert_file();
      t.folder = X509_get_default_cert_dir();
    }
    return t;
  }();
  return paths;
}

// What a store was built from: the system bundle's identity and the extra
// bundle's bytes (small, and read whole, so an edit in place is seen too).
struct TrustKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::optional<std::string> extra;
  bool operator==(const TrustKey&) const = default;
};

class TrustCache {
 public:
  // A reference to the store for `extra` (the extra bundle's path), or none
  // when that bundle cannot be read or holds no certificate.
  TrustStore get(const std::optional<std::string>& extra_path) {
    TrustKey key;
    const SystemTrust& sys = system_trust();
    if (struct stat st {}; !sys.bundle.empty() && ::stat(sys.bundle.c_str(), &st) == 0) {
      key.dev = st.st_dev;
      key.ino = st.st_ino;
      key.size = st.st_size;
      key.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    if (extra_path) {
      std::ifstream in(*extra_path, std::ios::binary);
      if (!in) return nullptr;
      key.extra.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return nullptr;
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (store_ && key_ == key) return share(store_.get());
    }
    // Built outside the lock: two first callers may both build, and the
    // later one's store is kept.
    TrustStore fresh(X509_STORE_new());
    if (!fresh) return nullptr;
    if (key.size >= 0) (void)X509_STORE_load_file(fresh.get(), sys.bundle.c_str());
    if (!sys.folder.empty()) (void)X509_STORE_load_path(fresh.get(), sys.folder.c_str());
    if (key.extra && !load_pem(fresh.get(), *key.extra)) return nullptr;
    // As the transport sets on the store it would have built itself.
    X509_STORE_set_flags(fresh.get(), X509_V_FLAG_PARTIAL_CHAIN);
    std::lock_guard<std::mutex> g(mutex_);
    store_ = std::move(fresh);
    key_ = std::move(key);
    return share(store_.get());
  }

 private:
  static TrustStore share(X509_STORE* s) {
    X509_STORE_up_ref(s);
    return TrustStore(s);
  }
  static bool load_pem(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return false;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the text reads as an error
    return added > 0;
  }

  std::mutex mutex_;
  TrustStore store_;
  TrustKey key_;
};

// The system's trust anchors are the same for every app of the process.
TrustCache& trust_cache() {
  static TrustCache cache;
  return cache;
}

// Puts the shared store in place of the empty one the transport made (it
// loads nothing itself, see send()).
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

// Plain http carries headers and bodies readable on the way; it is kept to
// this machine, where stand-ins and local relays live.
bool loopback_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  std::string h(host);
  curl_free(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return h == "localhost" || h == "[::1]" || h == "::1";
}

Unexpected<Error> error(Error::Stage stage, std::string message, bool timed_out = false,
                        int status = 0) {
  return Unexpected<Error>(Error{stage, timed_out, std::move(message), status});
}

}  // namespace

class ConnectionPool {
 public:
  ~ConnectionPool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  // A handle with its open connections, or a fresh one.
  CURL* borrow() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    // Forgets the exchange's options (they point into its stack frame) and
    // keeps the live connections.
    curl_easy_reset(h);
    std::lock_guard<std::mutex> g(mutex_);
    idle_.push_back(h);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

std::shared_ptr<ConnectionPool> make_connection_pool() {
  init_curl_once();
  return std::make_shared<ConnectionPool>();
}

namespace {
// One exchange's handle: the pool's, given back afterwards, or its own.
class Handle {
 public:
  explicit Handle(std::shared_ptr<ConnectionPool> pool)
      : pool_(std::move(pool)), curl_(pool_ ? pool_->borrow() : curl_easy_init()) {}
  ~Handle() {
    if (!curl_) return;
    if (pool_)
      pool_->give_back(curl_);
    else
      curl_easy_cleanup(curl_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return curl_; }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  CURL* curl_;
};
}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

void set_json(Request& r, std::string json_text) {
  put_header(r, "Content-Type", "application/json");
  r.body = std::move(json_text);
}

void set_form(Request& r, const Pairs& fields) {
  put_header(r, "Content-Type", "application/x-www-form-urlencoded");
  r.body = form_encode(fields);
}

std::string multipart_body(const std::vector<Part>& parts, std::string_view boundary) {
  // Names and file names go inside quotes; a quote or line break there would
  // let a value forge headers of its own.
  auto quoted = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '"')
        out += "%22";
      else if (c == '\r')
        out += "%0D";
      else if (c == '\n')
        out += "%0A";
      else
        out += c;
    }
    return out;
  };
  std::string out;
  for (const auto& p : parts) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + quoted(p.filename) + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) {
      std::string type = p.content_type;
      std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
      out += "Content-Type: " + type + "\r\n";
    }
    out += "\r\n";
    out += p.data;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

void set_multipart(Request& r, const std::vector<Part>& parts, std::string boundary) {
  if (boundary.empty()) {
    std::string raw(24, '\0');
    os_random_bytes(raw.data(), raw.size());
    boundary = "mv" + base64url_encode(raw);
  }
  put_header(r, "Content-Type", "multipart/form-data; boundary=" + boundary);
  r.body = multipart_body(parts, boundary);
}

std::string form_encode(const Pairs& fields) {
  auto enc = [](std::string_view v) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += enc(k);
    out += '=';
    out += enc(v);
  }
  return out;
}

Result<std::shared_ptr<void>> trust_as_send_does(void* curl_handle) {
  init_curl_once();
  std::optional<std::string> ca = endpoints::extra_ca_file();
  TrustStore trust = trust_cache().get(ca);
  if (!trust) return fail(ca ? "cannot read the CA file " + *ca : "could not build the trust store");
  CURL* h = static_cast<CURL*>(curl_handle);
  if (curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust.get())) != CURLE_OK)
    return fail("the TLS library cannot take a certificate store");
  return std::shared_ptr<void>(trust.release(), [](void* s) { X509_STORE_free(static_cast<X509_STORE*>(s)); });
}

namespace {

// A request this client refuses before any connection is made.
Expected<void, Error> check_request(const Request& request) {
  const bool https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  const bool plain = request.url.size() >= 7 && iequals(std::string_view(request.url).substr(0, 7), "http://");
  if (!https && !plain) return error(Error::Stage::setup, "unsupported URL: " + request.url);
  if (plain && !loopback_host(request.url))
    return error(Error::Stage::setup, "plain http is only spoken with this machine: " + request.url);
  if (request.body && request.body_source)
    return error(Error::Stage::setup, "a request has either a body or a body source");
  if (request.body_source && (!request.body_source->read || request.method == "HEAD"))
    return error(Error::Stage::setup, "invalid body source");
  return {};
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's headers as the transport sends them, with "Expect:" added
// unless the request names it.
Expected<void, Error> add_headers(const Request& request, HeaderList& headers) {
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool has_expect = false;
  for (const auto& h : request.headers) {
    if (h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      return error(Error::Stage::setup, "invalid header " + h.name);
    has_expect = has_expect || iequals(h.name, "Expect");
    // "Name:" alone tells the transport to leave that header out.
    if (!add(h.value.empty() ? h.name + ":" : h.name + ": " + h.value))
      return error(Error::Stage::setup, "out of memory");
  }
  if (!has_expect && !add("Expect:")) return error(Error::Stage::setup, "out of memory");
  return {};
}

// Sets options one after the other; after the first failure it sets none.
struct Options {
  CURL* e;
  CURLcode set = CURLE_OK;
  template <class V>
  void operator()(CURLoption o, V v) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, o, v);
  }
};

void set_transfer_options(Options& opt, const Request& request, Exchange& x, char* errbuf,
                          X509_STORE* trust, curl_slist* headers) {
  opt(CURLOPT_ERRORBUFFER, errbuf);
  // Verbose output would print request headers, Authorization included.
  opt(CURLOPT_VERBOSE, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_NOPROGRESS, 1L);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // The transport loads no certificates of its own; the shared store replaces
  // its empty one, so nothing is trusted unless the store holds it.
  opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  opt(CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
  if (request.connect_timeout.count() > 0)
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.low_speed_time.count() > 0) {
    opt(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::size_t>(1, request.low_speed_bytes)));
    opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  opt(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0) opt(CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  if (!request.user_agent.empty()) opt(CURLOPT_USERAGENT, request.user_agent.c_str());
  opt(CURLOPT_HTTPHEADER, headers);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&x));
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&x));
  // A body that has a sink is a transfer: larger pieces, fewer calls.
  if (request.sink) opt(CURLOPT_BUFFERSIZE, kTransferBuffer);
}

// The method, and the body from memory or from its source.
void set_method_options(Options& opt, const Request& request, Exchange& x) {
  const std::string& method = request.method;
  if (method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (request.body_source) {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    opt(CURLOPT_READFUNCTION, &on_read);
    opt(CURLOPT_READDATA, static_cast<void*>(&x));
    opt(CURLOPT_SEEKFUNCTION, &on_seek);
    opt(CURLOPT_SEEKDATA, static_cast<void*>(&x));
    // Fewer, larger sends for a body that is large by nature.
    opt(CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
    if (method != "POST") opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    opt(CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST") {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    opt(CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The response of a finished transfer, or the error that ended it.
Expected<Response, Error> outcome(CURL* e, CURLcode rc, Exchange& x, const char* errbuf) {
  if (rc == CURLE_OK && !x.head_done) {
    // A HEAD answer, or a transport that skipped our bookkeeping: the status is final.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    x.response.status = static_cast<int>(code);
    x.head_done = true;
  }
  if (rc != CURLE_OK) {
    std::string why(trim(errbuf));
    if (why.empty()) why = curl_easy_strerror(rc);
    const int status = x.head_done ? x.response.status : 0;
    if (x.too_large)
      return error(Error::Stage::too_large, "the response body is too large", false, status);
    if (x.sink_refused)
      return error(Error::Stage::body, "the response body could not be stored", false, status);
    if (x.source_failed)
      return error(x.head_done ? Error::Stage::body : Error::Stage::request,
                   "the request body could not be read", false, status);
    return error(x.head_done ? Error::Stage::body : Error::Stage::request, std::move(why),
                 rc == CURLE_OPERATION_TIMEDOUT, status);
  }
  char* final_url = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
    x.response.url = final_url;
  return std::move(x.response);
}

}  // namespace

Expected<Response, Error> send(const Request& request) {
  init_curl_once();
  std::optional<std::string> ca = endpoints::extra_ca_file();
  TrustStore trust = trust_cache().get(ca);
  if (!trust)
    return error(Error::Stage::setup, ca ? "cannot read the CA file " + *ca : "could not build the trust store");
  if (auto refused = check_request(request); !refused) return Unexpected<Error>(refused.error());

  Handle handle(request.pool);
  if (!handle.get()) return error(Error::Stage::setup, "could not initialize HTTP client");
  CURL* e = handle.get();

  HeaderList headers(nullptr, curl_slist_free_all);
  if (auto added = add_headers(request, headers); !added) return Unexpected<Error>(added.error());

  Exchange x{&request, e, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  Options opt{e};
  set_transfer_options(opt, request, x, errbuf, trust.get(), headers.get());
  set_method_options(opt, request, x);
  if (opt.set != CURLE_OK) return error(Error::Stage::setup, curl_easy_strerror(opt.set));

  CURLcode rc = curl_easy_perform(e);
  return outcome(e, rc, x, errbuf);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace morvane::http
