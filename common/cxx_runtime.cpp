// The few pieces of the C++ runtime that the programs' code calls, so that
// a program links no libstdc++.so: on the device that library is about 1 MB
// of flash, and every process that maps it pays for its relocated pages.
//
// The programs are built without exceptions, so every failure that the
// library would report by throwing ends the process, as an exception that
// nobody catches would: a short line on standard error, then abort().
//
// Given here: the ordinary forms of operator new and delete on malloc/free
// (the nothrow forms give null on failure, the others abort), std::nothrow
// (an object of the library's, which "new (std::nothrow)" reads), the helpers
// through which the library's headers report misuse and exhausted memory
// (std::__throw_*), and __cxa_pure_virtual. Not given: the over-aligned
// forms of new and delete, thread-safe local statics (__cxa_guard_*) and
// everything else; a program that uses one of those links libstdc++.so
// again, and the footprint report shows it among the shared libraries.
//
// Linked as an object into the programs only, never into the tests nor the
// sanitizer builds (whose runtime checks new against delete itself).
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fatal: %s\n", what);
    abort();
}

// new must give a distinct pointer for a request of 0 bytes; malloc(0) may
// give null.
void *allocate(std::size_t size) noexcept {
    return malloc(size ? size : 1);
}

void *allocate_or_fail(std::size_t size) {
    void *p = allocate(size);
    if (!p)
        fail("out of memory");
    return p;
}

} // namespace

const std::nothrow_t std::nothrow{};

void *operator new(std::size_t size) {
    return allocate_or_fail(size);
}

void *operator new[](std::size_t size) {
    return allocate_or_fail(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}

void operator delete(void *p) noexcept {
    free(p);
}

void operator delete[](void *p) noexcept {
    free(p);
}

void operator delete(void *p, std::size_t) noexcept {
    free(p);
}

void operator delete[](void *p, std::size_t) noexcept {
    free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept {
    free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept {
    free(p);
}

extern "C" void __cxa_pure_virtual() {
    fail("pure virtual function called");
}

// The helpers that libstdc++'s containers, strings and std::function call
// instead of throwing; their declarations (with noreturn) are the library's.
#if defined(__GLIBCXX__)
#include <bits/functexcept.h>

namespace std {

void __throw_bad_alloc() {
    fail("out of memory");
}

void __throw_bad_array_new_length() {
    fail("bad array new length");
}

void __throw_bad_function_call() {
    fail("bad function call");
}

void __throw_logic_error(const char *what) {
    fail(what);
}

void __throw_invalid_argument(const char *what) {
    fail(what);
}

void __throw_length_error(const char *what) {
    fail(what);
}

void __throw_out_of_range(const char *what) {
    fail(what);
}

// The library's format uses only %s, %zu and the like, which vfprintf reads
// the same way.
void __throw_out_of_range_fmt(const char *format, ...) {
    fputs("fatal: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    abort();
}

} // namespace std
#endif
