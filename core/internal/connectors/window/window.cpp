#include "internal/connectors/window/window.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/screenshots/vault.hpp"

#include "internal/connectors/window/mac_platform.hpp"
#if defined(__linux__)
#include "internal/connectors/window/gnome_platform.hpp"
#endif

namespace qor::window {
namespace {

// Members in a fixed order and layout: the text is stored with the source
// record and shown to the user as it is.
constexpr std::string_view kExtraSchema = R"schema({
  "type": "object",
  "properties": {
    "pid": {"type": "integer", "description": "process id of the application"},
    "window_id": {"type": "integer", "description": "OS window id"},
    "bounds": {
      "type": "object",
      "description": "window rectangle in screen pixels",
      "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}, "w": {"type": "integer"}, "h": {"type": "integer"}}
    },
    "screenshot": {
      "type": "object",
      "description": "the stored screenshot (see the screenshot_ref field of the observation)",
      "properties": {"width": {"type": "integer"}, "height": {"type": "integer"}, "bytes": {"type": "integer"}}
    },
    "capture_error": {"type": "string", "description": "why no screenshot was taken (permissions, minimized window, ...)"},
    "private": {"type": "boolean", "description": "the app or window is on the user's exclude list: no title, no screenshot, counted as private time"}
  }
})schema";

constexpr const char* kKind = "focus";
constexpr const char* kPrivateExtra = R"({"private":true})";

constexpr const char* kHintUnsupported =
    "This platform or display server is not supported by the window connector yet. Other "
    "connectors and `qor emit` still work.";
constexpr const char* kHintScreenRecording =
    "Screenshots and window titles of other apps need Screen Recording access: System Settings → "
    "Privacy & Security → Screen & System Audio Recording.";
constexpr const char* kHintSignature =
    "A build that is not code-signed gets a new identity on every rebuild, so macOS asks again; "
    "use a stable signature for development.";

class Unsupported final : public Platform {
 public:
  Result<Window> ActiveWindow(const Context&) override { return Fail(ErrUnsupported); }
  Result<imaging::Image> Capture(const Context&, const Window&) override {
    return Fail(ErrUnsupported);
  }
  Status Close() override { return OK(); }
};

}  // namespace

qor::Error Skip(std::string reason) {
  SkipError skip{std::move(reason)};
  std::string text = skip.Error();
  return qor::Error::WithPayload(std::move(text), std::move(skip));
}

const std::string& ExtraSchema() {
  static const std::string schema(kExtraSchema);
  return schema;
}

Connector::Connector(std::string shots_dir, log::Logger log, std::shared_ptr<Platform> backend,
                     Clock now)
    : shots_dir_(std::move(shots_dir)),
      log_(std::move(log)),
      platform_(std::move(backend)),
      now_(now ? std::move(now) : Clock(&Time::Now)) {}

model::Source Connector::Describe() {
  model::Source s;
  s.ID = kSourceID;
  s.Title = "Active window";
  s.Description =
      "The application and window title that had the user's attention, plus a screenshot of that "
      "window (screenshot_ref) when the OS allows capturing it. Recorded on a timer by the "
      "built-in window connector.";
  s.ExtraSchema = ExtraSchema();
  return s;
}

