#pragma once

// One bin per source kind, with a single ghost pad "src".

#include "core/enums.hpp"
#include "core/source.hpp"
#include "gst/element.hpp"
#include "media/detected_tail.hpp"

namespace ov::media {

// How stored media (File, Images) are played: at wall-clock speed, as a live
// stream shows them, or as fast as downstream takes the frames, for a reader
// that wants every frame. Live kinds have their own pace and ignore it.
enum class Pacing { RealTime, AsTaken };

// `codec` selects depayloader, parser and decoder for RTSP, UdpRtp, UdpMpegTs
// and File; AppEncoded uses its own.
gst::ElementResult build_src_bin(const SourceKind& source, Codec codec, Pacing pacing = Pacing::RealTime);

// RTSP, UdpMpegTs, Srt and Whep read the codec from the video that arrives and hand
// on `wanted`; the other kinds are built as by build_src_bin with `codec`.
gst::ElementResult build_detecting_src_bin(const SourceKind& source, Codec codec, const DetectedOutput& wanted);
// Whether build_detecting_src_bin reads the codec from the source.
bool source_detects_codec(const SourceKind& source);

// Raw video comes out of these kinds; the others deliver parsed encoded video.
bool source_is_encoded(const SourceKind& source);

}  // namespace ov::media
