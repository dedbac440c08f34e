// A host that links the library and does (almost) nothing with it: what a process pays for the
// library alone. The one call keeps the library linked under --as-needed.
#include "velmor/support/value.hpp"

int main() { return velmor::Value(1).as_int() == 1 ? 0 : 1; }