void Connector::SetGate(std::shared_ptr<connector::Gate> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void Connector::SetVault(std::shared_ptr<screenshots::Vault> vault) {
  std::lock_guard lock(mu_);
  vault_ = std::move(vault);
}

std::shared_ptr<connector::Gate> Connector::gate() const {
  std::lock_guard lock(mu_);
  return gate_;
}

std::shared_ptr<screenshots::Vault> Connector::vault() const {
  std::lock_guard lock(mu_);
  return vault_;
}

Status Connector::Run(const Context& ctx, const connector::RunOptions& opts,
                      const connector::Emit& emit) {
  connector::Loop(ctx, log_, opts, [&](const Context& c) { return pass(c, emit); });
  return OK();
}

Status Connector::pass(const Context& ctx, const connector::Emit& emit) {
  if (auto g = gate(); g && g->Away(ctx)) {
    hold("idle");
    return OK();
  }
  Status st = Snapshot(ctx, emit);
  if (!st) {
    if (const SkipError* skip = As<SkipError>(st.error())) {
      hold(skip->Reason);
      return OK();
    }
  }
  hold("");
  return st;
}

Status internal::Pass(Connector& c, const Context& ctx, const connector::Emit& emit) {
  return c.pass(ctx, emit);
}

void Connector::hold(const std::string& reason) {
  if (reason == held_) return;
  if (!reason.empty()) {
    log_.Info("window not recorded", {{"reason", reason}});
  } else {
    log_.Info("window recording resumed", {{"was", held_}});
  }
  held_ = reason;
}

Status Connector::Snapshot(const Context& ctx, const connector::Emit& emit) {
  std::shared_ptr<connector::Gate> g = gate();
  if (g && g->Paused()) return Fail(Skip("paused"));

  auto found = platform_->ActiveWindow(ctx);
  if (!found) return Fail(Wrap(found.error(), "find the active window"));
  const Window& w = *found;

  model::Observation obs;
  obs.Source = kSourceID;
  obs.Kind = kKind;
  obs.App = w.App;

  if (g && g->Excluded(w.App, w.Title)) {
    // Private time: the application alone, no title and no picture.
    obs.TS = now_();
    obs.Extra = kPrivateExtra;
    return emit(ctx, std::move(obs));
  }

  const Time moment = now_();  // the observation's time and the picture's name
  obs.TS = moment;
  obs.Title = w.Title;

  // nlohmann's object keeps its keys in byte order at every level.
  Json extra = Json::object();
  if (w.PID != 0) extra["pid"] = w.PID;
  if (w.ID != 0) extra["window_id"] = w.ID;
  const int64_t width = int64_t{w.Bounds.Max.X} - w.Bounds.Min.X;
  const int64_t height = int64_t{w.Bounds.Max.Y} - w.Bounds.Min.Y;
  if (width > 0 && height > 0) {
    extra["bounds"] = {{"x", w.Bounds.Min.X}, {"y", w.Bounds.Min.Y}, {"w", width}, {"h", height}};
  }

  std::optional<qor::Error> failure;
  auto img = platform_->Capture(ctx, w);
  if (img) {
    auto saved = saveScreenshot(*img, moment);
    if (saved) {
      obs.ScreenshotRef = saved->ref;
      extra["screenshot"] = {{"width", saved->size.width},
                             {"height", saved->size.height},
                             {"bytes", saved->size.bytes}};
    } else {
      failure = saved.error();
    }
  } else {
    failure = img.error();
  }
  if (failure) {
    // A capture cut short by the end of the run is no observation.
    if (ctx.Done()) return ctx.Err();
    extra["capture_error"] = failure->Message();
  }

  obs.Extra = DumpJSON(extra);
  return emit(ctx, std::move(obs));
}

Result<Connector::Saved> Connector::saveScreenshot(const imaging::Image& img, Time moment) {
  QOR_ASSIGN_OR_RETURN(imaging::Image scaled, Fit(img, kMaxSide));
  auto jpeg = imaging::EncodeJPEG(scaled, kJPEGQuality);
  if (!jpeg) return Fail(Wrap(jpeg.error(), "encode screenshot"));
  Saved saved;
  saved.ref = ScreenshotRef(moment);
  std::shared_ptr<screenshots::Vault> v = vault();
  QOR_RETURN_IF_ERROR(screenshots::WriteFile(v.get(), JoinPath(shots_dir_, saved.ref), *jpeg));
  saved.size = ShotSize{scaled.Width, scaled.Height, static_cast<int64_t>(jpeg->size())};
  return saved;
}

Result<imaging::Image> Fit(const imaging::Image& img, int largest_side) {
  const int64_t w = img.Width, h = img.Height;
  if (w <= largest_side && h <= largest_side) return img;
  int64_t nw = 0, nh = 0;
  if (w < h) {
    nh = largest_side;
    nw = std::max<int64_t>(1, w * largest_side / h);
  } else {
    nw = largest_side;
    nh = std::max<int64_t>(1, h * largest_side / w);
  }
  return imaging::Resize(img, static_cast<int>(nw), static_cast<int>(nh));
}

std::string ScreenshotRef(Time moment) {
  using namespace std::chrono;
  const int64_t ms = moment.UnixMilli();
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  const year_month_day ymd(day);
  return fmt::format("{:04d}/{:02d}/{:02d}/{}.jpg", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), ms);
}

std::unique_ptr<Connector> New(std::string shots_dir, log::Logger log) {
  return std::make_unique<Connector>(std::move(shots_dir), std::move(log), NewPlatform(),
                                     Clock(&Time::Now));
}

std::unique_ptr<Platform> NewPlatform() {
#if defined(__APPLE__)
  return std::make_unique<MacPlatform>();
#elif defined(__linux__)
  return NewGnomePlatform();
#else
  return std::make_unique<Unsupported>();
#endif
}

std::vector<std::string> ProbeHints(const qor::Error& err) {
#if defined(__linux__)
  // Also unsupported, but for want of the session: the advice is where to run.
  if (Is(err, ErrNoDesktopSession)) return GnomeHints(err);
#endif
  if (Is(err, ErrUnsupported)) return {kHintUnsupported};
#if defined(__linux__)
  // Failures of the GNOME extension have advice of their own.
  if (std::vector<std::string> gnome = GnomeHints(err); !gnome.empty()) return gnome;
  // The macOS advice (screen recording permission, code signature) would
  // mislead about any other failure here.
  if (!Is(err, ErrScreenRecording)) return {};
  return {kHintScreenRecording, kHintSignature};
#else
  return {kHintScreenRecording, kHintSignature};
#endif
}

ProbeResult ProbeWith(const Context& ctx, Platform& backend) {
  ProbeResult r;
  auto found = backend.ActiveWindow(ctx);
  if (!found) {
    r.Error = found.error().Message();
    r.Hints = ProbeHints(found.error());
    return r;
  }
  r.App = found->App;
  r.Title = found->Title;
  auto img = backend.Capture(ctx, *found);
  if (!img) {
    r.Shot = img.error().Message();
    r.Hints = ProbeHints(img.error());
    return r;
  }
  r.Shot = fmt::format("{}x{}", img->Width, img->Height);
  r.OK = true;
  return r;
}

ProbeResult Probe(const Context& ctx) {
  // A fresh backend asks for screen-recording access anew.
  std::unique_ptr<Platform> backend = NewPlatform();
  ProbeResult r = ProbeWith(ctx, *backend);
  (void)backend->Close();
  return r;
}

}  // namespace qor::window
