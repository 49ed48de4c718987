#include "core/auth/kaevel_login.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "core/async/executor.hpp"
#include "core/auth/ca_store.hpp"
#include "core/async/run_blocking.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/fenced_tls.hpp"
#include "core/util/secret.hpp"
#include "core/util/text.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor::auth::kaevel {
namespace {

// The HTTP client calls into the TLS library inside its calls: those that may (set-up, a transfer's
// steps, release) run under the fork fence, the waits for the socket between them outside it. A
// release whose step is refused (past the exit's edge, on a thread of the program's) is left to
// the TLS library's clean-up.
struct EasyDeleter {
  void operator()(CURL* h) const {
    const TlsCall fenced;
    if (fenced) curl_easy_cleanup(h);
  }
};
struct MultiDeleter {
  void operator()(CURLM* m) const {
    const TlsCall fenced;
    if (fenced) curl_multi_cleanup(m);  // closes the connection it kept
  }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

// What one attempt ended with: a client that could not be built, a send failure (no response
// head), or a response.
struct Attempt {
  std::optional<Error> build_error;
  CURLcode code = CURLE_OK;
  std::string error_text;  // the HTTP client's own text when code is not CURLE_OK
  long status = 0;         // 0 when no response head arrived
  std::string body;
  bool body_too_large = false;

  ~Attempt() { wipe(body); }  // the answer carries the session identifier
};

struct Transfer {
  std::string* body;
  bool* too_large;
  std::stop_token stop;
  long verify_error = X509_V_OK;  // why the TLS library refused the server's chain, if it did
  // The last chain verified (a proxy's, then the server's): its first certificate, and the one
  // its verification failed on, each "the certificate of SUBJECT, issued by ISSUER".
  std::string presented;
  std::string failed_on;
};

// A certificate's subject and issuer as one clause of a text, each as RFC 2253 writes a name
// (its control and non-ASCII characters escaped), cut short where a peer made them long.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
std::string certificate_named(X509* cert) {
  if (cert == nullptr) return {};
  const auto name = [](X509_NAME* n) {
    const std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), n, 0, XN_FLAG_RFC2253) < 0) return std::string("?");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    std::string text(data, size > 0 ? static_cast<std::size_t>(size) : 0);
    constexpr std::size_t kLongest = 200;
    if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
    return text.empty() ? std::string("an empty name") : text;
  };
  return fmt::format("the certificate of {}, issued by {}", name(X509_get_subject_name(cert)),
                     name(X509_get_issuer_name(cert)));
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body->size() + len > kMaxResponseBytes) {
    *t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body->append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// The TLS library's verification of the server's chain, run in the HTTP client's place, as it
// would run: its error is kept, since the client tells some failures of it (a chain whose
// authority has the name of one in the store but another key, whose signature then fails to
// check) only as an error of the handshake, which would pass for a connection failure.
int verify_keeping_error(X509_STORE_CTX* chain, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->presented = certificate_named(X509_STORE_CTX_get0_cert(chain));
  t->failed_on.clear();
  const int ok = X509_verify_cert(chain);
  if (ok <= 0) {
    t->verify_error = X509_STORE_CTX_get_error(chain);
    t->failed_on = certificate_named(X509_STORE_CTX_get_current_cert(chain));
  }
  return ok;
}

// Called by the HTTP client with each TLS context it makes (the server's, an HTTPS proxy's),
// inside a step of the transfer.
CURLcode on_tls_context(CURL*, void* context, void* user) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &verify_keeping_error, user);
  return CURLE_OK;
}

