#include "internal/connectors/webapi/fake/fake_service.hpp"

#include <fmt/format.h>

#include "internal/http/listener.hpp"

namespace qor::webapifake {

Result<std::unique_ptr<FakeService>> FakeService::Start() {
  std::unique_ptr<FakeService> f(new FakeService());
  // The handler keeps this raw pointer, which stays valid because the destructor closes the server
  // before any member is destroyed.
  FakeService* self = f.get();
  f->server_ = std::make_unique<http::Server>(
      [self](http::Request& req, http::Response& res) { self->Serve(req, res); });
  // Port 0 lets the system choose a free port, and l.Port() then reads back the one actually
  // bound.
  QOR_ASSIGN_OR_RETURN(http::Listener l, http::ListenTCP("127.0.0.1", 0));
  f->port_ = l.Port();
  QOR_RETURN_IF_ERROR(f->server_->Serve(std::move(l)));
  return f;
}

FakeService::~FakeService() {
  // Handlers reach into this object: stop them before the members go.
  if (server_) server_->Close();
}

void FakeService::Handle(std::string method, std::string path, Script script) {
  std::lock_guard g(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(script);
}

void FakeService::Replies(std::string method, std::string path, std::vector<Reply> replies) {
  // The replies and their cursor live in state owned by the script, with their own mutex, because
  // Serve runs scripts outside mu_ and requests may arrive concurrently.
  auto state = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
  state->second = std::move(replies);
  auto next = std::make_shared<size_t>(0);
  Handle(std::move(method), std::move(path), [state, next](const Logged&) {
    std::lock_guard g(state->first);
    auto& list = state->second;
    if (list.empty()) return Reply{.Status = 500, .Body = "no reply scripted"};
    // The index stops at the last reply, so with three replies, calls one to five get replies 0,
    // 1, 2, 2, 2.
    size_t i = std::min(*next, list.size() - 1);
    ++*next;
    return list[i];
  });
}

std::string FakeService::URL(std::string_view base_path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, base_path);
}

std::vector<Logged> FakeService::Requests() const {
  std::lock_guard g(mu_);
  return log_;
}

std::vector<Logged> FakeService::RequestsTo(std::string_view path) const {
  std::lock_guard g(mu_);
  std::vector<Logged> out;
  for (const auto& r : log_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

void FakeService::Serve(http::Request& req, http::Response& res) {
  Logged logged{.Method = req.method,
                .Target = req.target,
                .Path = req.path,
                .Query = req.query,
                .Headers = req.headers,
                .Body = req.body};
  // The script is copied under mu_ and called after the lock is released, so a script may itself
  // call Requests without deadlocking on the non-recursive mutex.
  Script script;
  {
    std::lock_guard g(mu_);
    log_.push_back(logged);
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) script = it->second;
  }
  Reply reply = script ? script(logged)
                       : Reply{.Status = 404, .Body = R"({"message":"Not Found"})"};
  if (reply.Delay.count() > 0 && !req.context.SleepFor(reply.Delay)) return;
  res.status = reply.Status;
  for (const auto& [k, v] : reply.Headers.All()) res.headers.Add(k, v);
  // A scripted Content-Type is kept, and otherwise the body is labelled JSON.
  if (!res.headers.Has("Content-Type")) res.SetContentType("application/json");
  res.body = std::move(reply.Body);
}

}  // namespace qor::webapifake
