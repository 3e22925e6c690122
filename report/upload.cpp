#include "report/upload.h"

#include "agent/quote.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hrb {

namespace {

// A peer that closes the connection while we write must not end the
// process through SIGPIPE; standard output keeps the default behaviour, so
// the signal is blocked in this thread alone, for the exchange, and any
// that arrived meanwhile is taken before it is unblocked again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (sigismember(&old_, SIGPIPE)) return;
    struct timespec zero {};
    sigset_t pending;
    sigpending(&pending);
    while (sigismember(&pending, SIGPIPE)) {
      sigtimedwait(&pipe_, nullptr, &zero);
      sigpending(&pending);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;

// What one request learned from its response headers.
struct Response {
  long status = 0;
  bool headersDone = false;
  std::optional<std::string> location;
  const std::function<void()>* answered = nullptr;  // told of the final response
};

bool isRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The response is one we follow (or refuse) once its headers are in, so its
// body is not worth reading.
bool stopsAtHeaders(const Response& r) {
  if (r.status == 301 || r.status == 302 || r.status == 303) return true;
  return (r.status == 307 || r.status == 308) && r.location.has_value();
}

std::string trim(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    *r = Response{0, false, std::nullopt, r->answered};
    size_t sp = line.find(' ');
    if (sp != std::string::npos) r->status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // Interim 1xx answers are followed by the real one.
    if (r->status >= 200) {
      r->headersDone = true;
      if (stopsAtHeaders(*r)) return 0;
      if (r->answered && *r->answered) (*r->answered)();
    }
  } else {
    size_t colon = line.find(':');
    // An empty or blank value is no location: it would resolve to the URL
    // just asked and be followed until the redirect limit.
    if (colon != std::string::npos && curl_strnequal(line.c_str(), "Location", 8) && colon == 8) {
      std::string value = trim(line.substr(colon + 1));
      if (!value.empty()) r->location = value;
    }
  }
  return len;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

struct Request {
  std::string url;
  bool post = true;
  std::optional<std::string> referer;
};

// Sends one request and gives the curl code; the response lands in `r`.
CURLcode perform(const Request& req, const std::string& body, const UploadOptions& options,
                 std::chrono::milliseconds remaining, Response& r, std::string& errorText) {
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    errorText = "cannot create HTTPS client";
    return CURLE_FAILED_INIT;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  // The headers go out in this order after Host and User-Agent; curl's own
  // Accept and Expect are suppressed, and its Content-Length and
  // Content-Type give way to ours.
  std::vector<std::string> headers;
  if (req.post) headers.push_back("Content-Length: " + std::to_string(body.size()));
  headers.push_back("Connection: close");
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  if (req.referer) headers.push_back("Referer: " + *req.referer);
  headers.push_back("Accept-Encoding: gzip");
  headers.push_back("Accept:");
  headers.push_back("Expect:");
  curl_slist* raw = nullptr;
  for (const std::string& h : headers) raw = curl_slist_append(raw, h.c_str());
  SlistPtr list(raw);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Harborline");
  // Decoding needs curl to know the coding we asked for; the header itself
  // is ours, in its place.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  // The limit covers the name lookup too: when it runs out there, the
  // client is not to wait for its lookup thread, which a resolver that
  // never answers would hold for its own timeouts.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode code = curl_easy_perform(c);
  errorText = errbuf[0] ? errbuf : curl_easy_strerror(code);
  return code;
}

// Resolves a Location against the URL it came from.
Result<std::string> resolve(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return Status::error("cannot parse URL");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Status::error("failed to parse Location header " + quote(location) + ": " +
                         curl_url_strerror(rc));
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
    return Status::error("failed to parse Location header " + quote(location));
  std::string resolved = out;
  curl_free(out);
  return resolved;
}

bool isHttps(const std::string& url) {
  UrlPtr u(curl_url());
  char* scheme = nullptr;
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return false;
  bool https = std::string(scheme) == "https";
  curl_free(scheme);
  return https;
}

}  // namespace

Status postForm(const UploadOptions& options, const std::string& body,
                const std::function<void()>& answered) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  SigpipeGuard guard;

  auto fail = [&](const std::string& cause) { return postError(options.url, cause); };
  if (!isHttps(options.url)) return fail("unsupported protocol scheme: an https URL is required");

  using namespace std::chrono;
  const steady_clock::time_point deadline = steady_clock::now() + options.timeout;
  constexpr int kMaxRedirects = 10;
  Request req{options.url, true, std::nullopt};
  for (int redirects = 0;; ++redirects) {
    auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
    Response r;
    r.answered = &answered;
    std::string errorText;
    CURLcode code = CURLE_OPERATION_TIMEDOUT;
    if (remaining.count() > 0) code = perform(req, body, options, remaining, r, errorText);
    if (!r.headersDone) {
      if (code == CURLE_OPERATION_TIMEDOUT)
        return fail("client time limit exceeded while awaiting headers");
      return fail(errorText);
    }
    // Once a final answer's headers are in, nothing about its body matters:
    // a body cut off by the limit or broken on the way just ends the run.
    if (!isRedirect(r.status) || !stopsAtHeaders(r)) return Status();
    if (!r.location) return fail(std::to_string(r.status) + " response missing Location header");
    if (redirects == kMaxRedirects) return fail("stopped after 10 redirects");
    Result<std::string> next = resolve(req.url, *r.location);
    if (!next.ok()) return fail(next.error());
    // Only https onward: a 307/308 would otherwise resend the users' names
    // and e-mail addresses in the clear. A request without body there would
    // carry nothing of the report, which has been answered already: the
    // exchange ends as done without making it.
    const bool post = (r.status == 307 || r.status == 308) && req.post;
    if (!isHttps(next.value())) {
      if (!post) return Status();
      return fail("redirect to non-https URL " + quote(next.value()) + " refused");
    }
    req = Request{next.value(), post, req.url};
  }
}

}  // namespace hrb
