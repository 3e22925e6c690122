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
#include <thread>
#include <vector>

namespace hrb {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> uploadHelperBeside(const std::string& exeLink) {
  char self[PATH_MAX];
  ssize_t n = ::readlink(exeLink.c_str(), self, sizeof self - 1);
  if (n <= 0)
    return Status::error("cannot find the upload helper: readlink " + exeLink + ": " +
                         systemErrorText(n < 0 ? errno : ENOENT));
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "hrb-agent-upload";
}

Status postFormViaHelper(const std::string& helperPath, const UploadOptions& options,
                         const std::string& body, std::chrono::milliseconds grace) {
  auto fail = [&](const std::string& cause) { return postError(options.url, cause); };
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
  // The helper gets the two pipes and standard error, nothing else the
  // process holds, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv = {helperPath, options.url, std::to_string(options.timeout.count()),
                                   std::to_string(body.size())};
  if (!options.caFile.empty()) argv.push_back(options.caFile);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Nothing of the agent's environment reaches the code that carries the
  // users' personal data: no SSLKEYLOGFILE, OPENSSL_CONF, proxy or preload.
  char* noEnvironment[] = {nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, helperPath.c_str(), &actions, nullptr, args.data(), noEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(in[1]);
  closeFd(out[1]);
  if (rc != 0) {
    closeFd(in[0]), closeFd(out[0]);
    return fail("cannot start upload helper " + helperPath + ": " + systemErrorText(rc));
  }

  // The body goes out while the verdict comes in, both under one deadline:
  // a helper that stops reading cannot hold the job beyond it.
  ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  if (body.empty()) closeFd(in[0]);
  std::string verdict;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout + grace;
  bool timedOut = false;
  while (out[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {in[0], POLLOUT, 0}};
    int ready = ::poll(p, in[0] >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      timedOut = true;  // cannot wait on the helper: give up on it
      break;
    }
    if (ready <= 0) continue;
    if (in[0] >= 0 && p[1].revents) {
      ssize_t n = ::send(in[0], body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // Done, or the helper is gone: its verdict (or none) says why.
      if (sent == body.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) closeFd(in[0]);
    }
    if (p[0].revents) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      verdict.append(buf, static_cast<size_t>(n));
    }
  }
  closeFd(in[0]);
  closeFd(out[0]);
  // The deadline holds for the helper's end too: one that closed its output
  // but goes on running is killed like one that never answered.
  int status = 0;
  while (!timedOut) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Once the endpoint has answered, the run is done: what becomes of the
  // rest of the response, or of the helper, no longer matters.
  const std::string answered = "answered\n";
  if (verdict.rfind(answered, 0) == 0) return Status();
  if (verdict == "ok\n") return Status();
  if (verdict.rfind("error\n", 0) == 0) return Status::error(verdict.substr(6));
  if (timedOut) return fail("upload helper did not finish in time");
  if (WIFSIGNALED(status))
    return fail("upload helper ended by signal " + std::to_string(WTERMSIG(status)));
  return fail("upload helper ended with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace hrb
