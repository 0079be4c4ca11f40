#pragma once

// What codec an input carries, found out from the input itself rather than
// assumed from the stream's options, and whether this machine decodes it.

#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/stop_signal.hpp"

namespace ov::media {

// "video/x-h264" → H264, "video/x-h265" → H265, "video/x-av1" → AV1.
std::optional<Codec> codec_of_media_type(std::string_view media_type);
// "H264" → H264, "H265" → H265, "AV1" → AV1 (RTP encoding names).
std::optional<Codec> codec_of_rtp_encoding(std::string_view encoding);
// The codec of a parser element (h264parse, h265parse, av1parse).
std::optional<Codec> codec_of_parser(GstElement* parser);
// The codec of the parser whose output a source bin ghosts as "src".
std::optional<Codec> codec_of_source_bin(GstElement* source_bin);
// The codec of the video in a media file, read by type-finding and demuxing
// its start; nothing when it holds no video we know or cannot be read (the
// stream then reports the problem when it runs). Gives up when `stop` rises.
std::optional<Codec> probe_file_codec(const std::string& location, const StopSignal& stop);
// The first element that parsing and decoding `codec` takes and this machine
// lacks.
std::optional<std::string> missing_decoding_element(Codec codec);

// The Debian package that brings a GStreamer element that decodes or parses
// video ("gstreamer1.0-libav" for avdec_h264, …); empty when unknown.
std::string_view package_of_element(std::string_view factory);
// The error text of an input that cannot be decoded here.
std::string undecodable_message(Codec input, std::string_view missing_element);

}  // namespace ov::media
