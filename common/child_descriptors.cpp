#include "child_descriptors.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Without close_range (kernels before 5.9) every possible descriptor number
// is closed in turn: up to the soft limit, at most this many (a worker would
// otherwise cost a million calls under an unlimited limit).
constexpr rlim_t close_one_by_one_limit = 65536;

} // namespace

void close_descriptors_above_stderr() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    struct rlimit limit;
    rlim_t top = close_one_by_one_limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top)
        top = limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd)
        close(int(fd));
}
