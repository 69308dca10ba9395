// The fake llama-server's HTTP side: /health, /v1/models and
// /v1/chat/completions answered from a Script, every request logged first.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "internal/http/http.hpp"
#include "testing/fake_llama/script.hpp"

namespace qor::fakellama {

struct Setup {
  // Set: every /v1/ request must carry "Authorization: Bearer <key>"
  // (401 otherwise); /health never asks for it.
  std::string APIKey;
  // The model name answers report when the script names none.
  std::string ModelName = "fake-model";
  // Called once, after the first /health answer of 200 has been made
  // (die-after-ready).
  std::function<void()> OnReady;
};

// Handlers run on the server's worker threads at once.
class Routes {
 public:
  Routes(Script script, Setup setup);
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Logs the request, then routes it. The Routes must outlive it.
  http::Handler AsHandler();

 private:
  void Health(http::Request& req, http::Response& res);
  void Models(http::Request& req, http::Response& res) const;
  void Chat(http::Request& req, http::Response& res);
  bool Authorized(const http::Request& req, http::Response& res) const;
  void Log(const http::Request& req);
  void SaveImages(const Json& body);

  const Script script_;
  const Setup setup_;
  http::Router router_;
  std::atomic<size_t> chats_{0};
  std::once_flag ready_;
  std::mutex mu_;
  // Guarded by mu_ (with the log file's appends):
  int images_ = 0;
};

}  // namespace qor::fakellama
