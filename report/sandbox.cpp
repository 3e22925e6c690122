#include "report/sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hrb {

namespace {

// Landlock's interface, written out here so that the build does not depend
// on how recent the system's kernel headers are; the kernel tells which
// version it speaks.
constexpr long kLandlockCreateRuleset = 444;
constexpr long kLandlockAddRule = 445;
constexpr long kLandlockRestrictSelf = 446;
constexpr uint32_t kLandlockCreateRulesetVersion = 1u << 0;
constexpr int kLandlockRulePathBeneath = 1;
constexpr uint64_t kExecute = 1u << 0, kReadFile = 1u << 2, kReadDir = 1u << 3;
constexpr uint64_t kAbi1Access = (1u << 13) - 1;  // execute to make-symlink
constexpr uint64_t kRefer = 1u << 13, kTruncate = 1u << 14, kIoctlDev = 1u << 15;
constexpr uint64_t kScopeAbstractUnix = 1u << 0, kScopeSignal = 1u << 1;

struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

Status landlockError(const char* step) {
  return Status::error(std::string("landlock ") + step + ": " + systemErrorText(errno));
}

// Lets the process read only beneath the given paths and write nowhere.
Status restrictFiles(const std::vector<std::string>& readable) {
  // No Landlock: a kernel built without it (ENOSYS), booted with it off
  // (EOPNOTSUPP), or a container whose manager filters the call (EPERM, as
  // systemd-nspawn and older container runtimes do). The allowlist below
  // still holds there; any later refusal is an error.
  const long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, kLandlockCreateRulesetVersion);
  if (abi < 0)
    return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ? Status()
                                                                    : landlockError("version");
  RulesetAttr attr{kAbi1Access, 0, 0};
  size_t attrSize = sizeof attr.handledAccessFs;
  if (abi >= 2) attr.handledAccessFs |= kRefer;
  if (abi >= 3) attr.handledAccessFs |= kTruncate;
  if (abi >= 4) attrSize += sizeof attr.handledAccessNet;  // the network stays open
  if (abi >= 5) attr.handledAccessFs |= kIoctlDev;
  if (abi >= 6) {
    // Nor can it signal processes or reach abstract sockets outside itself.
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    attrSize += sizeof attr.scoped;
  }
  const int ruleset = static_cast<int>(::syscall(kLandlockCreateRuleset, &attr, attrSize, 0));
  if (ruleset < 0) return landlockError("create ruleset");
  Status result;
  for (const std::string& path : readable) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // absent here: nothing to allow
    struct stat st;
    PathBeneathAttr rule{kReadFile, fd};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) rule.allowedAccess |= kReadDir;
    const long added = ::syscall(kLandlockAddRule, ruleset, kLandlockRulePathBeneath, &rule, 0);
    ::close(fd);
    if (added != 0) {
      result = landlockError(("add rule for " + path).c_str());
      break;
    }
  }
  if (result.ok() && ::syscall(kLandlockRestrictSelf, ruleset, 0) != 0)
    result = landlockError("restrict self");
  ::close(ruleset);
  return result;
}

// Everything else ends the process: a call this list lacks is a fault to
// be seen (the agent reports the helper "ended by signal 31"), never a
// silently different exchange.
constexpr const char* kAllowed[] = {
    // Files, already open or opened read-only beneath what Landlock allows.
    "read",
    "readv",
    "pread64",
    "write",
    "writev",
    "close",
    "close_range",
    "lseek",
    "openat",
    "open",
    "access",
    "faccessat",
    "faccessat2",
    "fstat",
    "newfstatat",
    "stat",
    "lstat",
    "statx",
    "readlink",
    "readlinkat",
    "getdents64",
    "fcntl",
    "dup",
    "dup2",
    "dup3",
    "pipe",
    "pipe2",
    "eventfd2",
    "getcwd",
    // Memory, including the libraries that name lookup loads.
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    "map_shadow_stack",
    // Threads (the resolver's) and waiting.
    "futex",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "gettid",
    "sched_yield",
    "sched_getaffinity",
    "exit",
    "exit_group",
    "restart_syscall",
    "nanosleep",
    "clock_nanosleep",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "epoll_pwait2",
    // Signals, its own only.
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigpending",
    "sigaltstack",
    // What it may know of itself and the host.
    "getpid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "getgroups",
    "uname",
    "sysinfo",
    "getrandom",
    // Sockets it made itself (see socket below).
    "connect",
    "getsockname",
    "getpeername",
    "getsockopt",
    "setsockopt",
    "sendto",
    "recvfrom",
    "sendmsg",
    "recvmsg",
    "sendmmsg",
    "recvmmsg",
    "shutdown",
};

