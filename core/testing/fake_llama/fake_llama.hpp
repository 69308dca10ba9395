// Starts the fake llama-server (main.cpp) for a test and reads what it saw.
//
//   auto fake = fakellama::FakeLlama::Start({.Replies = R"(["hello"])"});
//   openai::Client c{.BaseURL = (*fake)->BaseURL()};
//   ... (*fake)->Requests()[0].Body ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/http.hpp"
#include "testing/temp_dir.hpp"

namespace qor::fakellama {

// The built fake's path.
std::string BinaryPath();

struct Options {
  // --api-key; empty = none asked for.
  std::string APIKey;
  // FAKE_LLAMA_REPLIES (script.hpp); empty = the default answer.
  std::string Replies;
  // Further "NAME=value" entries for its environment (FAKE_LLAMA_MODELS,
  // FAKE_LLAMA_HEALTH_STATUS, ...).
  std::vector<std::string> Env;
  // Run as the engine (model files required) instead of --external, with
  // these arguments after --host and --port.
  std::vector<std::string> EngineArgs;
  bool External = true;
};

// One request as the fake logged it.
struct LoggedRequest {
  std::string Method;
  std::string Path;
  http::Headers Headers;
  std::string Body;
};

// The fake on a free loopback port, with a request log and an image folder
// of its own. Stopped (SIGTERM, then killed) when the object goes.
class FakeLlama {
 public:
  // Starts it and waits up to 10 s for it to listen.
  static Result<std::unique_ptr<FakeLlama>> Start(Options options = {});
  ~FakeLlama();
  FakeLlama(const FakeLlama&) = delete;
  FakeLlama& operator=(const FakeLlama&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;
  // Every request so far, in the order they came.
  std::vector<LoggedRequest> Requests() const;
  // Where the images of chat requests are saved ("1.jpg", "2.png", ...).
  const std::string& ImagesDir() const { return images_dir_; }
  childproc::Process& Process() { return *proc_; }

 private:
  FakeLlama() = default;
  testutil::TempDir dir_{"qor-fake-llama"};
  std::string log_path_;
  std::string images_dir_;
  std::unique_ptr<childproc::Process> proc_;
  int port_ = 0;
};

}  // namespace qor::fakellama
