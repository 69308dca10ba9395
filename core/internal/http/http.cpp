/*
 * Implements the header list, the request lookups and the route table. Headers keeps its fields in
 * a vector and matches names with EqualFoldAscii, so every lookup is a linear scan. Router::Handle
 * splits each pattern into segments once and records whether any of them is a "{name}" segment.
 * Serve splits the request path the same way, asks Find for a route, retries a HEAD as GET, and
 * copies the captured values into the request before calling the handler. Unmatched requests go to
 * the fallback, or to NotFound when none is set.
 */
#include "internal/http/http.hpp"

#include <algorithm>

#include "internal/base/text.hpp"

namespace qor::http {

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Deletes first and then appends, so the new field moves to the end of the order instead of
  // taking the old one's place.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string Request::QueryValue(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view key) const { return query.count(std::string(key)) > 0; }

std::string Request::PathValue(std::string_view name) const {
  // path_values compares with std::less<>, so a string_view can look it up without building a
  // string.
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

namespace {

// "/a/b/" → "", "a", "b", "" : every slash starts a segment, so a trailing
// slash gives an empty last segment and makes another path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool IsParam(std::string_view seg) {
  // Needs at least one character between the braces, so "{}" is compared as a literal segment.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Route r;
  r.method = std::string(method);
  for (auto seg : Segments(pattern)) {
    r.has_params = r.has_params || IsParam(seg);
    r.segments.emplace_back(seg);
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::Fallback(Handler handler) { fallback_ = std::move(handler); }

const Router::Route* Router::Find(std::string_view method,
                                  const std::vector<std::string_view>& segments,
                                  std::map<std::string, std::string, std::less<>>* values) const {
  // Literal routes win over routes with path values, whatever the order of
  // registration.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& r : routes_) {
      // Pass 0 takes only literal routes and pass 1 only routes with path values. A different
      // segment count rules a route out before any comparison.
      if (r.has_params != (pass == 1) || r.method != method ||
          r.segments.size() != segments.size()) {
        continue;
      }
      bool ok = true;
      for (size_t i = 0; i < segments.size() && ok; ++i) {
        // A "{name}" segment accepts any non-empty text, so "/api/observations//screenshot"
        // matches no route with {id} in that place.
        ok = IsParam(r.segments[i]) ? !segments[i].empty() : r.segments[i] == segments[i];
      }
      if (!ok) continue;
      // Values are written only once a route has fully matched, so a failed lookup leaves the map
      // empty for the HEAD retry.
      if (r.has_params) {
        for (size_t i = 0; i < segments.size(); ++i) {
          if (IsParam(r.segments[i])) {
            (*values)[r.segments[i].substr(1, r.segments[i].size() - 2)] = std::string(segments[i]);
          }
        }
      }
      return &r;
    }
  }
  return nullptr;
}

void Router::Serve(Request& req, Response& res) const {
  auto segments = Segments(req.path);
  std::map<std::string, std::string, std::less<>> values;
  const Route* r = Find(req.method, segments, &values);
  // A HEAD request is tried as GET only when no HEAD route matched.
  if (r == nullptr && req.method == "HEAD") r = Find("GET", segments, &values);
  if (r == nullptr) {
    if (fallback_) {
      fallback_(req, res);
    } else {
      NotFound(req, res);
    }
    return;
  }
  // Copies over existing entries, so a value the route captured replaces one the request already
  // held.
  for (auto& [k, v] : values) req.path_values[k] = v;
  r->handler(req, res);
}

Handler Router::AsHandler() const {
  // Captures this, so the returned handler sees the routes as they are at the time it is called.
  return [this](Request& req, Response& res) { Serve(req, res); };
}

void NotFound(Request&, Response& res) {
  res.status = 404;
  res.SetContentType("text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

}  // namespace qor::http
