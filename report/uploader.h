// The agent's side of the upload: the exchange runs in the helper
// executable hrb-agent-upload, started for each report, so the resident
// process never loads the HTTPS client.
#pragma once

#include <string>

#include "agent/status.h"
#include "report/upload.h"

namespace hrb {

// Starts the helper, hands it the body on its standard input and gives its
// verdict: ok, or the text of the error, unchanged ("Post \"URL\": ...").
Status postFormViaHelper(const std::string& helperPath, const UploadOptions& options,
                         const std::string& body);

// hrb-agent-upload in the folder of the running executable.
std::string defaultUploadHelper();

}  // namespace hrb
