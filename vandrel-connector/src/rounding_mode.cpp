// The two rounding-mode functions of the maths library, as this program has them.
//
// libstdc++'s from_chars saves and restores the rounding mode in the one overload that parses through strtold
// (long double), which the daemon never calls. The linker still sees that use, and for it alone would load
// the whole maths library (a third of a MiB resident: its resolvers run at start), although the daemon calls
// nothing else of it. Nothing in the daemon changes the rounding mode, so it is always to-nearest, and a
// request for another one is refused, as the C standard allows. Nothing live calls either function, so the
// linker leaves both out of the program again.

#include <cfenv>

extern "C" int fegetround() noexcept {
    return FE_TONEAREST;
}

extern "C" int fesetround(int mode) noexcept {
    return mode == FE_TONEAREST ? 0 : 1;
}
