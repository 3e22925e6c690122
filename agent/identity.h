// Who the agent is while it handles the panel's files. Root starts it; it
// reads and writes the panel's database as the user who controls that file,
// so that nothing a site's compromise can put in the file is parsed with more
// privilege than the site already has.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "agent/status.h"

namespace hrb {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Identity&) const = default;
};

// The user the package creates for a process with no panel file to act
// for: it owns no file of the panel or its sites.
inline constexpr char kServiceUser[] = "_hrb-agent";

// The user whose say goes over the file at path, and the group beside it:
// the file's owner; or, where root owns the file, the owner of the nearest
// folder or link on the way to it that root does not own, since that user
// can put another file in its place at any time. Root only where root owns
// the whole way. No value where the file or a folder on the way is missing.
Result<std::optional<Identity>> controllerOf(const std::string& path);

// The package's own user when it exists, else nobody's.
Identity serviceIdentity(const char* userName = kServiceUser);

// Becomes id for good: no supplementary groups, the same user and group in
// all three places, no capability in any set (bounding and ambient
// included), root's special treatment on exec switched off, and
// no_new_privs. A process that is not root keeps its user and still drops
// every capability and sets no_new_privs.
Status becomeIdentity(const Identity& id);

// controllerOf(databasePath), or serviceIdentity() where the panel has no
// database yet, then becomeIdentity: what every program of the package does
// before it opens the panel's database.
Result<Identity> becomeDatabaseController(const std::string& databasePath);

}  // namespace hrb
