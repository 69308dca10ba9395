// What the fake llama-server answers, as a test scripts it through its
// environment. Every variable is optional:
//
//   FAKE_LLAMA_REPLIES        a JSON array: the n-th chat request gets the
//                             n-th reply, and the last one repeats. A reply is
//                             a string (the answer's content) or an object:
//                               "status"        HTTP status (200)
//                               "content"       message.content, sent as
//                                               given: a string, null, a list
//                                               of parts, any JSON value
//                               "parts"         a list of strings, sent as
//                                               that many "text" parts
//                               "body"          the whole answer body, sent
//                                               as is (status still applies)
//                               "model"         the answer's "model"; null
//                                               leaves the member out
//                               "finish_reason" ("stop")
//                               "delay_ms"      wait before answering
//                               "pad"           that many spaces before the
//                                               answer body (answers too
//                                               large for an environment
//                                               variable that still decode)
//                               "fill"          every "{fill}" in content
//                                               and body becomes that many
//                                               "x" (huge answers from a
//                                               short variable)
//                             Unset: one valid classification answer.
//   FAKE_LLAMA_MODELS         model ids of /v1/models, comma-separated
//                             (the model file's base name, else
//                             "fake-model").
//   FAKE_LLAMA_MODELS_STATUS  status of /v1/models (200).
//   FAKE_LLAMA_HEALTH_STATUS  status of /health (200; 503 reads "Loading
//                             model" as the real server says while loading).
//   FAKE_LLAMA_LOG            a file: each request is appended as one JSON
//                             line {"method","path","headers","body"} before
//                             it is answered.
//   FAKE_LLAMA_IMAGES         a folder: each image of a chat request, sent as
//                             a data URL, is saved there as "<n>.<ext>" (n
//                             counting from 1 over the server's life; jpg,
//                             png, else bin).
//   FAKE_LLAMA_MODE           how the process behaves (unset: normally):
//                               exit-now         prints its start-up lines
//                                                and exits with status 1
//                               never-ready      /health always answers 503
//                               ignore-term      SIGTERM does nothing (only
//                                                SIGINT or SIGKILL end it)
//                               die-after-ready  exits with status 1 soon
//                                                after its first /health 200
//                               hang-models      /v1/models never answers
//   FAKE_LLAMA_STARTUP_LINES  how many numbered start-up lines it prints on
//                             standard error, each ending in "\r\n" as a
//                             console program's may (20).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor::fakellama {

struct Reply {
  int Status = 200;
  // The answer's message.content as compact JSON text.
  std::string ContentJSON;
  // Set: the whole answer body instead of a chat completion.
  std::optional<std::string> Body;
  // nullopt: the server's model name; "" with OmitModel: no member.
  std::optional<std::string> Model;
  bool OmitModel = false;
  std::string FinishReason = "stop";
  int DelayMs = 0;
  int Pad = 0;
};

enum class ProcessMode { kNormal, kExitNow, kNeverReady, kIgnoreTerm, kDieAfterReady, kHangModels };

struct Script {
  ProcessMode Mode = ProcessMode::kNormal;
  int StartupLines = 20;
  std::vector<Reply> Replies;
  std::vector<std::string> Models;  // empty: the server's model name
  int ModelsStatus = 200;
  int HealthStatus = 200;
  std::string LogPath;
  std::string ImagesDir;
};

using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The script the environment describes; an unreadable variable fails with
// its name and the reason.
Result<Script> ScriptFromEnv(const Lookup& env);

// One reply from its JSON form (a string or an object as above).
Result<Reply> ReplyFromJSON(const Json& v);

}  // namespace qor::fakellama
