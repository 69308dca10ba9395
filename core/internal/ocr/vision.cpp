// The Vision framework through osascript and JavaScript for Automation. Built
// on every platform so that its handling of the tool can be tested anywhere;
// only macOS selects it.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/ocr/ocr.hpp"

namespace qor::ocr::internal {
namespace {

constexpr std::string_view kCheckScript =
    "ObjC.import('Vision'); $.NSClassFromString('VNRecognizeTextRequest').isNil() ? 'missing' : "
    "'ok'";

// Reads the image from standard input and prints the best candidate of each
// text region, in Vision's order, one a line.
constexpr std::string_view kRecognizeScript = R"js(ObjC.import('Foundation');
ObjC.import('Vision');
(() => {
  const data = $.NSFileHandle.fileHandleWithStandardInput.readDataToEndOfFile;
  const request = $.VNRecognizeTextRequest.alloc.init;
  request.recognitionLevel = 0;
  request.usesLanguageCorrection = true;
  try {
    if (request.respondsToSelector('setAutomaticallyDetectsLanguage:')) {
      request.automaticallyDetectsLanguage = true;
    }
  } catch (e) {}
  const handler = $.VNImageRequestHandler.alloc.initWithDataOptions(data, $({}));
  const error = Ref();
  if (!handler.performRequestsError($([request]), error)) {
    const err = error[0];
    const description = err && !err.isNil() ? ObjC.unwrap(err.localizedDescription) : '';
    throw new Error('Vision: ' + (description || 'failed'));
  }
  const results = request.results;
  const lines = [];
  for (let i = 0; i < results.count; i++) {
    const candidates = results.objectAtIndex(i).topCandidates(1);
    if (candidates.count > 0) lines.push(ObjC.unwrap(candidates.objectAtIndex(0).string));
  }
  return lines.join('\n');
})())js";

// The script's standard output, untrimmed.
Result<std::string> Osascript(const Context& ctx, const std::string& tool, std::string_view script,
                              std::optional<std::string_view> input) {
  childproc::Command cmd{.path = tool, .args = {"-l", "JavaScript", "-e", std::string(script)}};
  auto out = childproc::Run(ctx, cmd, input.value_or(std::string_view{}));
  if (out && out->status.Success()) return std::move(out->out);
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (out) {
    if (std::string_view err = TrimSpace(out->err); !err.empty()) {
      return Fail(Unavailable("Vision: " + LastLines(err, 3)));
    }
  }
  return Fail(Wrap(out ? out->status.Err().error() : out.error(), "vision ocr"));
}

}  // namespace

SystemEngine VisionEngine(std::string tool) {
  SystemEngine engine;
  engine.name = "vision";
  engine.check = [tool](const Context& ctx) -> Result<std::string> {
    QOR_ASSIGN_OR_RETURN(std::string out, Osascript(ctx, tool, kCheckScript, std::nullopt));
    if (TrimSpace(out) != "ok") {
      return Fail(Unavailable("Vision text recognition needs macOS 10.15 or later"));
    }
    return std::string("Vision (macOS)");
  };
  engine.recognize = [tool](const Context& ctx, std::string_view image) {
    return Osascript(ctx, tool, kRecognizeScript, image);
  };
  return engine;
}

}  // namespace qor::ocr::internal
