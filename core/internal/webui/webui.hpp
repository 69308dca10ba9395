// Serving of the built web UI carried in the program: index.html from
// memory, content-hashed assets cached for a year, 404 for anything else.
#pragma once

#include <vector>

#include "internal/base/embed.hpp"
#include "internal/http/http.hpp"

namespace qor::webui {

// The handler over the UI tree built into this binary.
http::Handler Handler();

// The handler over a tree of files (paths relative to its root, "/"
// separators). index.html is read once, here; without one, "/" answers a
// fixed page saying the UI is not built in. Answers any method. The files'
// bytes must outlive the handler.
http::Handler HandlerFS(const std::vector<embed::File>& tree);

}  // namespace qor::webui
