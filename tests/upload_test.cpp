// The HTTPS upload against a real TLS server on 127.0.0.1.
#include "report/upload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <thread>
#include <vector>

#include "report/report.h"
#include "report/uploader.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

using std::chrono::milliseconds;

// Every exchange runs twice: in this process, and through the upload helper
// as the agent starts it, confined, so that a confinement too tight for any
// of these paths fails here.
enum class Way { InProcess, ConfinedHelper };

// A new TlsServer is started for each test as the fixture is built. SetUp stops the test if it did
// not come up.
class UploadTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { ASSERT_TRUE(server.running()); }

  static Status send(const UploadOptions& options, const std::string& body) {
    if (GetParam() == Way::InProcess) return postForm(options, body);
    // HRB_UPLOAD_HELPER is a path fixed at build time; the helper runs the same exchange in
    // another process.
    return postFormViaHelper(HRB_UPLOAD_HELPER, options, body, std::chrono::seconds(2));
  }
  Status post(const std::string& path, const std::string& body = "payload=x",
              milliseconds timeout = milliseconds(10000)) {
    // The fixture server's own authority is trusted, so every post through this wrapper is
    // expected to pass verification.
    return send(UploadOptions{server.url(path), server.caFile(), timeout}, body);
  }
  std::string failure(const std::string& path, const std::string& cause) {
    // Builds the full expected error as Post "<url>": cause. With an empty cause it gives only the
    // prefix that the rfind(..., 0) checks match at the start of a message.
    return "Post \"" + server.url(path) + "\": " + cause;
  }
  static std::string head(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4);
  }

  TlsServer server;
};

TEST_P(UploadTest, RequestIsByteForByteTheWorkedExample) {
  Data d;
  d.server = Server{"u-0001", "c-01", 4, 7961, 49, "amd64"};
  d.harborline.Version = "2.0.0";
  d.harborline.Domains.push_back(Domain{"2024-05-06T10:15:00Z", "shop.test", "8.1", "app-1"});
  d.harborline.Users.push_back(User{"2024-05-06T10:00:00Z", "ann", "Ann", "Lee & Co", ""});
  const std::string body = encodeForm(encodeReport(d));
  // Content-Length 640 is the byte length of this encoded body. The comparison also fixes the
  // order and the exact set of header lines.
  ASSERT_TRUE(post("/", body).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "POST / HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "User-Agent: Harborline\r\n"
                "Content-Length: 640\r\n"
                "Connection: close\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n" +
                body);
}

TEST_P(UploadTest, AnyStatusAndAnyBodyEndTheRunNormally) {
  // The expectations treat error statuses, a corrupt gzip body and a 307 without Location as
  // completed exchanges, not failures.
  for (const char* path : {"/status/500", "/status/404", "/gzip", "/badgzip", "/noloc/307"}) {
    Status s = post(path);
    EXPECT_TRUE(s.ok()) << path << ": " << s.text();
  }
}

TEST_P(UploadTest, RedirectsChangeMethodAsTheStatusSays) {
  struct Case {
    int code;
    bool keepsPost;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const Case& c : cases) {
    // A fresh server per case, so its log holds exactly the first request and the redirected one.
    TlsServer fresh;
    const std::string first = "/redirect/" + std::to_string(c.code) + "/1";
    Status s =
        send(UploadOptions{fresh.url(first), fresh.caFile(), milliseconds(10000)}, "payload=abc");
    ASSERT_TRUE(s.ok()) << c.code << ": " << s.text();
    auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 2u) << c.code;
    const std::string second = requests[1];
    const std::string target = "/redirect/" + std::to_string(c.code) + "/0 HTTP/1.1\r\n";
    // 301, 302 and 303 must arrive as GET and 307 and 308 as POST, each at the /0 target the /1
    // path points to.
    EXPECT_EQ(second.rfind(c.keepsPost ? "POST " + target : "GET " + target, 0), 0u) << second;
    EXPECT_NE(second.find("\r\nReferer: " + fresh.url(first) + "\r\n"), std::string::npos);
    EXPECT_NE(second.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
              std::string::npos);
    EXPECT_NE(second.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
    if (c.keepsPost) {
      // "payload=abc" is 11 bytes, matching the Content-Length checked next.
      EXPECT_EQ(second.substr(second.size() - 11), "payload=abc");
      EXPECT_NE(second.find("\r\nContent-Length: 11\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(second.substr(second.size() - 4), "\r\n\r\n") << "no body after the change to GET";
      EXPECT_EQ(second.find("Content-Length"), std::string::npos);
    }
  }
}

TEST_P(UploadTest, TenRedirectsAreFollowedAndTheEleventhIsAnError) {
  // Ten redirects then a final answer make 11 requests. With eleven redirects the client gives up
  // instead of following the last one.
  ASSERT_TRUE(post("/redirect/302/10").ok());
  EXPECT_EQ(server.requests().size(), 11u);
  Status s = post("/redirect/302/11");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), failure("/redirect/302/11", "stopped after 10 redirects"));
}

