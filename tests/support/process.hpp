// A child process for tests: arguments, environment and working directory chosen by the
// test, standard input fed through a pipe, standard output and standard error captured
// separately and read line by line with deadlines, signals, and a bounded wait for the
// exit. Nothing here waits without a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::test {

struct ProcessSpec {
  std::string program;  // path of the executable
  std::vector<std::string> args;  // after the program name
  bool inheritEnv = true;
  // Changes to the environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: the test's own
};

enum class Stream { Out, Err };

class Process {
 public:
  using ms = std::chrono::milliseconds;

  explicit Process(const ProcessSpec& procSpec);  // throws std::runtime_error when it cannot start
  ~Process();                                 // kills a process still running, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  bool writeStdin(std::string_view text);
  void closeStdin();

  // The next whole line (without its line feed) of the stream; nullopt when none arrives
  // within the timeout or the stream ended first. A last line without a line feed is
  // returned once the stream has ended.
  std::optional<std::string> readLine(Stream s, ms timeout);
  // Waits until everything captured on the stream contains needle.
  bool waitForText(Stream s, std::string_view needle, ms timeout);
  // Everything captured so far (not consumed by readLine).
  std::string text(Stream s) const;
  // Waits until the stream has ended (the child and every holder closed it).
  bool waitForEnd(Stream s, ms timeout);

  void signal(int sig);
  // The exit status (0..255), or 128 + the signal number when a signal ended it;
  // nullopt when it is still running at the deadline.
  std::optional<int> wait(ms timeout);
  bool running();

 private:
  struct Capture {
    std::string data;
    size_t lineCursor = 0;
    bool ended = false;
  };
  void readerLoop(int fd, Capture& c);
  Capture& cap(Stream s) { return s == Stream::Out ? out_ : err_; }
  const Capture& cap(Stream s) const { return s == Stream::Out ? out_ : err_; }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  int stop_ = -1;  // eventfd that ends the reader threads
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Capture out_, err_;
  std::thread outReader_, errReader_;
};

struct RunResult {
  std::optional<int> status;  // nullopt: killed at the deadline
  std::string out;
  std::string err;
};
// Starts the process, writes input and closes standard input, waits for the exit (at
// most timeout; then kills it) and for both streams to end.
RunResult runProcess(const ProcessSpec& procSpec, std::string_view input = {}, Process::ms timeout = Process::ms(20000));

}  // namespace kiv::test
