#pragma once

// The part of a network source bin that depends on the codec the sender
// chose: built when the first video pad shows what it carries, on the
// streaming thread that announces the pad. What it hands on is fixed when the
// stream is built: raw video, or parsed video in the stream's codec (an input
// of another codec is decoded and encoded again inside the bin).

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/enums.hpp"
#include "core/pipeline_config.hpp"
#include "gst/element.hpp"
#include "gst/weak_ref.hpp"

namespace ov::media {

struct DetectedOutput {
    bool raw = false;        // decoded video out of the bin
    PipelineConfig encoding;  // otherwise: its codec is what leaves the bin, with the encoder's settings
    bool live = true;
    // The caller left the codec out: an input of another codec than
    // `encoding.codec` is not recoded but announced on the bus, for the
    // stream to be built again around the input's own codec.
    bool follow_input = false;
};

// The element message a tail posts when it meets an input it should follow
// instead of recoding; its field "codec" holds the input's Codec as an int.
inline constexpr const char* kInputCodecMessage = "ov-input-codec";

class DetectedTail {
public:
    // `upstream`: the element that feeds the tail (nothing when the pad links
    // straight to it); `exit`: the element whose "src" the bin ghosts. `rtp`:
    // the tail starts with a depayloader.
    DetectedTail(GstElement* bin, GstElement* upstream, GstElement* exit, DetectedOutput wanted, bool rtp);

    // Made with the bin, so that the stream's counters and congestion control
    // find the element named "encoder" from the start: adds the encoding
    // chain to the bin, unlinked until an input of another codec needs it.
    // Nothing for raw output.
    gst::Status prepare_encoder();

    // The sink pad a pad of `codec` links to: the tail is built for the first
    // codec asked for. Empty when it was built for another codec or cannot be
    // built; the reason is then posted on the bus (undecodable) or returned
    // for a warning. Never throws. Also empty when the tail follows the input
    // and its codec is not the one the stream was built for: the codec is
    // then posted as a kInputCodecMessage.
    gst::PadPtr entry_for(Codec codec, std::string& warning);

private:
    std::optional<std::string> build(Codec codec);
    bool recodes(Codec codec) const;
    bool follows(Codec codec) const;

    const gst::WeakRef<GstElement> bin_;
    const gst::WeakRef<GstElement> upstream_;
    const gst::WeakRef<GstElement> exit_;
    gst::WeakRef<GstElement> prepared_encoder_;  // set once by prepare_encoder(), before any pad arrives
    const DetectedOutput wanted_;
    const bool rtp_;
    // Protects codec_ and entry_. A leaf lock: taken on streaming threads
    // around element building and linking only, never around logging.
    std::mutex mutex_;
    std::optional<Codec> codec_;
    gst::PadPtr entry_;
    bool announced_ = false;  // the input's codec was posted for a new build
};

}  // namespace ov::media