TEST_P(UploadTest, AnEmptyOrBlankLocationIsNoLocation) {
  // 301/302/303 without a usable location are errors; 307/308 without one
  // are the final response. Either way nothing is followed.
  for (const char* kind : {"noloc", "emptyloc", "blankloc"}) {
    for (int code : {301, 302, 303, 307, 308}) {
      const std::string path = std::string("/") + kind + "/" + std::to_string(code);
      SCOPED_TRACE(path);
      // Counting before each post checks that exactly one request reached the server, so nothing
      // was followed.
      const size_t before = server.requests().size();
      Status s = post(path);
      // Below 307 are the cases 301, 302 and 303, which need a Location and fail without one.
      if (code < 307) {
        EXPECT_EQ(s.text(),
                  failure(path, std::to_string(code) + " response missing Location header"));
      } else {
        EXPECT_TRUE(s.ok()) << s.text();
      }
      EXPECT_EQ(server.requests().size(), before + 1);
    }
  }
}

TEST_P(UploadTest, AnUnparsableLocationIsAnError) {
  Status bad = post("/badloc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.text().rfind(failure("/badloc", "failed to parse Location header \"https://[bad/\""), 0),
      0u)
      << bad.text();
}

TEST_P(UploadTest, ALocationFromThePeerReachesTheMessageEscaped) {
  Status s = post("/ctrlloc");
  ASSERT_FALSE(s.ok());
  // The expected text shows the peer's control bytes escaped: ESC as \x1b, CR as \r and BEL as
  // \x07, so none reaches a log raw.
  EXPECT_EQ(
      s.text().rfind(
          failure("/ctrlloc", "failed to parse Location header \"https://x\\x1b[31m\\rred\\x07/\""),
          0),
      0u)
      << s.text();
}

// A plain TCP listener on 127.0.0.1 that keeps every byte any client sends
// it, handshake or not, until it is stopped.
class PlainListener {
 public:
  PlainListener() {
    // sin_port is left at 0, so bind takes a free port, which getsockname then reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainListener() { stop(); }
  int port() const { return port_; }
  // Stops listening and gives everything received.
  std::string stop() {
    // The serving thread sees the atomic flag within one 50 ms poll. Joining before returning
    // received_ means the string is never read while still being written. A second call finds
    // nothing to join and no socket to close.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return received_;
  }

 private:
  // One thread polls the listener and every client. Bytes from all clients are appended to one
  // string, and clients are closed only when stopping.
  void serve() {
    std::vector<int> clients;
    while (!stopping_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      // The 50 ms timeout bounds how long stop waits for the loop to notice the flag.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) received_.append(buf, static_cast<size_t>(n));
      }
    }
    for (int c : clients) ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::string received_;
};

TEST_P(UploadTest, NothingIsSentInTheClearAfterARedirectToPlainHttp) {
  // After a 301, 302 or 303 the report has been answered, and the next
  // request would be a GET without it: the exchange ends there as done.
  // A 307 or 308 would send the report again, in the clear: refused.
  PlainListener plain;
  ASSERT_GT(plain.port(), 0);
  const std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/ok";
  for (int code : {301, 302, 303, 307, 308}) {
    const std::string path = "/tohttp/" + std::to_string(code) + "/" + std::to_string(plain.port());
    SCOPED_TRACE(path);
    Status s = post(path);
    // 301, 302 and 303 end as done without contacting the plain URL, while 307 and 308 fail naming
    // the refused target.
    if (code < 307) {
      EXPECT_TRUE(s.ok()) << s.text();
    } else {
      EXPECT_EQ(s.text(), failure(path, "redirect to non-https URL \"" + target + "\" refused"));
    }
  }
  // An empty capture proves no byte reached the plain listener, handshake or request.
  EXPECT_EQ(plain.stop(), "") << "nothing went to the plain http URL";
  // A plain http URL given directly is refused as well; only the message prefix is checked.
  Status refused = send(UploadOptions{"http://127.0.0.1:1/", "", milliseconds(1000)}, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text().rfind("Post \"http://127.0.0.1:1/\": ", 0), 0u);
}

TEST_P(UploadTest, TimeLimitBeforeHeadersIsAnErrorButNotWhileReadingTheBody) {
  Status slow = post("/slowheaders/5", "payload=x", milliseconds(1500));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.text(),
            failure("/slowheaders/5", "client time limit exceeded while awaiting headers"));

