/*
 * Forks a Python child with its stdin and stdout on pipes and talks to it line by line. The
 * constructor consumes the port line first, so command() then reads only what follows it. Nothing
 * pairs replies with requests, so calls must not overlap.
 */
#include "fake_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace velqor::testing {

FakeServer::FakeServer(const std::string& module, const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    if (chdir(VELQOR_SOURCE_DIR) != 0) _exit(127);
    std::vector<std::string> argv_s = {VELQOR_PYTHON, "-u", "-m", module};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers look into argv_s, which must not change from here on.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The fakes must not inherit sanitizer preloads meant for the test program.
    unsetenv("LD_PRELOAD");
    execv(VELQOR_PYTHON, argv.data());
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, reading from a dead child would block instead of ending.
  close(from_child[1]);
  out_ = fdopen(from_child[0], "r");
  in_ = fdopen(to_child[1], "w");
  char line[256];
  if (!std::fgets(line, sizeof line, out_) || std::sscanf(line, "PORT %hu", &port_) != 1) {
    throw std::runtime_error("fake server " + module + " did not report its port");
  }
}

FakeServer::~FakeServer() {
  if (in_) std::fclose(in_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_) std::fclose(out_);
}

std::string FakeServer::command(const std::string& line) {
  std::fputs((line + "\n").c_str(), in_);
  // A pipe stream is fully buffered: unflushed, the line would stay here while both sides wait.
  std::fflush(in_);
  std::string reply;
  char buf[4096];
  // A 5000-character reply takes two reads; end of file returns what has arrived, perhaps nothing.
  while (std::fgets(buf, sizeof buf, out_)) {
    reply += buf;
    if (!reply.empty() && reply.back() == '\n') break;
  }
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

}  // namespace velqor::testing
