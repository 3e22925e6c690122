#include "report/uploader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

extern char** environ;

namespace hrb {

namespace {

// The helper has its own 30-second limit; this only guards against a helper
// that hangs for reasons of its own.
constexpr std::chrono::seconds kHelperGrace{15};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string defaultUploadHelper() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "hrb-agent-upload";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "hrb-agent-upload";
}

Status postFormViaHelper(const std::string& helperPath, const UploadOptions& options,
                         const std::string& body) {
  auto fail = [&](const std::string& cause) {
    return Status::error("Post \"" + options.url + "\": " + cause);
  };
  // Sockets rather than pipes: a helper that dies early makes our send fail
  // with EPIPE instead of raising SIGPIPE in the agent.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    int err = errno;
    closeFd(in[0]), closeFd(in[1]), closeFd(out[0]), closeFd(out[1]);
    return fail("cannot start upload helper: " + systemErrorText(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv = {helperPath, options.url,
                                   std::to_string(options.timeout.count())};
  if (!options.caFile.empty()) argv.push_back(options.caFile);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, helperPath.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(in[1]);
  closeFd(out[1]);
  if (rc != 0) {
    closeFd(in[0]), closeFd(out[0]);
    return fail("cannot start upload helper " + helperPath + ": " + systemErrorText(rc));
  }

  size_t sent = 0;
  while (sent < body.size()) {
    ssize_t n = ::send(in[0], body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the helper is gone; its verdict (or none) says why
    sent += static_cast<size_t>(n);
  }
  closeFd(in[0]);

  std::string verdict;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout + kHelperGrace;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    verdict.append(buf, static_cast<size_t>(n));
  }
  closeFd(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return fail("upload helper did not finish in time");
  if (verdict == "ok\n") return Status();
  if (verdict.rfind("error\n", 0) == 0) return Status::error(verdict.substr(6));
  if (WIFSIGNALED(status))
    return fail("upload helper ended by signal " + std::to_string(WTERMSIG(status)));
  return fail("upload helper ended with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace hrb
