// The agent's side of the upload: the exchange runs in the helper
// executable hrb-agent-upload, started for each report, so the resident
// process never loads the HTTPS client.
//
// What passes between them: the helper's arguments are the URL, the time
// limit in milliseconds, the body's length in bytes and, for tests, a file
// of trusted authorities; its standard input is the body; it starts with
// an empty environment. On its standard output it writes "answered\n" as
// soon as the final response's headers are in, then "ok\n", or "error\n"
// and the text of the error.
#pragma once

#include <chrono>
#include <string>

#include "agent/status.h"
#include "report/upload.h"

namespace hrb {

// Time the helper gets beyond the exchange's own limit before it is killed.
inline constexpr std::chrono::seconds kHelperGrace{15};

// Starts the helper, hands it the body and gives its verdict: ok, or the
// text of the error, unchanged ("Post \"URL\": ..."). Handing over the body
// and waiting for the verdict together take at most the exchange's limit
// plus `grace`; a helper still running then is killed, and the upload has
// failed unless the endpoint had already answered.
Status postFormViaHelper(const std::string& helperPath, const UploadOptions& options,
                         const std::string& body, std::chrono::milliseconds grace = kHelperGrace);

// hrb-agent-upload in the folder of the executable that `exeLink` (the
// running process's /proc/self/exe) names; an error when the link cannot be
// read, never a name to be looked up relative to the working folder.
Result<std::string> uploadHelperBeside(const std::string& exeLink = "/proc/self/exe");

}  // namespace hrb
