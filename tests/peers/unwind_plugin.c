/* Loaded like a GStreamer plugin that wraps a C++ library through a C API:
 * libgstreamer is one of its direct dependencies, so in its lookup scope
 * libgstreamer's own dependency libunwind stands before the C++ library's
 * libgcc_s. */

#include <gst/gst.h>

int unwind_wrapper_run(int rounds);

int unwind_plugin_run(int rounds) {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    return major > 0 ? unwind_wrapper_run(rounds) : -1;
}
