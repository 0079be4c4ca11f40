#pragma once

// Which codec leaves a stream, and whether the input is decoded and encoded
// again to get there: a pure decision over what the source carries and what
// the caller asked for, tested without pipelines.

#include <optional>

#include "core/enums.hpp"

namespace ov::engine {

struct CodecRoute {
    enum class Kind { PassThrough, Recode, Undecodable } kind;
    Codec output;
};

// `input` is the codec the source carries when it is known before the stream
// runs. A codec the caller left out follows the input; one the caller set is
// obeyed. `needs_decoding` tells whether anything downstream decodes anyway
// (raw sinks, a decoded file, transcode=True); `decodable` whether this
// machine has what decoding the input takes.
CodecRoute route_codec(std::optional<Codec> input, Codec requested, bool requested_set, bool needs_decoding,
                       bool decodable);

}  // namespace ov::engine
