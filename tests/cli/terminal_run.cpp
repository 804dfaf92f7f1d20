// A program run on a pseudo-terminal, and the minimal terminal that replays it.
#include "terminal_run.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process.h"

using namespace std::chrono_literals;

// Opens the terminal pair, records its settings while no child can have changed them, then forks
// the program onto the slave side. The parent keeps the slave open too, so a test can still query
// the settings after the child has ended.
TerminalRun::TerminalRun(const std::vector<std::string> &arguments,
                         const TerminalOptions &options) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  tcgetattr(slave, &initial);
  int fds[2] = {-1, -1};
  if (!options.errorToTerminal && pipe(fds) != 0) std::abort();
  const std::string program = options.program.empty() ? TarvenBinary() : options.program;
  started_ = std::chrono::steady_clock::now();
  child = fork();
  if (child == 0) {
    // A new session comes first: only a session leader without a controlling terminal can take one
    // with TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(options.errorToTerminal ? slave : fds[1], 2);
    close(master);
    close(slave);
    if (!options.errorToTerminal) close(fds[0]), close(fds[1]);
    ExecChild(program, arguments, options.environment);
  }
  // Non-blocking reads let Drain stop at an empty terminal instead of waiting for output.
  fcntl(master, F_SETFL, O_NONBLOCK);
  if (!options.errorToTerminal) {
    close(fds[1]);
    errPipe = fds[0];
    fcntl(errPipe, F_SETFL, O_NONBLOCK);
  }
}

TerminalRun::~TerminalRun() {
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  close(master);
  close(slave);
  if (errPipe >= 0) close(errPipe);
}

void TerminalRun::Drain() {
  char chunk[4096];
  ssize_t got;
  while ((got = read(master, chunk, sizeof chunk)) > 0)
    screen.append(chunk, static_cast<size_t>(got));
  if (errPipe >= 0)
    while ((got = read(errPipe, chunk, sizeof chunk)) > 0)
      err.append(chunk, static_cast<size_t>(got));
}

bool TerminalRun::WaitFor(const std::string &text) {
  for (int i = 0; i < 2000; ++i) {
    Drain();
    if (screen.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int TerminalRun::Wait() {
  // 6000 rounds of 10 ms make the 60 s. Draining in each round keeps a child with much output from
  // blocking on a full terminal or pipe.
  for (int i = 0; i < 6000; ++i) {
    Drain();
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      // The pid is reaped, so the destructor must not signal it; after a timeout it stays set and
      // the destructor kills the child.
      child = -1;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      std::this_thread::sleep_for(20ms);
      Drain();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Two forks: the leader takes the terminal and its group is the foreground one, while the run
// moves to another group. The leader stays as parent, since an orphaned group would not be stopped
// by terminal access.
int RunInTheBackground(int slave, const std::vector<std::string> &arguments,
                       bool onlyErrorToTerminal) {
  const std::string program = TarvenBinary();
  const pid_t leader = fork();
  if (leader == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const pid_t run = fork();
    if (run == 0) {
      setpgid(0, 0);  // a group of its own, not the terminal's foreground group
      const int other = onlyErrorToTerminal ? open("/dev/null", O_RDWR) : slave;
      dup2(other, 0);
      dup2(other, 1);
      dup2(slave, 2);
      ExecChild(program, arguments, {});
    }
    int status = 0;
    // WUNTRACED reports a stopped run as well; without it this wait would hang.
    if (waitpid(run, &status, WUNTRACED) != run) _exit(126);
    if (WIFSTOPPED(status)) {
      kill(run, SIGKILL);
      _exit(125);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
  }
  int status = 0;
  if (waitpid(leader, &status, 0) != leader || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Overwrites in place: "abc", two backspaces and "X" give "aXc", with column at 2.
void Screen::Put(char c) {
  std::string &line = lines.back();
  if (c == '\r') {
    column = 0;
  } else if (c == '\n') {
    lines.emplace_back();
    column = 0;
  } else if (c == '\b') {
    if (column > 0) --column;
  } else {
    if (line.size() <= column) line.resize(column + 1, ' ');
    line[column++] = c;
  }
}

void Screen::Put(const std::string &bytes) {
  for (char c : bytes) Put(c);
}

std::vector<std::string> Screen::Text() const {
  std::vector<std::string> text;
  for (const std::string &line : lines) {
    const size_t end = line.find_last_not_of(' ');
    text.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
  }
  return text;
}
