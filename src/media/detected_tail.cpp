/*
 * Builds the codec-specific part of a source bin on the first video pad and hands back the sink
 * pad that pad should link to. entry_for is the entry point: under mutex_ it chooses between
 * building with build, reusing the chain already built, refusing another codec, and announcing the
 * input's codec on the bus; messages and errors are posted only after the lock is released.
 * prepare_encoder has to run before any pad arrives, because build links the encoder it left in
 * the bin when the input is recoded.
 */
#include "media/detected_tail.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "gst/element.hpp"
#include "media/capture_time_sei_probes.hpp"
#include "media/codec_elements.hpp"
#include "media/convert_bin.hpp"
#include "media/input_codec.hpp"
#include "media/rtp_input_guard.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::media {
namespace {

// Only depayloaders that have this property get it switched off; any other depayloader is returned
// as made.
gst::ElementResult make_rtp_depayloader(Codec codec) {
    auto made = gst::make_element({codec_names(codec).depayloader, std::nullopt, {}});
    if (made && gst::has_property(made.value().get(), "auto-header-extension")) {
        gst::set_property(made.value().get(), "auto-header-extension", false);
    }
    return made;
}

}  // namespace

DetectedTail::DetectedTail(GstElement* bin, GstElement* upstream, GstElement* exit, DetectedOutput wanted, bool rtp)
    : bin_(bin), upstream_(upstream), exit_(exit), wanted_(std::move(wanted)), rtp_(rtp) {}

gst::PadPtr DetectedTail::entry_for(Codec codec, std::string& warning) {
    std::optional<std::string> failure;
    gst::PadPtr entry;
    bool announce = false;
    {
        const std::lock_guard lock(mutex_);
        // Trace with wanted H264 and follow_input set: the first H265 pad sets announce and
        // announced_, and a second H265 pad finds announced_ already set, so it builds nothing and
        // posts nothing again.
        if (!codec_ && follows(codec)) {
            announce = !announced_;
            announced_ = true;
        } else if (codec_) {
            if (*codec_ == codec) return entry_;
            warning = fmt::format("the input changed from {} to {}, which this stream was not built for",
                                  plain_name(*codec_), plain_name(codec));
            return {};
        }
        // Once a codec has been announced, no chain is built for any later pad, whatever its
        // codec.
        if (!announce && !announced_) {
            try {
                // Exceptions become a failure here, so entry_for never throws out of the streaming
                // thread.
                failure = build(codec);
            } catch (const std::exception& fault) {
                failure = fault.what();
            }
            entry = entry_;
        }
    }
    if (announce) {
        if (const gst::ElementPtr bin = bin_.get()) {
            GstStructure* fields = gst_structure_new(kInputCodecMessage, "codec", G_TYPE_INT, static_cast<int>(codec),
                                                     nullptr);
            gst_element_post_message(bin.get(), gst_message_new_element(GST_OBJECT_CAST(bin.get()), fields));
        }
        return {};
    }
    if (!entry && !failure) return {};
    if (!failure) {
        if (recodes(codec)) {
            OV_INFO(log::kPipeline, "[codec] the input is {}, the stream sends {}: decoding and encoding again",
                    plain_name(codec), plain_name(wanted_.encoding.codec));
        }
        return entry;
    }
    const gst::ElementPtr bin = bin_.get();
    if (bin) {
        // Posted rather than logged: the stream fails at once with the reason.
        GST_ELEMENT_ERROR(bin.get(), STREAM, CODEC_NOT_FOUND, ("%s", failure->c_str()), (nullptr));
    }
    return {};
}

gst::Status DetectedTail::prepare_encoder() {
    // Raw output never recodes and needs no encoder; a bin that is already gone is not an error.
    if (wanted_.raw) return std::nullopt;
    const gst::ElementPtr bin = bin_.get();
    if (!bin) return std::nullopt;
    auto encoder = build_convert_bin(OutputKind::Raw, OutputKind::Encoded, wanted_.encoding, wanted_.live);
    if (!encoder) return encoder.take_error();
    if (auto error = gst::add_element(bin.get(), encoder.value().get())) return error;
    // Only a weak reference is kept, and build reports an error if the encoder is gone by the time
    // it is needed.
    prepared_encoder_ = gst::WeakRef<GstElement>(encoder.value().get());
    return std::nullopt;
}

bool DetectedTail::follows(Codec codec) const {
    return wanted_.follow_input && !wanted_.raw && wanted_.encoding.codec != codec;
}

bool DetectedTail::recodes(Codec codec) const {
    return !wanted_.raw && wanted_.encoding.codec != codec;
}

std::optional<std::string> DetectedTail::build(Codec codec) {
    const gst::ElementPtr bin = bin_.get();
    const gst::ElementPtr exit = exit_.get();
    if (!bin || !exit) return std::string("the source is gone");
    const bool recode = recodes(codec);
    // Decoding elements are checked before anything is made, so an undecodable codec fails with
    // its own message and leaves the bin untouched.
    if (wanted_.raw || recode) {
        if (auto missing = missing_decoding_element(codec)) {
            return undecodable_message(codec, *missing);
        }
    }
    std::vector<gst::ElementPtr> chain;
    const auto take = [&chain](gst::ElementResult made) -> std::optional<std::string> {
        if (!made) return made.error().message;
        chain.push_back(std::move(made).value());
        return std::nullopt;
    };
    if (rtp_) {
        if (auto error = take(make_rtp_depayloader(codec))) return error;
        drop_invalid_rtp(gst::required_pad(chain.back().get(), "sink").get(), codec);
        carry_timestamps(chain.back().get());
    }
    if (auto error = take(make_parser(codec))) return error;
    GstElement* parser = chain.back().get();
    if (rtp_) carry_timestamps(parser);
    read_capture_time_sei(parser, codec);
    stamp_wall_clock_fallback(parser, false);
    if (wanted_.raw || recode) {
        PipelineConfig decoding;
        decoding.codec = codec;
        if (auto error = take(build_convert_bin(OutputKind::Encoded, OutputKind::Raw, decoding, wanted_.live))) {
            return error;
        }
    }
    if (auto error = gst::add_elements(bin.get(), chain)) return error->message;
    // The order is depayloader, parser, decoder, then the prepared encoder when recoding, then
    // exit; the encoder and exit are already in the bin, so only chain is added.
    std::vector<gst::ElementPtr> linked = chain;
    if (recode) {
        const gst::ElementPtr encoder = prepared_encoder_.get();
        if (!encoder) return std::string("the encoder of the source is gone");
        linked.push_back(encoder);
    }
    linked.push_back(exit);
    if (auto error = gst::link_chain(linked)) return error->message;
    const gst::ElementPtr upstream = upstream_.get();
    if (upstream) {
        if (auto error = gst::link(upstream.get(), chain.front().get())) return error->message;
    }
    // States are synced from the last element to the first, so each element is running before the
    // one upstream of it can push data into it.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(it->get());
    // codec_ and entry_ are set only after every step has succeeded; until then, entry_for treats
    // the tail as unbuilt.
    codec_ = codec;
    entry_ = upstream ? gst::required_pad(upstream.get(), "sink") : gst::required_pad(chain.front().get(), "sink");
    return std::nullopt;
}

}  // namespace ov::media
