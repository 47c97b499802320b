#pragma once
// Starts the local service (tests/peer) as a child process for the C++
// integration tests and talks to its admin API. The interpreter comes from
// OZ_PEER_PYTHON and the package from OZ_PEER_DIR (else the source tree's).
// Without OZ_PEER_PYTHON `start` gives nothing and the tests that need the
// service skip; a service that is configured but does not come up is an
// error, so that a broken fixture never passes as a skip.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "contract_utils/text.hpp"

extern char** environ;

namespace oz_test {

// The local service's package: OZ_PEER_DIR, else the source tree's.
std::string peer_dir();

class LocalService {
 public:
  // `fakes` is the service's --fakes list, for example "rest,auth".
  static std::unique_ptr<LocalService> start(const std::string& fakes) {
    const char* python = std::getenv("OZ_PEER_PYTHON");
    if (!python || !*python) return nullptr;
    auto s = std::unique_ptr<LocalService>(new LocalService);
    char tmpl[] = "/tmp/oz-peer-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("local service: no state folder");
    s->state_dir_ = tmpl;

    int in[2], out[2];
    if (pipe(in) != 0) throw std::runtime_error("local service: no pipe");
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("local service: no pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);

    // The child is a plain interpreter: the sanitizer settings of this test
    // binary are not for it.
    std::vector<std::string> env;
    std::string pythonpath = peer_dir();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("PYTHONPATH=", 0) == 0) pythonpath += ":" + kv.substr(11);
      else if (kv.rfind("ASAN_OPTIONS=", 0) != 0 && kv.rfind("LD_PRELOAD=", 0) != 0) env.push_back(kv);
    }
    env.push_back("PYTHONPATH=" + pythonpath);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {python, "-m", "ozpeer", "--state-dir", s->state_dir_, "--fakes", fakes};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&s->pid_, python, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      s->pid_ = 0;
      throw std::runtime_error(std::string("local service: cannot start ") + python);
    }
    s->stdin_ = in[1];
    fcntl(s->stdin_, F_SETFD, FD_CLOEXEC);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error("local service: it ended before it was ready (fakes " + fakes + ")");
    s->ready = nlohmann::json::parse(line);
    s->admin_ = "http://127.0.0.1:" + std::to_string(s->ready["admin_port"].get<int>());
    return s;
  }

  ~LocalService() {
    if (stdin_ >= 0) close(stdin_);  // the service ends when its parent's pipe closes
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    if (!state_dir_.empty()) std::filesystem::remove_all(state_dir_, ec);
  }

  // The test CA's certificate file.
  std::string ca() const { return ready["ca"].get<std::string>(); }
  int port(const std::string& fake, const std::string& key = "port") const {
    return ready["fakes"][fake][key].get<int>();
  }
  int https_port() const { return port("rest", "https_port"); }
  int http_port() const { return port("rest", "http_port"); }
  std::string https_origin() const { return "https://localhost:" + std::to_string(https_port()); }

  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    CURL* e = curl_easy_init();
    std::string url = admin_ + path, out, payload = body.is_null() ? "" : body.dump();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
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
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
  }

  // The requests one fake has seen, oldest first.
  nlohmann::json log(const std::string& fake = "rest") { return call("GET", "/admin/log?fake=" + fake)["entries"]; }
  // The answers of one route (or "*") of a fake, one step per request.
  void script(const std::string& fake, const std::string& key, const nlohmann::json& steps) {
    call("POST", "/admin/script", {{"fake", fake}, {"key", key}, {"steps", steps}});
  }
  void script(const std::string& key, const nlohmann::json& steps) { script("rest", key, steps); }
  void reset() { call("POST", "/admin/reset", nlohmann::json::object()); }
  nlohmann::json connections() { return call("GET", "/admin/rest/connections"); }
  // Whether the REST fake's connection `conn` is closed within `within`.
  bool connection_closes(int conn, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto open = connections()["open"];
      if (std::find(open.begin(), open.end(), conn) == open.end()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  LocalService() = default;
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string state_dir_;
  std::string admin_;

 public:
  nlohmann::json ready;
};

// Headers of a logged request, by lower-case name, in wire order.
inline std::vector<std::string> header_values(const nlohmann::json& entry, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : entry["headers"]) {
    if (contract_utils::ascii_lower(h[0].get<std::string>()) == name) out.push_back(h[1].get<std::string>());
  }
  return out;
}

}  // namespace oz_test
