// toml++'s compiled part, built into the program instead of loading
// libtomlplusplus.so, for the same reason as fmt.cpp.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
