// Permission checks for tests that may run as root, which passes them all:
// under root the check runs in a child process that has taken the identity
// of the unprivileged user nobody first.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "kestrelix/error.h"

namespace kestrelix::test {

// The user and group id of nobody.
inline constexpr uid_t kNobody = 65534;

// Under root, gives `path` and everything below it to nobody, so that a body
// run by as_unprivileged owns them; otherwise they are the caller's already.
inline void hand_over(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  ::lchown(path.c_str(), kNobody, kNobody);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::recursive_directory_iterator(path)) {
    ::lchown(entry.path().c_str(), kNobody, kNobody);
  }
}

// What `body` returns, computed by a user that permission checks apply to:
// this process unless it runs as root, else a child that first takes uid and
// gid 65534 and drops every supplementary group. Fails when the child cannot
// change its identity or ends without an answer.
inline Result<std::string> as_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The first byte tells whether the identity changed; the rest is the answer.
    std::string out = "1";
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      out = std::string("0take uid ") + std::to_string(kNobody) + ": " + std::strerror(errno);
    } else {
      out += body();
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) {
    return Error("the unprivileged child ended without an answer (wait status " +
                 std::to_string(status) + ")");
  }
  if (got.front() != '1') return Error(got.substr(1));
  return got.substr(1);
}

}  // namespace kestrelix::test
