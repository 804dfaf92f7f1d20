// Runs a program as a child process and collects its output and exit status.
#include "process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads one chunk at most per call, so RunProcess calls it only for a descriptor that poll has
// reported and the read does not stall the other streams. End of file and a read error both clear
// the flag, which takes the descriptor out of the next poll.
void Drain(int fd, std::string &into, bool &open) {
  char chunk[4096];
  ssize_t got = read(fd, chunk, sizeof chunk);
  if (got > 0) {
    into.append(chunk, static_cast<size_t>(got));
  } else {
    open = false;
  }
}

}  // namespace

void ExecChild(const std::string &program, const std::vector<std::string> &arguments,
               const std::vector<std::string> &environment) {
  for (const std::string &change : environment) {
    const size_t equals = change.find('=');
    if (equals == std::string::npos)
      unsetenv(change.c_str());
    else
      setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
  }
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  // execv finds the end of the arguments by this null; the pointers before it borrow from the
  // caller's strings, which live until the program image is replaced.
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

ProcessResult RunProcess(const std::string &program, const std::vector<std::string> &arguments,
                         const ProcessOptions &options) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Without this the child would hold a write end of its own input pipe and never see end of
    // file there.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
      _exit(126);
    if (options.memoryLimitBytes > 0) {
      rlimit limit = {static_cast<rlim_t>(options.memoryLimitBytes),
                      static_cast<rlim_t>(options.memoryLimitBytes)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.fileSizeLimitBytes > 0) {
      rlimit limit = {static_cast<rlim_t>(options.fileSizeLimitBytes),
                      static_cast<rlim_t>(options.fileSizeLimitBytes)};
      // An ignored signal stays ignored across execv, so the program gets a failed write instead
      // of being killed.
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    ExecChild(program, arguments, options.environment);
  }
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // reads would never reach end of file and the loop would last until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that exits without reading its input then makes write return -1, handled below,
  // instead of killing the caller. The setting is process-wide and remains after the return.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  bool inputOpen = true, outOpen = true, errOpen = true;
  if (options.input.empty()) {
    close(in[1]);
    inputOpen = false;
  } else {
    // A blocking write of a large input could wait on a child that is itself waiting for its full
    // output pipe to be drained.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  ProcessResult result;
  std::time_t deadline = std::time(nullptr) + options.timeoutSeconds;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inputOpen) fds[n++] = {in[1], POLLOUT, 0};
    // The 200 ms limit lets the deadline be checked even when the child is silent.
    poll(fds, static_cast<nfds_t>(n), 200);
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out[0]) Drain(out[0], result.out, outOpen);
      if (fds[i].fd == err[0]) Drain(err[0], result.err, errOpen);
      if (fds[i].fd == in[1]) {
        ssize_t put = write(in[1], options.input.data() + written, options.input.size() - written);
        if (put > 0) written += static_cast<size_t>(put);
        if (put < 0 || written == options.input.size()) {
          close(in[1]);
          inputOpen = false;
        }
      }
    }
    // Whole seconds, compared strictly: with a timeout of 60 begun at second 1000, the kill comes
    // once the clock shows 1061. The status is then 128 + 9 = 137, and the output collected so far
    // is kept.
    if (std::time(nullptr) > deadline) {
      kill(child, SIGKILL);
      break;
    }
  }
  if (inputOpen) close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

std::string TarvenBinary() { return TARVEN_BINARY; }

ProcessResult RunTarven(const std::vector<std::string> &arguments, const ProcessOptions &options) {
  return RunProcess(TarvenBinary(), arguments, options);
}
