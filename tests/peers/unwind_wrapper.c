/* The C library between the plugin and the C++ library (as libsrt's C API
 * stands between srtsrc and its C++ core): one level deeper, so the C++
 * library's libgcc_s comes after libgstreamer's libunwind in the plugin's
 * lookup scope, whatever order the linker wrote the plugin's dependencies in. */

int unwind_thrower_run(int rounds);

int unwind_wrapper_run(int rounds) { return unwind_thrower_run(rounds); }
