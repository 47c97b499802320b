#pragma once
// Starts the local service (tests/peer) with the gRPC fakes for the tests of
// this folder, and talks to its admin API. The interpreter comes from
// OZ_PEER_PYTHON; without it the tests that need the service skip.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace oz_grpc_test {

class Peer {
 public:
  static std::unique_ptr<Peer> start(const std::string& fakes) {
    const char* python = std::getenv("OZ_PEER_PYTHON");
    if (!python || !*python) return nullptr;
    auto p = std::unique_ptr<Peer>(new Peer);
    char tmpl[] = "/tmp/oz-grpc-peer-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    p->dir_ = tmpl;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The child gets this environment without ASAN_OPTIONS and LD_PRELOAD, and an inherited
    // PYTHONPATH goes after OZ_PEER_DIR: "PYTHONPATH=/a" becomes OZ_PEER_DIR, a colon, then /a.
    std::vector<std::string> env;
    std::string pythonpath = OZ_PEER_DIR;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("PYTHONPATH=", 0) == 0) pythonpath += ":" + kv.substr(11);
      else if (kv.rfind("ASAN_OPTIONS=", 0) != 0 && kv.rfind("LD_PRELOAD=", 0) != 0) env.push_back(kv);
    }
    env.push_back("PYTHONPATH=" + pythonpath);
    // Pointers are taken only once env is complete, since a later push_back could move the strings
    // they point into.
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {python, "-m", "ozpeer", "--state-dir", p->dir_, "--fakes", fakes};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&p->pid_, python, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With our copy of the write end closed, a child that exits early gives the read below end of
    // file instead of blocking it.
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      // Keeps the destructor from waiting for a process that was never started.
      p->pid_ = 0;
      return nullptr;
    }
    p->stdin_ = in[1];
    // A process executed later must not inherit this write end: while it held a copy, closing ours
    // would not give the service end of file.
    fcntl(p->stdin_, F_SETFD, FD_CLOEXEC);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // The child ended before writing anything; dropping p closes its input, reaps it and removes
    // its directory.
    if (line.empty()) return nullptr;
    p->ready = nlohmann::json::parse(line);
    p->admin_ = "http://127.0.0.1:" + std::to_string(p->ready["admin_port"].get<int>());
    return p;
  }

  ~Peer() {
    if (stdin_ >= 0) close(stdin_);  // the service ends when this pipe closes
    if (pid_ > 0) {
      // Waits up to about 5 s (100 times 50 ms). Once the loop has reaped the child, the next
      // waitpid returns -1, not 0, so no signal goes to a stale pid.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string ca() const { return ready["ca"].get<std::string>(); }
  // The fake and the key must exist in the ready line, because a const json cannot insert a
  // missing one.
  int port(const std::string& fake, const std::string& key = "port") const {
    return ready["fakes"][fake][key].get<int>();
  }

  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    CURL* e = curl_easy_init();
    std::string url = admin_ + path, out, payload = body.is_null() ? "" : body.dump();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      // libcurl does not copy this buffer, so payload must live until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(e);
    curl_easy_cleanup(e);
    // An empty answer becomes null JSON, from which log's lookup of "entries" yields null too,
    // which counts as empty.
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
  }
  nlohmann::json log(const std::string& fake) { return call("GET", "/admin/log?fake=" + fake)["entries"]; }
  void script(const std::string& fake, const std::string& key, const nlohmann::json& steps) {
    call("POST", "/admin/script", {{"fake", fake}, {"key", key}, {"steps", steps}});
  }
  void reset() { call("POST", "/admin/reset", nlohmann::json::object()); }

 private:
  Peer() = default;
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string dir_;
  std::string admin_;

 public:
  nlohmann::json ready;
};

}  // namespace oz_grpc_test
