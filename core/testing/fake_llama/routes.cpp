/*
 * Serves the fake's HTTP routes and answers as its Script says. AsHandler wraps the router so
 * every request, matched or not, is first appended to the JSON-lines log and then dispatched to
 * Health, Models, Chat or the 404 fallback. Models and Chat check the bearer key; Chat parses the
 * body, saves any base64 data-URL images, then picks its reply by a shared counter. Log writes and
 * image numbering are serialized by one mutex.
 */
#include "testing/fake_llama/routes.hpp"

#include <chrono>
#include <fstream>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::fakellama {

namespace {

// pad puts that many spaces before the JSON, which keeps it valid JSON but lengthens the body; a
// negative pad counts as zero.
void AnswerJSON(http::Response& res, int status, const OrderedJson& body, int pad = 0) {
  res.status = status;
  res.SetContentType("application/json; charset=utf-8");
  res.body.assign(static_cast<size_t>(std::max(pad, 0)), ' ');
  res.body += DumpJSON(body, -1, false);
}

// The error object llama-server answers with.
void AnswerError(http::Response& res, int status, std::string_view message, std::string_view type) {
  OrderedJson err;
  err["code"] = status;
  err["message"] = message;
  err["type"] = type;
  AnswerJSON(res, status, OrderedJson{{"error", err}});
}

// Value of one base64 character, 0 to 63, or -1 for any other character.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padding optional; nullopt for any other character.
std::optional<std::string> DecodeBase64(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  // Bits are gathered six at a time, and each time eight or more are held the top eight become a
  // byte; for example "TWE" gives 'M' after 12 bits and 'a' after 18, with 2 bits left over and
  // dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Any other type is saved with the "bin" extension.
std::string Extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/png") return "png";
  return "bin";
}

}  // namespace

// The registered handlers capture this, so they call into this very object.
Routes::Routes(Script script, Setup setup) : script_(std::move(script)), setup_(std::move(setup)) {
  router_.Handle("GET", "/health", [this](http::Request& q, http::Response& r) { Health(q, r); });
  router_.Handle("GET", "/v1/models",
                 [this](http::Request& q, http::Response& r) { Models(q, r); });
  router_.Handle("POST", "/v1/chat/completions",
                 [this](http::Request& q, http::Response& r) { Chat(q, r); });
  router_.Fallback([](http::Request&, http::Response& r) {
    AnswerError(r, 404, "File Not Found", "not_found_error");
  });
}

http::Handler Routes::AsHandler() {
  // The returned handler captures this, so this Routes must outlive the server that calls it.
  return [this](http::Request& req, http::Response& res) {
    Log(req);
    router_.Serve(req, res);
  };
}

void Routes::Health(http::Request&, http::Response& res) {
  // never-ready mode answers 503 whatever HealthStatus says.
  int status = script_.Mode == ProcessMode::kNeverReady ? 503 : script_.HealthStatus;
  if (status == 200) {
    AnswerJSON(res, 200, OrderedJson{{"status", "ok"}});
    // call_once runs OnReady on the first 200 only, for example the SIGUSR1 of die-after-ready,
    // however often health is polled afterwards.
    if (setup_.OnReady) std::call_once(ready_, setup_.OnReady);
  } else {
    AnswerError(res, status, "Loading model", "unavailable_error");
  }
}

bool Routes::Authorized(const http::Request& req, http::Response& res) const {
  // An empty key lets every request pass; otherwise the header must be exactly "Bearer " followed
  // by the key.
  if (setup_.APIKey.empty() || req.headers.Get("Authorization") == "Bearer " + setup_.APIKey) {
    return true;
  }
  AnswerError(res, 401, "Invalid API Key", "authentication_error");
  return false;
}

void Routes::Models(http::Request& req, http::Response& res) const {
  if (!Authorized(req, res)) return;
  if (script_.Mode == ProcessMode::kHangModels) {
    // Blocks until the request's context is done, so the 503 may never reach the client.
    req.context.Wait();  // until the server shuts down
    AnswerError(res, 503, "shutting down", "unavailable_error");
    return;
  }
  if (script_.ModelsStatus != 200) {
    AnswerError(res, script_.ModelsStatus, "scripted failure", "server_error");
    return;
  }
  OrderedJson data = OrderedJson::array();
  std::vector<std::string> ids = script_.Models;
  // With no scripted models, the single id is the model name from the setup.
  if (ids.empty()) ids.push_back(setup_.ModelName);
  for (const auto& id : ids) {
    data.push_back(OrderedJson{{"id", id}, {"object", "model"}, {"owned_by", "llamacpp"}});
  }
  AnswerJSON(res, 200, OrderedJson{{"object", "list"}, {"data", data}});
}

