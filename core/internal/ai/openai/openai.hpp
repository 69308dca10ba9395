// The one client through which the tracker talks to a chat-completions
// server that speaks the OpenAI protocol: the built-in llama-server and the
// user's own server. Every call is one HTTP request and one JSON answer,
// without retries; the callers decide what a failure means.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/http/client.hpp"

namespace qor::openai {

// At most this much of an answer body is read; the rest is dropped.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;
// The share of an error answer's body that StatusError keeps.
inline constexpr size_t kErrorSnippetBytes = 500;
// "max_tokens" when a request asks for 0 or less.
inline constexpr int kDefaultMaxTokens = 300;

// One chat turn.
struct Message {
  std::string Role;  // "system", "user" or "assistant"
  std::string Text;
  std::string Image;      // image bytes sent with the turn; empty = none
  std::string ImageMIME;  // empty = "image/jpeg"
};

struct ChatRequest {
  std::vector<Message> Messages;  // at least one
  std::string Schema;             // a JSON Schema for the answer; empty = none
  std::string SchemaName;         // empty = "answer"
  int MaxTokens = 0;              // 0 or less = kDefaultMaxTokens
  double Temperature = 0;
};

struct ChatResult {
  std::string Text;          // the answer text ("" for a null or empty content)
  std::string Model;         // as the server reports it; "" when it sends none
  std::string FinishReason;  // the first choice's
};

// The payload of the error for an answer whose status is not 2xx; find it
// with As<StatusError>(err).
struct StatusError {
  int Code = 0;
  // The answer body with white space collapsed, cut to 500 bytes and "…".
  std::string Body;

  // "server answered 404 Not Found" and, when Body is not empty,
  // ": " and Body.
  std::string Error() const;
};

// Built once per backend and never changed afterwards, so any number of
// threads may call it at once; the HTTP client (with its connections) is
// shared by all its requests.
struct Client {
  // API root, such as "http://127.0.0.1:8080/v1"; trailing "/" are ignored.
  std::string BaseURL;
  // Sent as a bearer token; empty = no Authorization header.
  std::string APIKey;
  // Sent as "model", also when empty.
  std::string Model;
  // How the answer format is asked for: "json_schema" (also for any value
  // not named here), "json_object" or "prompt".
  std::string Structured;
  // Members written last into every chat request's top level, each value
  // one JSON value as text ("64", "{\"enable_thinking\":false}"); they
  // replace members of the same name.
  std::map<std::string, std::string> ExtraBody;
  // Absent: a shared client with an overall time-out of 120 s and proxies
  // from the environment (never for loopback hosts).
  std::optional<http::Client> HTTP;

  // The ids of GET /models, in the server's order. ctx bounds the request
  // beside the HTTP client's own time-out, as for Chat.
  Result<std::vector<std::string>> Models(const Context& ctx) const;

  // One non-streaming chat completion. Errors: "no messages" (nothing
  // sent), a body that cannot be encoded, the HTTP client's transport
  // errors as they are, a StatusError, "unexpected chat answer: …",
  // "chat answer has no choices", "unexpected message content: …".
  Result<ChatResult> Chat(const Context& ctx, const ChatRequest& req) const;
};

namespace internal {

// White space runs collapsed to one space, then cut to at most limit bytes,
// ending on a whole character, followed by "…".
std::string Snippet(std::string_view text, size_t limit);

}  // namespace internal

}  // namespace qor::openai
