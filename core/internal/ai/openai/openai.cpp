#include "internal/ai/openai/openai.hpp"

#include <chrono>
#include <cmath>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/response_writer.hpp"

namespace qor::openai {

namespace {

using namespace std::chrono_literals;

const http::Client& DefaultHTTP() {
  // Never destroyed: a request may still run on another thread at exit.
  static const http::Client* client = new http::Client(http::ClientOptions{.timeout = 120s});
  return *client;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t left = in.size() - i; left > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

OrderedJson MessageJSON(const Message& m) {
  OrderedJson out;
  out["role"] = m.Role;
  if (m.Image.empty()) {
    out["content"] = m.Text;
    return out;
  }
  std::string mime = m.ImageMIME.empty() ? "image/jpeg" : m.ImageMIME;
  OrderedJson text{{"type", "text"}, {"text", m.Text}};
  OrderedJson image{{"type", "image_url"},
                    {"image_url", {{"url", "data:" + mime + ";base64," + Base64(m.Image)}}}};
  out["content"] = OrderedJson::array({text, image});
  return out;
}

// The response_format member the mode asks for, or null for none.
Result<OrderedJson> ResponseFormat(const std::string& structured, const ChatRequest& req) {
  if (structured == "prompt") return OrderedJson();
  if (structured == "json_object") return OrderedJson{{"type", "json_object"}};
  if (req.Schema.empty()) return OrderedJson();
  // Embedded as the document itself, member order and numbers as written.
  QOR_ASSIGN_OR_RETURN(std::string schema, CompactJSON(req.Schema));
  OrderedJson spec;
  spec["name"] = req.SchemaName.empty() ? "answer" : req.SchemaName;
  spec["strict"] = true;
  spec["schema"] = RawJSON(schema);
  return OrderedJson{{"type", "json_schema"}, {"json_schema", spec}};
}

// Fails with the decoder's wording for a member of the wrong type.
Status Expect(bool ok, const Json& v, const std::string& key, std::string_view want) {
  if (ok) return OK();
  return Fail(JSONTypeError(v, key, want));
}

// A string member; null or absent reads as "".
Result<std::string> StringMember(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  QOR_RETURN_IF_ERROR(Expect(it->is_string(), *it, key, "string"));
  return it->get<std::string>();
}

// A list member; null or absent reads as an empty list.
Result<const Json*> ListMember(const Json& object, const std::string& key) {
  static const Json kEmpty = Json::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kEmpty;
  QOR_RETURN_IF_ERROR(Expect(it->is_array(), *it, key, "list"));
  return &*it;
}

// An object, where null reads as an empty one; key names the member it is
// the value of, "" for the whole answer.
Result<const Json*> ObjectValue(const Json& v, const std::string& key) {
  static const Json kEmpty = Json::object();
  if (v.is_null()) return &kEmpty;
  if (!v.is_object() && key.empty()) {
    return Fail(Errorf("json: cannot unmarshal {} into an object", JSONTypeName(v)));
  }
  QOR_RETURN_IF_ERROR(Expect(v.is_object(), v, key, "object"));
  return &v;
}

Result<std::vector<std::string>> DecodeModels(std::string_view body) {
  QOR_ASSIGN_OR_RETURN(Json answer, ParseJSON(body));
  QOR_ASSIGN_OR_RETURN(const Json* top, ObjectValue(answer, ""));
  QOR_ASSIGN_OR_RETURN(const Json* data, ListMember(*top, "data"));
  std::vector<std::string> ids;
  for (const Json& entry : *data) {
    QOR_ASSIGN_OR_RETURN(const Json* e, ObjectValue(entry, "data"));
    QOR_ASSIGN_OR_RETURN(std::string id, StringMember(*e, "id"));
    ids.push_back(std::move(id));
  }
  return ids;
}

struct ChatAnswer {
  std::string model;
  bool has_choice = false;
  std::string finish_reason;
  Json content;  // of the first choice
};

Result<ChatAnswer> DecodeChat(std::string_view body) {
  QOR_ASSIGN_OR_RETURN(Json answer, ParseJSON(body));
  QOR_ASSIGN_OR_RETURN(const Json* top, ObjectValue(answer, ""));
  ChatAnswer out;
  QOR_ASSIGN_OR_RETURN(out.model, StringMember(*top, "model"));
  QOR_ASSIGN_OR_RETURN(const Json* choices, ListMember(*top, "choices"));
  // Every choice is decoded, as a strict reader would; the first is used.
  for (size_t i = 0; i < choices->size(); ++i) {
    QOR_ASSIGN_OR_RETURN(const Json* choice, ObjectValue((*choices)[i], "choices"));
    QOR_ASSIGN_OR_RETURN(std::string finish, StringMember(*choice, "finish_reason"));
    Json content;
    if (auto m = choice->find("message"); m != choice->end()) {
      QOR_ASSIGN_OR_RETURN(const Json* message, ObjectValue(*m, "message"));
      if (auto c = message->find("content"); c != message->end()) content = *c;
    }
    if (i == 0) {
      out.has_choice = true;
      out.finish_reason = std::move(finish);
      out.content = std::move(content);
    }
  }
  return out;
}

}  // namespace

std::string StatusError::Error() const {
  std::string_view phrase = http::StatusText(Code);
  if (Body.empty()) return fmt::format("server answered {} {}", Code, phrase);
  return fmt::format("server answered {} {}: {}", Code, phrase, Body);
}

namespace internal {

std::string Snippet(std::string_view text, size_t limit) {
  std::string joined = CollapseSpace(text);
  if (joined.size() <= limit) return joined;
  // The limit counts the bytes before "…", and the cut ends on a whole
  // character so the error stays valid UTF-8. CutBytes counts the ellipsis
  // and keeps a text that fits whole: three bytes of padding, past the
  // limit and so never kept, make it cut.
  joined.append(3, ' ');
  return CutBytes(joined, limit + 3);
}

}  // namespace internal

namespace {

// The answer text of a message content: "" for an absent or null one, a
// string's value, or the "text" of every part of a list joined without a
// separator; anything else fails with "unexpected message content: …".
Result<std::string> ContentText(const Json& content) {
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  auto parts = [&]() -> Result<std::string> {
    QOR_RETURN_IF_ERROR(Expect(content.is_array(), content, "content", "list of parts"));
    std::string text;
    for (const Json& p : content) {
      QOR_ASSIGN_OR_RETURN(const Json* part, ObjectValue(p, "content"));
      QOR_RETURN_IF_ERROR(StringMember(*part, "type"));
      QOR_ASSIGN_OR_RETURN(std::string t, StringMember(*part, "text"));
      text += t;
    }
    return text;
  }();
  if (!parts) return Fail(Wrap(parts.error(), "unexpected message content"));
  return parts;
}

// The request body of Chat as compact JSON text; nothing is sent when this
// fails.
Result<std::string> BuildBody(const Client& c, const ChatRequest& req) {
  if (req.Messages.empty()) return Fail(Error("no messages"));
  if (!std::isfinite(req.Temperature)) {
    return Fail(Errorf("json: unsupported value: {}", req.Temperature));
  }
  OrderedJson body;
  body["model"] = c.Model;
  OrderedJson messages = OrderedJson::array();
  for (const Message& m : req.Messages) messages.push_back(MessageJSON(m));
  body["messages"] = std::move(messages);
  body["temperature"] = req.Temperature;
  body["max_tokens"] = req.MaxTokens > 0 ? req.MaxTokens : kDefaultMaxTokens;
  body["stream"] = false;
  QOR_ASSIGN_OR_RETURN(OrderedJson format, ResponseFormat(c.Structured, req));
  if (!format.is_null()) body["response_format"] = std::move(format);
  for (const auto& [key, value] : c.ExtraBody) {
    QOR_ASSIGN_OR_RETURN(std::string compact, CompactJSON(value));
    body[key] = RawJSON(compact);
  }
  return DumpJSON(body);
}

// One request: the answer body of a 2xx status, else a StatusError.
Result<std::string> Do(const Client& c, const Context& ctx, std::string method,
                       std::string_view path, std::optional<std::string> body) {
  std::string_view base = c.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::string(base) + std::string(path);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  req.headers.Set("Accept", "application/json");
  if (!c.APIKey.empty()) req.headers.Set("Authorization", "Bearer " + c.APIKey);
  req.max_response_bytes = kMaxAnswerBytes;
  req.truncate_response = true;

  const http::Client& client = c.HTTP ? *c.HTTP : DefaultHTTP();
  auto done = client.Do(ctx, req);
  // The transport's text names the address, and the user's own server may
  // take its key in it (user information, a query): that text is stored
  // with a failed classification, logged and shown, so it names the address
  // only as ShownURL does. The causes stay testable.
  if (!done) return Fail(WrapText(done.error(), http::ShownURLsIn(done.error().Message())));
  http::Response res = std::move(*done);
  if (res.status >= 200 && res.status <= 299) return std::move(res.body);
  StatusError se{.Code = res.status, .Body = internal::Snippet(res.body, kErrorSnippetBytes)};
  std::string text = se.Error();
  return Fail(qor::Error::WithPayload(std::move(text), std::move(se)));
}

}  // namespace

Result<std::vector<std::string>> Client::Models(const Context& ctx) const {
  QOR_ASSIGN_OR_RETURN(std::string body, Do(*this, ctx, "GET", "/models", std::nullopt));
  auto ids = DecodeModels(body);
  if (!ids) return Fail(Wrap(ids.error(), "unexpected /models answer"));
  return ids;
}

Result<ChatResult> Client::Chat(const Context& ctx, const ChatRequest& req) const {
  QOR_ASSIGN_OR_RETURN(std::string body, BuildBody(*this, req));
  QOR_ASSIGN_OR_RETURN(std::string answer, Do(*this, ctx, "POST", "/chat/completions", std::move(body)));
  auto decoded = DecodeChat(answer);
  if (!decoded) return Fail(Wrap(decoded.error(), "unexpected chat answer"));
  if (!decoded->has_choice) return Fail(Error("chat answer has no choices"));
  QOR_ASSIGN_OR_RETURN(std::string text, ContentText(decoded->content));
  return ChatResult{.Text = std::move(text),
                    .Model = std::move(decoded->model),
                    .FinishReason = std::move(decoded->finish_reason)};
}

}  // namespace qor::openai
