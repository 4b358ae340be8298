// Test support: the Python test server (testdata/test_server.py) on
// 127.0.0.1, plain or with TLS under a CA made by the openssl CLI. Header-only;
// include from *_test.cpp / benchmarks only. The including target defines
// ZV_TEST_SERVER_PY as the script's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace httpclient::testing {

// Runs a shell command; throws when it fails.
inline void mustRun(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// A CA and a server certificate for 127.0.0.1 and localhost, in dir.
struct TestCA {
  std::filesystem::path ca_file, cert_file, key_file;

  static TestCA Make(const std::filesystem::path& dir) {
    TestCA ca;
    const std::string d = dir.string();
    ca.ca_file = dir / "ca.pem";
    ca.cert_file = dir / "server.pem";
    ca.key_file = dir / "server.key";
    mustRun("cd '" + d + "' && " +
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=zv-test-ca -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile server.ext 2>/dev/null");
    return ca;
  }
};

// A test server script run by /usr/bin/python3 with args: it prints its port
// on the first line of its output. Stopped (SIGKILL) when the object goes.
class ScriptProcess {
 public:
  explicit ScriptProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/python3");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("spawn python");
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("test server did not start: " + args[1]);
  }
  ~ScriptProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The server process; stopped (SIGKILL) when the object goes.
class TestServer {
 public:
  struct Options {
    std::filesystem::path root;  // files served; empty: none
    const TestCA* tls = nullptr;
    std::filesystem::path log;   // request log; empty: none
  };

  explicit TestServer(const Options& o) : process_(arguments(o)) {
    const std::string scheme = o.tls != nullptr ? "https" : "http";
    base_ = scheme + "://127.0.0.1:" + std::to_string(port());
    localhost_base_ = scheme + "://localhost:" + std::to_string(port());
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return process_.port(); }
  // "http(s)://127.0.0.1:<port>" and the same with "localhost".
  const std::string& base() const { return base_; }
  const std::string& localhostBase() const { return localhost_base_; }

 private:
  static std::vector<std::string> arguments(const Options& o) {
    std::vector<std::string> args = {ZV_TEST_SERVER_PY};
    if (!o.root.empty()) args.insert(args.end(), {"--root", o.root.string()});
    if (o.tls != nullptr)
      args.insert(args.end(), {"--cert", o.tls->cert_file.string(), "--key", o.tls->key_file.string()});
    if (!o.log.empty()) args.insert(args.end(), {"--log", o.log.string()});
    return args;
  }

  ScriptProcess process_;
  std::string base_, localhost_base_;
};

}  // namespace httpclient::testing
