// What the crypto layer asks of the operating system, supplied in the
// WebAssembly module by its loader (pkg/l1_wasm.js) instead: the secure
// random source (crypto.getRandomValues) and the fault stop. These replace
// crypto/os_random.cpp and crypto/fault.cpp, which the module leaves out.
#include <__verbose_abort>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "crypto/fault.h"
#include "crypto/os_random.h"

extern "C" {
// Fills [ptr, ptr + len) with secure random bytes; 0 on success.
__attribute__((import_module("env"), import_name("l1_random"))) int32_t l1_random_import(uint8_t* ptr,
                                                                                           uint32_t len);
// Reports a broken invariant; the loader throws it and treats the module
// instance as unusable from then on.
__attribute__((import_module("env"), import_name("l1_fault"))) void l1_fault_import(const char* ptr,
                                                                                      uint32_t len);
}

namespace z1 {

bool os_random(uint8_t* out, size_t len, std::string& error) {
  if (len == 0) return true;
  if (l1_random_import(out, static_cast<uint32_t>(len)) != 0) {
    error = "no secure random source";
    return false;
  }
  return true;
}

[[noreturn]] void fault_stop(std::string_view message) {
  l1_fault_import(message.data(), static_cast<uint32_t>(message.size()));
  __builtin_trap();
}

}  // namespace z1

// libc++ reports its own broken preconditions through this hook; the default
// one formats with stdio and would pull printf and WASI file calls into the
// module.
_LIBCPP_BEGIN_NAMESPACE_STD
[[noreturn]] void __libcpp_verbose_abort(const char* format, ...) {
  (void)format;
  z1::fault_stop("libc++ abort");
}
_LIBCPP_END_NAMESPACE_STD

// Global allocation straight on malloc: running out of memory is a fault
// (there are no exceptions here). The library's own versions would bring in
// the new-handler and terminate machinery, which reports through stdio.
namespace {
void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  z1::fault_stop("out of memory");
}
void* allocate_aligned(std::size_t n, std::size_t align) {
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, n ? n : 1) == 0) return p;
  z1::fault_stop("out of memory");
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
