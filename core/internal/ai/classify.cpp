// The conversation that turns one screenshot into a validated
// classification, and the JSON forms of the records it yields.
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/ai/backend.hpp"
#include "internal/ai/schema/schema.hpp"
#include "internal/base/text.hpp"

namespace qor::ai {

namespace {

// An error text is stored with the classification and logged: a hostile
// server's answer echoed in it must not grow either beyond what "raw" keeps.
constexpr size_t kMaxErrorChars = 2000;

// err, or an error of the same identity whose text is cut.
Error Capped(const Error& err) {
  const std::string& msg = err.Message();
  if (msg.size() <= kMaxErrorChars) return err;
  std::string cut = CutChars(msg, kMaxErrorChars);
  if (cut == msg) return err;
  return Error::Wrapping(std::move(cut), {err});
}

// The image's type by its signature; the screenshots are JPEG, a test image
// may be PNG.
std::string_view ImageMIME(std::string_view image) {
  if (StartsWith(image, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(image, "GIF87a") || StartsWith(image, "GIF89a")) return "image/gif";
  if (image.size() >= 12 && StartsWith(image, "RIFF") && image.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "image/jpeg";
}

}  // namespace

Error NewInvalidOutputError(Error err, std::string raw) {
  std::string text = CutChars("the model's answer is unusable: " + err.Message(), kMaxErrorChars);
  return Error::WithPayload(std::move(text), InvalidOutputError{err, std::move(raw)}, {err});
}

OrderedJson ToJSON(const Result& r) {
  OrderedJson j = schema::ToJSON(schema::Result{.Category = r.Category,
                                                .Activity = r.Activity,
                                                .TaskID = r.TaskID,
                                                .Confidence = r.Confidence});
  j["provider"] = r.Provider;
  j["model"] = r.Model;
  if (!r.Raw.empty()) j["raw"] = r.Raw;
  j["latency_ns"] = static_cast<int64_t>(r.Latency.count());
  return j;
}

OrderedJson ToJSON(const TestResult& r) {
  OrderedJson j = ToJSON(static_cast<const Result&>(r));
  j["latency_ms"] = r.LatencyMS;
  return j;
}

namespace internal {

Outcome<ai::Result> ClassifyWith(const Context& ctx, const openai::Client& client,
                                 const ClassifyInput& in) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<openai::Message> turns = {
      {.Role = "system", .Text = schema::SystemPrompt(in.Language)},
      {.Role = "user",
       .Text = schema::UserPrompt(in.App, in.Title, in.Context, in.ScreenText),
       .Image = in.Image,
       .ImageMIME = std::string(ImageMIME(in.Image))},
  };
  std::optional<Error> last_err;
  std::string last_raw;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = client.Chat(ctx, {.Messages = turns,
                                    .Schema = schema::JSONSchema(),
                                    .SchemaName = "activity",
                                    .MaxTokens = 300,
                                    .Temperature = 0});
    // A transport or server failure is not the model's fault: asking again
    // would only repeat it.
    if (!answer) return {{}, Fail(Capped(answer.error()))};
    auto parsed = schema::Parse(answer->Text);
    if (parsed) {
      return {{.Category = parsed->Category,
               .Activity = parsed->Activity,
               .TaskID = parsed->TaskID,
               .Confidence = parsed->Confidence,
               .Model = answer->Model,
               .Raw = answer->Text,
               .Latency = std::chrono::steady_clock::now() - start},
              OK()};
    }
    last_err = parsed.error();
    last_raw = answer->Text;
    // The correction travels as text alone: the screenshot is already in the
    // first user turn.
    turns.push_back({.Role = "assistant", .Text = answer->Text});
    turns.push_back({.Role = "user", .Text = schema::RetryPrompt(parsed.error())});
  }
  ai::Result r{
      .Category = "unknown", .Raw = last_raw, .Latency = std::chrono::steady_clock::now() - start};
  return {std::move(r), Fail(NewInvalidOutputError(*last_err, last_raw))};
}

}  // namespace internal

}  // namespace qor::ai
