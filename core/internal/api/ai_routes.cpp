// The AI routes: the provider's status, the background installation of the
// built-in engine and model, and a timed test classification.
#include <optional>
#include <string>

#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/api/control.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/json.hpp"

namespace qor::api {

// The status is read from the manager on each request and always answered with 200.
void Routes::AIStatus(http::Request& req, http::Response& res) {
  WriteJSON(res, 200, ai::ToJSON(svc.AI().Status(req.context)));
}

// A started installation answers 202 with a status that shows it running; refusals other than a
// running install, such as a provider that is not "bundled", answer 400 with the message.
void Routes::AIInstall(http::Request& req, http::Response& res) {
  ai::Manager& m = svc.AI();
  if (auto st = m.StartInstall(); !st) {
    // A second click while one runs shows the running installation.
    if (Is(st.error(), ai::ErrInstallRunning))
      return WriteJSON(res, 200, ai::ToJSON(m.Status(req.context)));
    return WriteError(res, 400, st.error().Message());
  }
  WriteJSON(res, 202, ai::ToJSON(m.Status(req.context)));
}

// Always 200 with the current status, also when nothing was running.
void Routes::AIInstallCancel(http::Request& req, http::Response& res) {
  ai::Manager& m = svc.AI();
  m.CancelInstall();
  WriteJSON(res, 200, ai::ToJSON(m.Status(req.context)));
}

void Routes::AITest(http::Request& req, http::Response& res) {
  std::string encoded;
  // An empty or absent image_base64 leaves image unset, so the test classification runs without an
  // image.
  if (!DecodeBody(res, req, JsonFields().Field("image_base64", &encoded), true)) return;
  std::optional<std::string> image;
  if (!encoded.empty()) {
    image = internal::DecodeBase64(encoded);
    if (!image) return WriteError(res, 400, "image_base64 is not valid base64");
  }
  auto out = svc.AI().Test(req.context, std::move(image));
  OrderedJson body = OrderedJson::object();
  // The answer is 200 even when the classification fails: "ok" is false, "error" holds the
  // message, "reason" appears when the error carries one, and "result" is always there.
  body["ok"] = out.ok();
  if (!out.ok()) body["error"] = out.Err.error().Message();
  if (auto why = out.ok() ? std::nullopt : http::ReasonOf(out.Err.error())) {
    body["reason"] = ai::ToJSON(*why);
  }
  body["result"] = ai::ToJSON(out.Value);
  WriteJSON(res, 200, body);
}

}  // namespace qor::api
