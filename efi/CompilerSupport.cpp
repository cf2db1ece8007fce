// SPDX-License-Identifier: BSD-2-Clause-Patent
// Routines clang may call on its own in a freestanding image: block copies
// and fills it synthesises for aggregates and loops, and the symbols the
// Microsoft x64 ABI references for floating point and pure virtual calls.
#include <stddef.h>

extern "C" {

#if defined(__x86_64__) && !defined(VX_PORTABLE_COMPILER_SUPPORT)

void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  // rep movsb keeps the compiler from turning a loop back into a memcpy call.
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return dest;
}

void* memset(void* dest, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) return memcpy(dest, src, n);
  d += n - 1;
  s += n - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return dest;
}

#else

// no_builtin keeps the compiler from recognising these loops as the very
// routines they implement and compiling them into calls to themselves.
#if __has_attribute(no_builtin)
#define VX_NO_BUILTIN __attribute__((no_builtin))
#else
#define VX_NO_BUILTIN
#endif

VX_NO_BUILTIN void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dest;
}

VX_NO_BUILTIN void* memset(void* dest, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(value);
  return dest;
}

VX_NO_BUILTIN void* memmove(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dest;
}

#endif

int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const volatile unsigned char*>(a);
  auto* y = static_cast<const volatile unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

int _fltused = 0;

// A pure virtual call is a bug; stop here rather than jump anywhere.
void _purecall() {
  for (;;) {
#if defined(__x86_64__)
    __asm__ volatile("hlt");
#elif defined(__aarch64__)
    __asm__ volatile("wfi");
#endif
  }
}

}  // extern "C"
