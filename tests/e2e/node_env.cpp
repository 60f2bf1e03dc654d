/*
 * Gives a test its own surroundings for running kiv-node. run() waits for the result while start()
 * hands back the live process, and both build on procSpec(), so program, environment and working
 * directory agree.
 */
#include "support/ports.hpp"
#include "node_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::e2e {

namespace fs = std::filesystem;

NodeBinary::NodeBinary() {
  fs::path built = fs::path(KIV_BIN_DIR) / "kiv-node";
  exe_ = dir_.path() / "kiv-node";
  std::error_code ec;
  fs::create_hard_link(built, exe_, ec);
  // Hard links cannot cross filesystems, so a temporary directory on another mount gets a full
  // copy; this overload throws if that fails too.
  if (ec) fs::copy_file(built, exe_);
}

NodeEnv::NodeEnv(bool ownBinary) {
  // Built once, by the first NodeEnv, even if that one asks for its own binary.
  static std::shared_ptr<NodeBinary> shared = std::make_shared<NodeBinary>();
  bin_ = ownBinary ? std::make_shared<NodeBinary>() : shared;
  fs::create_directories(dataDir());
  env["HOME"] = home();
  env["LC_ALL"] = std::nullopt;
  env["LC_MESSAGES"] = std::nullopt;
  env["LANG"] = std::nullopt;
}

ProcessSpec NodeEnv::procSpec(std::vector<std::string> args) const {
  ProcessSpec s;
  s.program = bin_->path().string();
  s.args = std::move(args);
  // Copied at each call, so changes to env reach only processes started afterwards.
  s.env = env;
  s.cwd = home();
  return s;
}

test::RunResult NodeEnv::run(std::vector<std::string> args, std::string_view input, Process::ms timeout) const {
  return test::runProcess(procSpec(std::move(args)), input, timeout);
}

std::unique_ptr<Process> NodeEnv::start(std::vector<std::string> args) const {
  return std::make_unique<Process>(procSpec(std::move(args)));
}

int freePort() { return kiv::test::freeLoopbackPort(); }

std::vector<std::string> offline(std::vector<std::string> more) {
  std::vector<std::string> args = {"--no-hub", "--seeds="};
  for (auto& m : more) args.push_back(std::move(m));
  return args;
}

}  // namespace kiv::e2e
