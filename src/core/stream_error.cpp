/*
 * Builds the message a StreamError shows the user by putting a phrase for its kind in front of the
 * detail it carries.
 */
#include "core/stream_error.hpp"

namespace ov {

std::string StreamError::text() const {
    switch (kind) {
        case Kind::GstInitFailed: return "GStreamer init failed: " + detail;
        case Kind::BuildFailed: return "pipeline build failed: " + detail;
        case Kind::StateChangeFailed:
            // StateChangeFailed carries no detail, so a fixed pointer to the debug logs stands in
            // for it.
            return "pipeline failed to reach Playing state (no error details available — check GStreamer debug logs)";
        case Kind::WhipFailed: return "WHIP negotiation failed: " + detail;
        case Kind::ConfigError: return "configuration error: " + detail;
        case Kind::PipelineFailed: return "pipeline error: " + detail;
        case Kind::WhepFailed: return "WHEP negotiation failed: " + detail;
    }
    // Reached only for a kind value outside the listed cases; the bare detail is returned then.
    return detail;
}

}  // namespace ov