void Routes::Chat(http::Request& req, http::Response& res) {
  if (!Authorized(req, res)) return;
  auto body = ParseJSON(req.body);
  if (!body || !body->is_object()) {
    AnswerError(res, 400, "the request body is not a JSON object", "invalid_request_error");
    return;
  }
  SaveImages(*body);

  size_t n = chats_.fetch_add(1);
  // The nth chat gets the nth reply and every later chat the last one; with two replies the third
  // and fourth chats both get the second. This relies on Replies holding at least one entry.
  const Reply& reply = script_.Replies[std::min(n, script_.Replies.size() - 1)];
  if (reply.DelayMs > 0) req.context.SleepFor(std::chrono::milliseconds(reply.DelayMs));
  // A scripted raw body goes out as given after its padding, with no error wrapping even for a
  // non-2xx status.
  if (reply.Body) {
    res.status = reply.Status;
    res.SetContentType("application/json; charset=utf-8");
    res.body.assign(static_cast<size_t>(std::max(reply.Pad, 0)), ' ');
    res.body += *reply.Body;
    return;
  }
  // Without a raw body, any non-2xx status turns into llama-server's error object.
  if (reply.Status < 200 || reply.Status > 299) {
    AnswerError(res, reply.Status, "scripted failure", "server_error");
    return;
  }
  OrderedJson message;
  message["role"] = "assistant";
  // ContentJSON is JSON text placed as is, so the content can be a string, null or any other value
  // the script gives.
  message["content"] = RawJSON(reply.ContentJSON);
  OrderedJson choice;
  choice["index"] = 0;
  choice["finish_reason"] = reply.FinishReason;
  choice["message"] = message;
  OrderedJson answer;
  // Ids count from 1: the first chat is chatcmpl-fake-1.
  answer["id"] = fmt::format("chatcmpl-fake-{}", n + 1);
  answer["object"] = "chat.completion";
  answer["created"] = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The model falls back to the setup's model name unless the reply names one or omits the field.
  if (!reply.OmitModel) answer["model"] = reply.Model.value_or(setup_.ModelName);
  answer["choices"] = OrderedJson::array({choice});
  answer["usage"] =
      OrderedJson{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
  AnswerJSON(res, reply.Status, answer, reply.Pad);
}

void Routes::Log(const http::Request& req) {
  // With no log path nothing is written, but the request is still routed.
  if (script_.LogPath.empty()) return;
  OrderedJson headers = OrderedJson::object();
  for (const auto& [k, v] : req.headers.All()) {
    // Repeated header names are joined with ", " so the log keeps one value per name.
    if (headers.contains(k)) {
      headers[k] = headers[k].get<std::string>() + ", " + v;
    } else {
      headers[k] = v;
    }
  }
  OrderedJson line;
  line["method"] = req.method;
  line["path"] = req.path;
  line["headers"] = headers;
  line["body"] = req.body;
  std::lock_guard g(mu_);
  // The file is reopened in append mode for each line under the lock, so lines from concurrent
  // requests do not interleave.
  std::ofstream(script_.LogPath, std::ios::app) << DumpJSON(line, -1, false) << "\n";
}

void Routes::SaveImages(const Json& body) {
  // Nothing is saved without an images folder or a messages array; malformed messages and parts
  // are skipped, not rejected.
  if (script_.ImagesDir.empty() || !body.contains("messages") || !body["messages"].is_array()) {
    return;
  }
  for (const Json& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const Json& part : m["content"]) {
      if (!part.is_object() || part.value("type", "") != "image_url") continue;
      const Json& image = part.value("image_url", Json::object());
      std::string url = image.is_object() ? image.value("url", "") : "";
      // "data:<mime>;base64,<data>"
      size_t semi = url.find(";base64,");
      if (!StartsWith(url, "data:") || semi == std::string::npos) continue;
      // semi + 8 skips ";base64,"; data that is not base64 skips only that image.
      auto bytes = DecodeBase64(std::string_view(url).substr(semi + 8));
      if (!bytes) continue;
      // The MIME type sits between "data:" and ";base64,", as image/png in
      // "data:image/png;base64,...".
      std::string ext = Extension(std::string_view(url).substr(5, semi - 5));
      std::lock_guard g(mu_);
      // Images are numbered from 1 across all chats, so the first one saved is 1.jpg or 1.png.
      std::ofstream(fmt::format("{}/{}.{}", script_.ImagesDir, ++images_, ext), std::ios::binary)
          << *bytes;
    }
  }
}

}  // namespace qor::fakellama