Status filterSystemCalls() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) return Status::error("seccomp: cannot make a filter");
  int rc = 0;
  auto allow = [&](const char* name, unsigned count = 0, scmp_arg_cmp a = {}, scmp_arg_cmp b = {},
                   uint32_t action = SCMP_ACT_ALLOW) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (rc != 0 || nr == __NR_SCMP_ERROR) return;  // not a call of this kernel's ABI
    const scmp_arg_cmp args[2] = {a, b};
    rc = seccomp_rule_add_array(ctx, action, nr, count, args);
  };
  for (const char* name : kAllowed) allow(name);
  // Threads, never new processes; glibc falls back from clone3, whose flags
  // a filter cannot read, to clone.
  allow("clone", 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  allow("clone3", 0, {}, {}, SCMP_ACT_ERRNO(ENOSYS));
  const pid_t self = ::getpid();
  allow("tgkill", 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self)));
  allow("kill", 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self)));
  // Internet sockets only. glibc asks for a netlink socket (which addresses
  // the host has) and a local one (nscd, systemd-resolved) on the way to
  // DNS, and goes on without them: they are refused, not fatal.
  allow("socket", 1, SCMP_A0(SCMP_CMP_EQ, AF_INET));
  allow("socket", 1, SCMP_A0(SCMP_CMP_EQ, AF_INET6));
  allow("socket", 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX), {}, SCMP_ACT_ERRNO(EACCES));
  allow("socket", 1, SCMP_A0(SCMP_CMP_EQ, AF_NETLINK), {}, SCMP_ACT_ERRNO(EACCES));
  allow("socketpair", 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
  // Limits it may read, not raise.
  allow("prlimit64", 1, SCMP_A2(SCMP_CMP_EQ, 0));
  allow("getrlimit");
  for (unsigned long request : {TCGETS, FIONREAD, FIONBIO})
    allow("ioctl", 1, SCMP_A1(SCMP_CMP_EQ, request));
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) return Status::error("seccomp: " + systemErrorText(-rc));
  return Status();
}

}  // namespace

std::vector<std::string> uploadReadablePaths(const std::string& caFile) {
  std::vector<std::string> paths = {
      // The trust store and OpenSSL's configuration.
      "/etc/ssl", "/usr/lib/ssl", "/usr/share/ca-certificates", "/usr/local/share/ca-certificates",
      // Name lookup: glibc's files, and where resolv.conf may point.
      "/etc/hosts", "/etc/resolv.conf", "/etc/host.conf", "/etc/nsswitch.conf", "/etc/gai.conf",
      "/etc/services", "/etc/protocols", "/etc/ld.so.cache", "/etc/localtime",
      "/run/systemd/resolve", "/run/resolvconf", "/usr/share/zoneinfo",
      // Libraries, NSS modules among them, and libpsl's list.
      "/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib", "/usr/share/publicsuffix"};
  if (!caFile.empty()) paths.push_back(caFile);
  return paths;
}

Status confineUploadHelper(const std::vector<std::string>& readable) {
  auto fail = [](const std::string& cause) {
    return Status::error("cannot confine the upload helper: " + cause);
  };
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail("no_new_privs: " + systemErrorText(errno));
  // Started by root, it would hold root's capabilities; it needs none.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return fail("capset: " + systemErrorText(errno));
  if (Status s = restrictFiles(readable); !s.ok()) return fail(s.text());
  if (Status s = filterSystemCalls(); !s.ok()) return fail(s.text());
  return Status();
}

}  // namespace hrb
