/*
 * Serves a tree of files built into the program over HTTP. Each request path is first normalised.
 * An empty path or index.html answers the index page; other existing files get a content type from
 * their extension and go through http::ServeContent; directories and unknown paths get a
 * plain-text 404. The index page is copied once, when the handler is made, and shared by every
 * call through a shared_ptr. The tree itself is held by reference.
 */
#include "internal/webui/webui.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/http/content.hpp"

namespace qor::embed {
const std::vector<File>& webui_dist();
}

namespace qor::webui {

namespace {

// Served in place of index.html when the tree has none.
constexpr std::string_view kNotBuiltPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>qor</title>
<style>body{font-family:system-ui,sans-serif;max-width:42rem;margin:4rem auto;padding:0 1rem;line-height:1.5}</style>
</head>
<body>
<h1>The UI is not built into this binary</h1>
<p>Build the web UI, then rebuild qor so that it carries the result. The JSON API under <code>/api/</code> works regardless.</p>
</body>
</html>
)";

// "/" + path cleaned as a slash-separated path: dot segments resolved,
// doubled and trailing slashes dropped; the leading "/" then removed.
std::string cleanPath(std::string_view path) {
  // The loop runs up to i == path.size(), so a final segment is visited even when it is empty. A
  // ".." with nothing left to pop is dropped rather than climbing above the root: "/../a" gives
  // "a" and "/assets/./x/..//" gives "assets".
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

std::string contentType(std::string_view name) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},                {".woff", "font/woff"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},           {".xml", "text/xml; charset=utf-8"},
  };
  // The dot must be in the last segment: for "a.b/c" the dot is followed by a "/", so the result
  // is octet-stream.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  // The extension is lower-cased before the table lookup, so ".PNG" gives image/png. Anything not
  // in the table falls back to octet-stream.
  std::string ext = AsciiLower(name.substr(dot));
  for (const Ext& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

void notFound(http::Response& res) {
  res.status = 404;
  res.SetContentType("text/plain; charset=utf-8");
  // nosniff keeps browsers from treating the body as anything but text/plain.
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

bool isDir(const std::vector<embed::File>& tree, std::string_view path) {
  for (const auto& f : tree) {
    // A path counts as a directory when some file lies beneath it. The "/" check stops "assets"
    // from matching a file named "assetsx". The whole tree is scanned on each call.
    if (f.path.size() > path.size() && StartsWith(f.path, path) && f.path[path.size()] == '/') return true;
  }
  return false;
}

}  // namespace

http::Handler HandlerFS(const std::vector<embed::File>& tree) {
  const embed::File* index = embed::Find(tree, "index.html");
  // The page lives in a shared const string, so copies of the handler share it and it lasts as
  // long as any of them.
  auto page = std::make_shared<const std::string>(index ? std::string(index->data) : std::string(kNotBuiltPage));
  // tree is captured by reference, so the vector must outlive the handler, not just the files'
  // bytes.
  return [&tree, page](http::Request& req, http::Response& res) {
    std::string path = cleanPath(req.path);
    // "/", "" and "/assets/.." all clean to the empty path and get the index.
    if (path.empty() || path == "index.html") {
      res.status = 200;
      res.headers.Set("Cache-Control", "no-cache");
      res.SetContentType("text/html; charset=utf-8");
      res.body = *page;
      return;
    }
    const embed::File* file = embed::Find(tree, path);
    // If a path names both a file and a prefix of other files, it is answered 404.
    if (!file || isDir(tree, path)) return notFound(res);
    // Only paths under assets/ get the long immutable cache. Files such as favicon.svg get no
    // Cache-Control header.
    if (StartsWith(path, "assets/")) res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
    // No Last-Modified: the files are built into the program, and the
    // hashed asset names already say when one changed.
    res.SetContentType(contentType(path));
    // Time{} is passed as the modification time, in line with the note above.
    http::ServeContent(req, res, std::string(file->data), Time{});
  };
}

http::Handler Handler() { return HandlerFS(embed::webui_dist()); }

}  // namespace qor::webui
