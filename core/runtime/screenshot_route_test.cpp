// The screenshot route over a real runtime: a sealed file on disk reaches
// the client as the plain image, and a file that is gone is told apart from
// other failures.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"
#include "runtime/fakes_test.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace qor::runtime {
namespace {

using fakes::NoIdle;
using fakes::PluggedIn;

TEST(RuntimeRoutes, ScreenshotRouteServesTheUnsealedImage) {
  // QOR_KEYCHAIN is set before the vault and the runtime are built, so both see it.
  setenv("QOR_KEYCHAIN", "off", 1);
  testutil::TempDir dir("qor-rt-shot");
  paths::Dirs dirs{dir.Join("config"), dir.Join("data")};
  const std::string jpeg = "\xFF\xD8 image bytes \xFF\xD9";
  // The writer seals with the key file under dirs, and the runtime later built on the same dirs
  // must open what it seals.
  screenshots::Vault writer(dirs.ScreenshotKeyFile(), [] { return true; });
  const std::string path = dirs.ShotsDir() + "/2026/10/01/1.jpg";
  ASSERT_TRUE(writer.WriteFile(path, jpeg));
  // The bytes on disk are checked to be sealed, so a response body equal to jpeg shows that the
  // route unsealed them.
  ASSERT_TRUE(screenshots::Sealed(*ReadFile(path)));

  RuntimeOptions o;
  o.Dirs = dirs;
  o.Connectors = std::vector<std::shared_ptr<connector::Connector>>{};
  o.Idle = std::make_shared<NoIdle>();
  o.Power = std::make_shared<PluggedIn>();
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  Runtime& rt = **r;

  // ScreenshotRef is relative to ShotsDir, and the returned ID is the one InsertObservation filled
  // in.
  auto observe = [&](std::string ref) {
    model::Observation obs{.TS = Time::Now(), .Source = "window", .Kind = "focus", .App = "Editor",
                           .ScreenshotRef = std::move(ref)};
    EXPECT_TRUE(rt.Store().InsertObservation(Context::Background(), obs));
    return obs.ID;
  };
  const int64_t sealed = observe("2026/10/01/1.jpg");
  // No file is written for 2.jpg, so this row points at a missing screenshot.
  const int64_t gone = observe("2026/10/01/2.jpg");

  http::Handler h = rt.Handler();
  // The handler is called directly, with no socket, and target is set to the path because there is
  // no query string.
  auto get = [&](int64_t id) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/observations/" + std::to_string(id) + "/screenshot";
    req.target = req.path;
    req.context = Context::Background();
    http::Response res;
    h(req, res);
    return res;
  };
  http::Response ok = get(sealed);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, jpeg);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_FALSE(ok.headers.Get("Last-Modified").empty());

  http::Response missing = get(gone);
  // A missing file must give 404 with its own text, not a generic failure.
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("the screenshot file is gone (retention cleanup?)"), std::string::npos)
      << missing.body;
  ASSERT_TRUE(rt.Close());
}

}  // namespace
}  // namespace qor::runtime
