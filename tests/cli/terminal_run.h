#pragma once
// A program run with the slave side of a pseudo-terminal as its controlling
// terminal and standard streams (standard error the terminal too, or a
// pipe), and a minimal terminal to replay what it wrote there.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct TerminalOptions {
  std::string program;                   // "" runs the tool under test
  bool errorToTerminal = true;           // false: standard error is a pipe
  std::vector<std::string> environment;  // as in ProcessOptions
};

// The test keeps both sides of the terminal; the child is killed if it is
// still running when the run goes out of scope.
struct TerminalRun {
  int master = -1;
  int slave = -1;
  int errPipe = -1;
  pid_t child = -1;
  std::string screen;  // the terminal's bytes
  std::string err;     // the pipe's bytes
  termios initial{};   // the terminal's settings before the child starts
  double seconds = 0;  // from the start to the child's end

  explicit TerminalRun(const std::vector<std::string> &arguments,
                       const TerminalOptions &options = {});
  ~TerminalRun();
  TerminalRun(const TerminalRun &) = delete;
  TerminalRun &operator=(const TerminalRun &) = delete;

  // Reads what is there to read, without waiting.
  void Drain();
  // Until the screen holds the text; false after 20 s.
  bool WaitFor(const std::string &text);
  // Exit status, or 128 + signal; -1 when the child did not end in 60 s.
  int Wait();

 private:
  std::chrono::steady_clock::time_point started_;
};

// Runs the tool in a process group of its own, in the background of a new
// session whose controlling terminal is `slave`, with the terminal on all
// its standard streams or (`onlyErrorToTerminal`) on standard error alone,
// /dev/null on the others. The exit status; 125 when the terminal stopped
// the run, 124 when a signal ended it.
int RunInTheBackground(int slave, const std::vector<std::string> &arguments,
                       bool onlyErrorToTerminal = false);

// A minimal terminal: carriage return, backspace, line feed, overwrite.
struct Screen {
  std::vector<std::string> lines{""};
  size_t column = 0;
  void Put(char c);
  void Put(const std::string &bytes);
  // The lines without the spaces at their ends.
  std::vector<std::string> Text() const;
};
