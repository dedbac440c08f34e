// The yardstick of a host's start: a C++ program that links nothing but the standard library.
#include <string>

int main(int argc, char**) { return std::string(static_cast<std::size_t>(argc), 'x').size() > 1 ? 1 : 0; }
