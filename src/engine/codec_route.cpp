/*
 * Chooses the output codec and whether reaching it takes a decode and encode the machine can do.
 */
#include "engine/codec_route.hpp"

namespace ov::engine {

CodecRoute route_codec(std::optional<Codec> input, Codec requested, bool requested_set, bool needs_decoding,
                       bool decodable) {
    const Codec output = requested_set || !input ? requested : *input;
    if (!input) return {CodecRoute::Kind::PassThrough, output};
    const bool recode = *input != output;
    // Decoding is needed to recode or when downstream decodes anyway; without a decoder, either
    // case fails.
    if ((recode || needs_decoding) && !decodable) return {CodecRoute::Kind::Undecodable, output};
    return {recode ? CodecRoute::Kind::Recode : CodecRoute::Kind::PassThrough, output};
}

}  // namespace ov::engine
