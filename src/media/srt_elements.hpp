#pragma once

// srtsrc and srtsink set up from a user's SRT URI. The query is taken apart
// here and applied as properties, so the passphrase never sits in the
// elements' readable "uri" (which debug graphs and logs print).

#include <string_view>

#include "gst/element.hpp"

namespace ov::media {

// srtsrc; a listener keeps listening for the next caller when one leaves.
gst::ElementResult make_srt_source(std::string_view uri);
// srtsink. A listener drops buffers while no caller is connected instead of
// holding back the stream, so it takes callers that arrive late or come back;
// a caller waits for its call to be answered before sending.
gst::ElementResult make_srt_sink(std::string_view uri);

}  // namespace ov::media