// The transfer of one handle, step by step: each step runs under the fence, each wait for the
// socket (at most 100 ms, so that a stop is seen soon) outside it.
CURLcode perform_fenced(CURL* h) {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  {
    const TlsCall fenced;
    multi.reset(curl_multi_init());
  }
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_FAILED_INIT;
  int running = 1;
  while (running > 0) {
    CURLMcode step = CURLM_OK;
    {
      const TlsCall fenced;
      step = curl_multi_perform(multi.get(), &running);
    }
    if (step == CURLM_OK && running > 0) {
      step = curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    if (step != CURLM_OK) {
      result = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      running = 0;
    }
  }
  int queued = 0;
  while (const CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == h) result = m->data.result;
  }
  const TlsCall fenced;
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

Error build_failure(std::string_view what, CURLcode code) {
  return Error::auth(AuthErrorKind::NetworkError,
                     fmt::format("failed to build {}: {}", what, curl_easy_strerror(code)));
}

// What one POST sends. Shared by the login coroutine and the blocking transfer, which may outlive
// it (a cancelled login does not wait for the transfer); the body carries the credentials and
// is wiped when the last of the two lets go.
struct Post {
  std::string url;
  std::string console_key;
  std::string body;
  LoginOptions options;
  ~Post() { wipe(body); }
};

// One POST, blocking. `stop` aborts it early (the awaiting coroutine was cancelled).
Attempt post_once(const Post& post, std::stop_token stop) {
  const std::string& url = post.url;
  const std::string& console_key = post.console_key;
  const std::string& body = post.body;
  const LoginOptions& options = post.options;
  Attempt a;
  init_http_library();
  Easy easy;
  {
    const TlsCall fenced;
    easy.reset(curl_easy_init());
  }
  if (!easy) {
    a.build_error = build_failure("HTTP client", CURLE_FAILED_INIT);
    return a;
  }
  CURL* h = easy.get();
  // TLS 1.2 and 1.3, verified against the system's store, found where this system keeps it
  // (core/auth/ca_store.hpp), also for a proxy reached over HTTPS. Without one, a login over
  // HTTPS cannot be verified and is not tried; a plain one to a loopback host needs none.
  // A store named by a setting that cannot serve, or a bundle of no certificates, is told here,
  // before anything is sent, naming the setting or the file.
  auto store = find_ca_store(ca_store_environment());
  if (text::iequals_ascii(std::string_view(url).substr(0, 8), "https://")) {
    std::expected<void, std::string> usable = store ? check_ca_file(*store)
                                                    : std::unexpected(store.error());
    if (!usable) {
      a.build_error = Error::auth(AuthErrorKind::NetworkError,
                                  fmt::format("failed to build TLS config: {}", usable.error()));
      return a;
    }
  }
  const char* ca_file = store && store->file ? store->file->c_str() : nullptr;
  const char* ca_dirs = store && store->dirs ? store->dirs->c_str() : nullptr;
  const CURLcode tls_setup[] = {
      curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2),
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file),
      curl_easy_setopt(h, CURLOPT_CAPATH, ca_dirs),
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file),
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, ca_dirs),
  };
  for (const CURLcode c : tls_setup) {
    if (c != CURLE_OK) {
      a.build_error = build_failure("TLS config", c);
      return a;
    }
  }
  Headers headers;
  for (const std::string& line :
       {"QV-CONSOLE-KEY: " + console_key, std::string("Accept: application/json"),
        std::string("Content-Type: application/json"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) {
      a.build_error = build_failure("HTTP client", CURLE_OUT_OF_MEMORY);
      return a;
    }
    (void)headers.release();
    headers.reset(next);
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer transfer{&a.body, &a.body_too_large, std::move(stop), X509_V_OK, {}, {}};
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
  // ALPN offers h2 then http/1.1; no redirects, no user agent (libcurl sends none unless set).
  const CURLcode setup[] = {
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(options.connect_timeout)),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(options.request_timeout)),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data()),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer),
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress),
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer),
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L),
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context),
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer),
      // A transfer given up while a name lookup still runs leaves the lookup to end on its own
      // instead of waiting for it (inside a step, which a fork waits for).
      curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L),
  };
  for (const CURLcode c : setup) {
    if (c != CURLE_OK) {
      a.build_error = build_failure("HTTP client", c);
      return a;
    }
  }
  // The URL is used exactly as configured; a bad one fails the send below.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());  // not copied: the caller wipes it

  a.code = perform_fenced(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.code != CURLE_OK) {
    a.error_text = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(a.code);
  }
  // A server whose chain the store does not vouch for is untrusted, however the client told it:
  // never taken for a connection failure (and retried), and told as the client tells the others.
  if (a.code == CURLE_SSL_CONNECT_ERROR && transfer.verify_error != X509_V_OK) {
    a.code = CURLE_PEER_FAILED_VERIFICATION;
    a.error_text = fmt::format("SSL certificate problem: {}",
                               X509_verify_cert_error_string(transfer.verify_error));
  }
  // What failed to verify, and against which store: the client's text says only why.
  if (a.code == CURLE_PEER_FAILED_VERIFICATION && store) {
    const std::string& cert = transfer.verify_error != X509_V_OK && !transfer.failed_on.empty()
                                  ? transfer.failed_on
                                  : transfer.presented;
    a.error_text += fmt::format(" ({}{}checked against {})", cert, cert.empty() ? "" : ", ",
                                describe(*store));
  }
  return a;
}

bool is_timeout(CURLcode c) { return c == CURLE_OPERATION_TIMEDOUT; }
bool is_connect_failure(CURLcode c) {
  return c == CURLE_COULDNT_CONNECT || c == CURLE_COULDNT_RESOLVE_HOST ||
         c == CURLE_COULDNT_RESOLVE_PROXY || c == CURLE_SSL_CONNECT_ERROR;
}