  Status trickle = post("/trickle/5", "payload=x", milliseconds(1500));
  // The same 1.5 s limit that fails a slow header passes a slowly sent body.
  EXPECT_TRUE(trickle.ok()) << trickle.text();
}

TEST_P(UploadTest, OneTimeLimitCoversEveryRedirect) {
  // Three hops of 0.6 s each: each fits in the 1.5 s limit, all three do
  // not.
  Status s = post("/slowredirect/0.6/3", "payload=x", milliseconds(1500));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(),
            failure("/slowredirect/0.6/3", "client time limit exceeded while awaiting headers"));
  EXPECT_TRUE(post("/slowredirect/0.1/3", "payload=x", milliseconds(1500)).ok());
}

TEST_P(UploadTest, UnverifiedPeersAndResetsAreErrors) {
  // Trusting the authority that did not sign the server must fail, with a message that mentions
  // the certificate.
  Status unknownCa =
      send(UploadOptions{server.url("/"), server.otherCaFile(), milliseconds(5000)}, "payload=x");
  ASSERT_FALSE(unknownCa.ok());
  EXPECT_EQ(unknownCa.text().rfind(failure("/", ""), 0), 0u) << unknownCa.text();
  EXPECT_NE(unknownCa.text().find("certificate"), std::string::npos) << unknownCa.text();

  // A server that answers, with a certificate from the trusted authority
  // for another name: the name must be checked, and nothing sent.
  TlsServer otherName(TlsServerOptions{"DNS:other.example", {}});
  Status wrongHost =
      send(UploadOptions{otherName.url("/"), otherName.caFile(), milliseconds(5000)}, "payload=x");
  ASSERT_FALSE(wrongHost.ok());
  // The error names the host that was dialled, and the empty log shows the report was not sent.
  EXPECT_NE(wrongHost.text().find("127.0.0.1"), std::string::npos) << wrongHost.text();
  EXPECT_TRUE(otherName.requests().empty()) << "nothing reaches an unverified peer";

  Status reset = post("/reset");
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.text().rfind(failure("/reset", ""), 0), 0u);
}

TEST_P(UploadTest, OnlyHttp11OverTls12OrNewerIsSpoken) {
  // A server that would rather speak h2: HTTP/1.1 is all that is offered,
  // so HTTP/1.1 it is.
  TlsServer h2(TlsServerOptions{"IP:127.0.0.1", {"--alpn", "h2,http/1.1"}});
  ASSERT_TRUE(send(UploadOptions{h2.url("/"), h2.caFile(), milliseconds(5000)}, "payload=x").ok());
  ASSERT_EQ(h2.requests().size(), 1u);
  EXPECT_EQ(h2.requests()[0].rfind("POST / HTTP/1.1\r\n", 0), 0u);
  // One handshake, at TLS 1.3, with http/1.1 chosen even though the server prefers h2.
  EXPECT_EQ(h2.negotiated(), std::vector<std::string>{"TLSv1.3 http/1.1"});
  // A server capped at TLS 1.1 is refused before anything is sent.
  TlsServer old(TlsServerOptions{"IP:127.0.0.1", {"--max-tls", "1.1"}});
  Status s = send(UploadOptions{old.url("/"), old.caFile(), milliseconds(5000)}, "payload=x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text().rfind("Post \"" + old.url("/") + "\": ", 0), 0u) << s.text();
  EXPECT_TRUE(old.requests().empty());
}

TEST_P(UploadTest, PeerHangingUpWhileWeWriteIsAnErrorNotASignal) {
  // SIGPIPE keeps its default action in this process, as in the agent: a
  // socket write that raised it would end the test binary here.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  // 8 << 20 is an 8 MiB body, large enough to still be writing when the server hangs up.
  Status s = post("/closeearly", "payload=" + std::string(8 << 20, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text().rfind(failure("/closeearly", ""), 0), 0u) << s.text();
  // The second call checks that the upload left the SIGPIPE action as it found it.
  EXPECT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
}

TEST_P(UploadTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Port 9 on loopback stands for a proxy; success shows the request went straight to the server.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  Status s = post("/");
  // The variables are removed before the expectation, so later tests see the environment as
  // before.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(s.ok()) << s.text();
}

INSTANTIATE_TEST_SUITE_P(Upload, UploadTest, ::testing::Values(Way::InProcess, Way::ConfinedHelper),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           // Gives readable suffixes to the test names, one for each way of
                           // running the exchange.
                           return info.param == Way::InProcess ? "InProcess" : "ConfinedHelper";
                         });

}  // namespace
}  // namespace hrb::test
