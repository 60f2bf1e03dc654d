/*
 * Runs a child program with its standard streams on pipes. The constructor forks and learns
 * through a fourth pipe whether the exec worked; two reader threads then drain output and error
 * into captures guarded by mu_ and wake waiters through cv_. The line and text calls look at those
 * captures, not at the pipes, while the exit status comes from polling waitpid and is cached in
 * status_. runProcess strings these steps together for a one-shot run.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kiv::test {

namespace {

// The spec's changes go in after the inherited variables, so they win over them. The map holds one
// entry per name.
std::vector<std::string> buildEnv(const ProcessSpec& procSpec) {
  std::map<std::string, std::string> vars;
  if (procSpec.inheritEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      // Splitting at the first equals sign keeps later ones in the value: A=b=c gives A and b=c.
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : procSpec.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

Process::Process(const ProcessSpec& procSpec) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a child that has gone must fail, not kill the test
  std::vector<std::string> argvS;
  argvS.push_back(procSpec.program);
  for (const auto& a : procSpec.args) argvS.push_back(a);
  // The pointers refer into argvS, so that vector must be complete before they are taken. Both
  // arrays are built before the fork because allocating in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = buildEnv(procSpec);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2], status[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  makePipe(status);  // carries errno of a failed exec

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!procSpec.cwd.empty() && ::chdir(procSpec.cwd.c_str()) != 0) {
      int e = errno;
      [[maybe_unused]] auto r = ::write(status[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto r = ::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  // A successful execve closes the child's end of the status pipe, so the read gives 0 bytes; a
  // failed chdir or exec sends its errno first and n is positive. Had the parent kept its own
  // write end open, the read would not see the end.
  int childErr = 0;
  ssize_t n;
  do n = ::read(status[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(status[0]);
  stdin_ = in[1];
  // A constructor that throws gets no destructor call, so the pipes are closed and the child is
  // reaped here.
  if (n > 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(stdin_);
    int st;
    ::waitpid(pid_, &st, 0);
    throw std::runtime_error("cannot start " + procSpec.program + ": " + std::strerror(childErr));
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  int outFd = out[0], errFd = err[0];
  outReader_ = std::thread([this, outFd] { readerLoop(outFd, out_); });
  errReader_ = std::thread([this, errFd] { readerLoop(errFd, err_); });
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(ms(10000));
  }
  closeStdin();
  // Readers stop at the end of their stream, or here if a grandchild still holds it.
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, ms(2000), [&] { return out_.ended && err_.ended; });
  }
  // Neither reader reads the eventfd, so one write wakes both and it stays readable until they are
  // joined; stop_ must stay open until then.
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(stop_, &one, sizeof one);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  ::close(stop_);
}

void Process::readerLoop(int fd, Capture& c) {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    // A hang-up without POLLIN also comes here: the read then returns 0 and ends the loop. The
    // lock is taken after the read, so waiters are not held up by the pipe.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    c.data.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  c.ended = true;
  cv_.notify_all();
}

bool Process::writeStdin(std::string_view text) {
  if (stdin_ < 0) return false;
  while (!text.empty()) {
    ssize_t n = ::write(stdin_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

// With "a\nb" captured, the first call returns "a" and moves the cursor to 2; once the stream has
// ended the next returns "b", and the one after that nullopt. The data itself stays for text and
// waitForText.
std::optional<std::string> Process::readLine(Stream s, ms timeout) {
  std::unique_lock lk(mu_);
  Capture& c = cap(s);
  auto hasLine = [&] { return c.data.find('\n', c.lineCursor) != std::string::npos || c.ended; };
  if (!cv_.wait_for(lk, timeout, hasLine)) return std::nullopt;
  size_t nl = c.data.find('\n', c.lineCursor);
  if (nl == std::string::npos) {
    if (c.lineCursor >= c.data.size()) return std::nullopt;
    std::string rest = c.data.substr(c.lineCursor);
    c.lineCursor = c.data.size();
    return rest;
  }
  std::string line = c.data.substr(c.lineCursor, nl - c.lineCursor);
  c.lineCursor = nl + 1;
  return line;
}

bool Process::waitForText(Stream s, std::string_view needle, ms timeout) {
  std::unique_lock lk(mu_);
  Capture& c = cap(s);
  return cv_.wait_for(lk, timeout, [&] { return c.data.find(needle) != std::string::npos || c.ended; }) &&
         c.data.find(needle) != std::string::npos;
}

std::string Process::text(Stream s) const {
  std::lock_guard lk(mu_);
  return cap(s).data;
}

bool Process::waitForEnd(Stream s, ms timeout) {
  std::unique_lock lk(mu_);
  Capture& c = cap(s);
  return cv_.wait_for(lk, timeout, [&] { return c.ended; });
}

void Process::signal(int sig) {
  // Once the exit has been collected the kernel may reuse the pid, so no signal is sent then.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(ms timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(ms(5));
  }
}

bool Process::running() { return !wait(ms(0)); }

RunResult runProcess(const ProcessSpec& procSpec, std::string_view input, Process::ms timeout) {
  Process p(procSpec);
  if (!input.empty()) p.writeStdin(input);
  p.closeStdin();
  RunResult r;
  r.status = p.wait(timeout);
  // The result of the second wait is dropped, so r.status stays empty and a time-out can be told
  // from a child that a signal ended earlier.
  if (!r.status) {
    p.signal(SIGKILL);
    p.wait(Process::ms(5000));
  }
  p.waitForEnd(Stream::Out, Process::ms(2000));
  p.waitForEnd(Stream::Err, Process::ms(2000));
  r.out = p.text(Stream::Out);
  r.err = p.text(Stream::Err);
  return r;
}

}  // namespace kiv::test