// A header value may not carry line breaks or other control characters but tab.
bool valid_header_value(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Error request_failed(AuthErrorKind kind, std::string_view text) {
  return Error::auth(kind, fmt::format("Kaevel API request failed: {}", text));
}

// The outcome of a response that arrived: status first, then the body.
Result<AuthResponse> judge_response(const Attempt& a) {
  if (a.status == 401 || a.status == 404) {
    return std::unexpected(Error::auth(AuthErrorKind::InvalidCredentials,
                                       "invalid credentials (server returned 401/404)"));
  }
  if (a.status < 200 || a.status > 299) {
    return std::unexpected(
        Error::auth(AuthErrorKind::ServerError,
                    fmt::format("authentication failed (server returned HTTP {})", a.status)));
  }
  std::optional<AuthResponse> parsed;
  if (a.code == CURLE_OK && !a.body_too_large) parsed = detail::parse_auth_response(a.body);
  if (!parsed) {
    return std::unexpected(
        Error::auth(AuthErrorKind::ServerError, "authentication response was malformed"));
  }
  if (auto v = validate_session_uuid(parsed->session_id); !v) {
    return std::unexpected(Error::auth(
        AuthErrorKind::ServerError,
        fmt::format("Kaevel API returned invalid session UUID (redacted): {}", v.error())));
  }
  return std::move(*parsed);
}

}  // namespace

void init_http_library() {
  static const CURLcode once = [] {
    const TlsCall fenced;  // sets the TLS library up
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  (void)once;
}

asio::awaitable<Result<AuthResponse>> authenticate(std::string auth_url, std::string console_key,
                                                   Credentials credentials, bool staging,
                                                   LoginOptions options) {
  metrics::counter_add("velqor.auth.requests");
  const auto start = std::chrono::steady_clock::now();
  if (auto ok = check_login_url(auth_url); !ok) co_return std::unexpected(std::move(ok.error()));

  const auto email = credentials.email();
  const std::string email_prefix = email ? redact_email(*email) : std::string("<api-key>");
  VELQOR_LOG(obs::Level::Debug, kLogTarget, "authenticating against Kaevel API",
             {"email_prefix", email_prefix});
  VELQOR_LOG(obs::Level::Trace, kLogTarget, "Kaevel auth URL", {"url", auth_url});

  auto encoded = detail::encode_auth_request(credentials, staging);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto filled = std::make_shared<Post>();
  filled->url = auth_url;
  filled->console_key = console_key;
  filled->body = std::move(*encoded);
  filled->options = options;
  wipe(*encoded);
  const std::shared_ptr<const Post> post = std::move(filled);
  if (!valid_header_value(console_key)) {
    co_return std::unexpected(
        request_failed(AuthErrorKind::ServerError, "the console key is not a valid header value"));
  }

  const double wait_secs = std::chrono::duration<double>(options.retry_wait).count();
  for (int attempt = 1;; ++attempt) {
    // Built apart from the co_await: GCC 12 may destroy a temporary argument of a coroutine
    // call inside a co_await expression twice.
    auto transfer = async::run_blocking(runtime::connect_pool(), [post](std::stop_token stop) {
      return post_once(*post, std::move(stop));
    });
    const Attempt a = co_await std::move(transfer);
    if (a.build_error) co_return std::unexpected(*a.build_error);
    if (a.status != 0) {
      auto result = judge_response(a);
      if (result) {
        VELQOR_LOG(obs::Level::Debug, kLogTarget,
                   "authenticated successfully (session_id redacted)");
        const std::chrono::duration<double, std::milli> elapsed =
            std::chrono::steady_clock::now() - start;
        metrics::histogram_record("velqor.auth.latency_ms", elapsed.count());
      }
      co_return result;
    }
    const bool timeout = is_timeout(a.code);
    const bool connect = is_connect_failure(a.code);
    if ((timeout || connect) && attempt < kMaxAttempts) {
      VELQOR_LOG(obs::Level::Warn, kLogTarget, "Kaevel auth request failed (transient), retrying",
                 {"attempt", attempt}, {"max", kMaxAttempts}, {"error", a.error_text},
                 {"delay_secs", wait_secs});
      asio::steady_timer timer(co_await asio::this_coro::executor, options.retry_wait);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    const AuthErrorKind kind = timeout   ? AuthErrorKind::Timeout
                               : connect ? AuthErrorKind::NetworkError
                                         : AuthErrorKind::ServerError;
    co_return std::unexpected(request_failed(kind, a.error_text));
  }
}

}  // namespace velqor::auth::kaevel
