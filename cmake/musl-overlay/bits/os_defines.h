// libstdc++'s operating-system settings for Linux with musl, in place of
// Debian's, which assume glibc (__GLIBC_PREREQ, which musl does not define,
// and glibc's ctype tables). Only on the include path of the musl builds
// (scripts/musl-deps.sh), ahead of libstdc++'s own target headers.
#ifndef _GLIBCXX_OS_DEFINES
#define _GLIBCXX_OS_DEFINES 1

// The C library's ctype macros are not used by <cctype>.
#define __NO_CTYPE 1

#include <features.h>

// musl's libc carries the thread functions itself: no weak references.
#define _GLIBCXX_GTHREAD_USE_WEAK 0

#endif
