// The HTTPS form post of the daily report.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/status.h"

namespace hrb {

struct UploadOptions {
  std::string url;
  // A bundle of trusted certificate authorities; empty means the system's.
  std::string caFile;
  // One limit for the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// The error of the exchange as the agent reports it: Post "URL": cause.
inline Status postError(const std::string& url, const std::string& cause) {
  return Status::error("Post \"" + url + "\": " + cause);
}

// Posts `body` as application/x-www-form-urlencoded over HTTPS (TLS 1.2 or
// newer, the peer verified, HTTP/1.1 only, no proxy) and reads the answer
// to its end without looking at it. Follows at most 10 redirects, to https
// URLs only. Succeeds once a final response's headers have arrived, whatever
// its status; an error names the exchange (postError). `answered`, when
// given, is called once, as soon as the final response's headers are in and
// before its body is read.
Status postForm(const UploadOptions& options, const std::string& body,
                const std::function<void()>& answered = {});

}  // namespace hrb
