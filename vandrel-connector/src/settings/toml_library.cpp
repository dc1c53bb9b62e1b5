// toml++'s compiled part, built into the program instead of taken from the shared library: that one would
// bring the shared C++ runtime along, and the daemon links the runtime's parts it uses into itself.
#define TOML_IMPLEMENTATION 1
#include "settings/toml.hpp"
