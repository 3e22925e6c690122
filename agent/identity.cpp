/*
 * Works out which user controls the panel's database and switches the process to that user for
 * good. controllerOf walks the path one component at a time with lstat, resolving links itself so
 * that the owner of every folder and link on the way is recorded. It then picks the innermost
 * owner that is not root. becomeDatabaseController calls it only when running as root, falls back
 * to serviceIdentity when the file is missing, and hands the result to becomeIdentity, which drops
 * groups, capabilities and the means to regain them.
 */
#include "agent/identity.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <deque>
#include <vector>

namespace hrb {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own path walk

// Parts are put in front of what is still to walk, in their own order and with empty ones skipped:
// "b/../c" in front of a queue holding "d" gives b, .., c, d. A link's target is therefore walked
// before the rest of the path.
void splitInto(const std::string& path, std::deque<std::string>& parts) {
  std::deque<std::string> mine;
  size_t from = 0;
  while (from <= path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    if (end > from) mine.push_back(path.substr(from, end - from));
    from = end + 1;
  }
  parts.insert(parts.begin(), mine.begin(), mine.end());
}

bool capsGet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

}  // namespace

Result<std::optional<Identity>> controllerOf(const std::string& path) {
  std::deque<std::string> parts;
  splitInto(path, parts);
  // A relative path is walked from the working folder, whose parts go in front of the path's own.
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
      return Status::error("cannot find who controls " + path + ": " + systemErrorText(errno));
    splitInto(cwd, parts);
  }
  // Every folder, link and the file on the way, outermost first. The walk
  // resolves links itself so that it sees who owns each of them.
  std::vector<struct stat> onTheWay(1);
  if (::lstat("/", &onTheWay.back()) != 0)
    return Status::error("cannot find who controls " + path + ": " + systemErrorText(errno));
  std::string walked;  // a path without links; empty for "/"
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // walked has the form "/x/y", so cutting at its last slash goes up one folder; ".." at the
      // top leaves it empty, which stands for "/", as in the kernel.
      walked.erase(walked.empty() ? 0 : walked.rfind('/'));
      continue;
    }
    const std::string next = walked + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<Identity>();
      return Status::error("cannot find who controls " + path + ": " + next + ": " +
                           systemErrorText(errno));
    }
    onTheWay.push_back(st);
    if (!S_ISLNK(st.st_mode)) {
      walked = next;
      continue;
    }
    if (++links > kMaxLinks)
      return Status::error("cannot find who controls " + path + ": " + systemErrorText(ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0)
      return Status::error("cannot find who controls " + path + ": " + next + ": " +
                           systemErrorText(errno));
    target.resize(static_cast<size_t>(n));
    // An absolute target restarts from "/"; a relative one goes on from the folder holding the
    // link, since walked does not yet include the link's name.
    if (!target.empty() && target[0] == '/') walked.clear();
    splitInto(target, parts);
  }
  const struct stat& file = onTheWay.back();
  if (file.st_uid != 0) return std::optional<Identity>(Identity{file.st_uid, file.st_gid});
  // Searched from the file outward, the lstat of "/" last, and the group comes from the same
  // entry: for /srv/site owned by user 1000 and a root-owned /srv/site/db, the answer is user
  // 1000.
  for (auto it = onTheWay.rbegin(); it != onTheWay.rend(); ++it)
    if (it->st_uid != 0) return std::optional<Identity>(Identity{it->st_uid, it->st_gid});
  return std::optional<Identity>(Identity{0, file.st_gid});
}

Identity serviceIdentity(const char* userName) {
  for (const char* name : {userName, "nobody"}) {
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
      return Identity{found->pw_uid, found->pw_gid};
  }
  return Identity{65534, 65534};
}

Status becomeIdentity(const Identity& id) {
  const std::string who = "user " + std::to_string(id.uid) + " group " + std::to_string(id.gid);
  auto fail = [&](const char* step, int err) {
    return Status::error("cannot become " + who + ": " + step + ": " + systemErrorText(err));
  };
  // Kernels without ambient capabilities have none to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return fail("clearing ambient capabilities", errno);
  __user_cap_data_struct caps[2] = {};
  if (!capsGet(caps)) return fail("capget", errno);
  // Securebits and the bounding set can be changed only while CAP_SETPCAP is held, so this comes
  // before setresuid, which clears the effective set when root becomes another user.
  if (caps[0].effective & (1u << CAP_SETPCAP)) {
    // A process that stays root would otherwise get every capability back
    // from the next program it runs.
    const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                               SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return fail("securebits", errno);
    // Reading the bounding set fails past the highest capability the kernel knows, which ends the
    // loop.
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return fail("capability bounds", errno);
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    // Groups first, then the group ids, then the user: each earlier step needs the privilege that
    // the later ones give up.
    if (::setgroups(0, nullptr) != 0) return fail("setgroups", errno);
    if (::setresgid(id.gid, id.gid, id.gid) != 0) return fail("setresgid", errno);
    if (::setresuid(id.uid, id.uid, id.uid) != 0) return fail("setresuid", errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  // Clears every set that is left, also for a process that was not root or that stays root.
  if (::syscall(SYS_capset, &header, none) != 0) return fail("capset", errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs", errno);
  if (root) {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    // Every id is read back so that a partial change is never taken for success; any mismatch is
    // reported as EPERM.
    if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || r != id.uid ||
        e != id.uid || s != id.uid || rg != id.gid || eg != id.gid || sg != id.gid ||
        ::getgroups(0, nullptr) != 0)
      return fail("checking the result", EPERM);
  }
  return Status();
}

Result<Identity> becomeDatabaseController(const std::string& databasePath) {
  Identity id{::geteuid(), ::getegid()};
  // Only root looks up the controller; any other user keeps its own ids.
  if (id.uid == 0) {
    Result<std::optional<Identity>> controller = controllerOf(databasePath);
    if (!controller.ok()) return controller.status();
    // No panel yet: nothing of the panel's to act for, and nothing that
    // root should open. The next start, after the panel appears, acts for
    // its owner.
    id = controller.value() ? *controller.value() : serviceIdentity();
  }
  if (Status s = becomeIdentity(id); !s.ok()) return s;
  return id;
}

}  // namespace hrb
