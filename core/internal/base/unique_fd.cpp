#include "internal/base/unique_fd.hpp"

#include <fcntl.h>

#include "internal/base/file.hpp"

namespace qor {

Result<Pipe> MakePipe(bool non_blocking) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 there: the flags follow at once. A child spawned in between
  // could inherit the ends, which the spawns of this program rule out by
  // closing every descriptor they do not name.
  if (::pipe(fds) != 0) return Fail(SysError("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* end : {&p.read, &p.write}) {
    if (::fcntl(end->Get(), F_SETFD, FD_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
    if (non_blocking) {
      int fl = ::fcntl(end->Get(), F_GETFL);
      if (fl < 0 || ::fcntl(end->Get(), F_SETFL, fl | O_NONBLOCK) != 0) {
        return Fail(SysError("pipe", errno));
      }
    }
  }
  return p;
#else
  if (::pipe2(fds, O_CLOEXEC | (non_blocking ? O_NONBLOCK : 0)) != 0) {
    return Fail(SysError("pipe", errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
#endif
}

}  // namespace qor
