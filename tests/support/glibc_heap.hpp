#pragma once
// Whether glibc's allocator serves this program, for tests that read its figures (mallinfo2)
// or change its settings: a sanitizer's build brings its own, which neither reaches.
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

}  // namespace velmor::testkit
