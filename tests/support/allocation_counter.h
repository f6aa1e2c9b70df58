// Heap allocation counter for tests that hold handlers to allocating nothing per edit.
//
// This header defines the replacement global operator new and delete and,
// outside sanitizer builds, malloc, calloc, realloc and free. These are
// ordinary (not inline) definitions: include this header from exactly one
// translation unit of each test binary, directly or through a header that
// includes it (tests/pages/page_test_support.h does). A second one in the
// same binary fails to link with multiple definitions.
//
// What is counted, per thread: every call of the plain and nothrow forms of
// operator new and new[] (once each), and, where no sanitizer owns malloc,
// every call of malloc, calloc and realloc (Qt's strings, lists and events
// take their memory from malloc directly, not through new). Frees are not
// counted. The aligned forms of new are not replaced and go uncounted. Under
// AddressSanitizer or ThreadSanitizer the sanitizer's own malloc stays in
// place: there only operator new is counted, and Qt's malloc calls are not
// seen.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_test {

inline thread_local long t_allocations = 0;

// Allocations this thread has made since it started.
inline long Allocations() { return t_allocations; }

// Allocations this thread makes while running `action`.
template <class Action>
long AllocationsDuring(Action&& action) {
  const long start = t_allocations;
  action();
  return t_allocations - start;
}

}  // namespace alloc_test

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc's own allocator stays underneath; these only count.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  ++alloc_test::t_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++alloc_test::t_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  ++alloc_test::t_allocations;
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

namespace alloc_test {
// Beneath operator new, so that one new counts once, not again as a malloc.
inline void* RawAlloc(std::size_t size) { return __libc_malloc(size); }
inline void RawFree(void* p) { __libc_free(p); }
}  // namespace alloc_test
#else
namespace alloc_test {
inline void* RawAlloc(std::size_t size) { return std::malloc(size); }
inline void RawFree(void* p) { std::free(p); }
}  // namespace alloc_test
#endif

void* operator new(std::size_t size) {
  ++alloc_test::t_allocations;
  if (void* p = alloc_test::RawAlloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++alloc_test::t_allocations;
  return alloc_test::RawAlloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { alloc_test::RawFree(p); }
void operator delete[](void* p) noexcept { alloc_test::RawFree(p); }
void operator delete(void* p, std::size_t) noexcept { alloc_test::RawFree(p); }
void operator delete[](void* p, std::size_t) noexcept { alloc_test::RawFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc_test::RawFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { alloc_test::RawFree(p); }
