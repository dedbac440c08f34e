#pragma once
// Whether glibc's allocator serves this program, for tests that read its figures (mallinfo2)
// or change its settings: a sanitizer's build brings its own, which neither reaches.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor::testkit {

inline constexpr bool kGlibcAllocates =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// Whether `block`, as malloc returned it, came from glibc's main arena (the first thread's heap,
// the host's): glibc marks a block of any other arena in the size field just before it. Only
// where kGlibcAllocates.
inline bool from_main_arena(const void* block) {
  constexpr std::size_t kNonMainArena = 0x4;
  std::size_t size_field = 0;
  const std::uintptr_t field_at = reinterpret_cast<std::uintptr_t>(block) - sizeof size_field;  // glibc's, not the block's
  std::memcpy(&size_field, reinterpret_cast<const void*>(field_at), sizeof size_field);
  return (size_field & kNonMainArena) == 0;
}

}  // namespace velmor::testkit
