// Linked into every test program itself, not through the testkit archive: an archive member is
// only linked when something refers to it, and a program that never starts a fixture server
// (the MCP tests run their own) would otherwise run without these suppressions.
//
// libcpp-httplib is not built with ThreadSanitizer, so the synchronisation inside it is invisible
// to the sanitizer: its worker pool's hand-offs, and the guard of a function-local static (the
// set of request methods the first worker to read a request line builds, which the next worker
// reads through an uninstrumented guard check). Both show up as races between the pool's
// threads. Those are not ours to find; velmor and the tests are instrumented and still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
