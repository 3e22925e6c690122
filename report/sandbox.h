// The upload helper's confinement. The helper parses what the network sends
// back (TLS, HTTP headers, redirects); whatever comes from there must be able
// to do nothing with it but finish the exchange.
#pragma once

#include <string>
#include <vector>

#include "agent/status.h"

namespace hrb {

// What a TLS exchange reads: the trust store, the resolver's and NSS's
// files, the libraries loaded on the way. caFile, when given, joins them.
std::vector<std::string> uploadReadablePaths(const std::string& caFile);

// Confines the calling process for good, before it touches the network: no
// capability, no_new_privs; where the kernel has Landlock, reads only
// beneath readable and writes nothing; and a system-call allowlist that
// ends the process (SIGSYS) at any call outside it. Threads started later
// inherit all of it.
Status confineUploadHelper(const std::vector<std::string>& readable);

}  // namespace hrb
