/*
 * Pure planning helpers for the shape of a pipeline. They classify a source's output as encoded or
 * raw and each sink as raw, encoded or neither. From that level, the sinks and the processing
 * options, they choose the chain for a single sink or what goes before the tee for several.
 * choose_single_chain and plan_multi share processing_requested and the sink tests. reduced_config
 * gives the encoder settings alone, and requested_options names the processing options that are
 * set.
 */
#include "engine/topology.hpp"

namespace ov::engine {

OutputKind source_level(const SourceKind& source) {
    // The sources listed here deliver compressed video; every other source kind counts as raw.
    const bool encoded = std::holds_alternative<source::Rtsp>(source) || std::holds_alternative<source::UdpRtp>(source) ||
                         std::holds_alternative<source::UdpMpegTs>(source) ||
                         std::holds_alternative<source::Custom>(source) ||
                         std::holds_alternative<source::AppEncoded>(source) ||
                         std::holds_alternative<source::Srt>(source) ||
                         std::holds_alternative<source::Whep>(source);
    return encoded ? OutputKind::Encoded : OutputKind::Raw;
}

std::string_view source_label(const SourceKind& source) {
    // Indexed by the variant's alternative index, so the entries must follow SourceKind's
    // alternatives in order, and each alternative needs a label at its position.
    static constexpr std::string_view kLabels[] = {"Test",   "Camera", "RTSP", "UDP",  "UDP",    "Source",
                                                   "App",    "App",    "App",  "File", "Images", "Display",
                                                   "SRT",    "WHEP"};
    return kLabels[source.index()];
}

bool processing_requested(const PipelineConfig& config) {
    return config.fps || config.resolution || config.crop || config.overlay || config.flip;
}

bool is_raw_sink(const SinkKind& sink) {
    return std::holds_alternative<sink::Display>(sink) || std::holds_alternative<sink::App>(sink);
}

bool is_encoded_sink(const SinkKind& sink) {
    // Fake sinks are neither raw nor encoded, so plan_multi counts them toward neither side.
    return !is_raw_sink(sink) && !std::holds_alternative<sink::Fake>(sink);
}

// Example: a Whip sink fed by an encoded source without transcode gets Convert from Encoded to
// Rtp, while a non-RTP encoded sink on the same source gets Passthrough; a raw sink on a raw
// source with no processing gets Direct.
SingleChain choose_single_chain(const SinkKind& sink, OutputKind level, const PipelineConfig& config) {
    using Kind = SingleChain::Kind;
    const bool processing = processing_requested(config);
    if (std::holds_alternative<sink::Fake>(sink)) return {Kind::Direct};
    if (is_raw_sink(sink)) {
        if (level == OutputKind::Raw) {
            return processing ? SingleChain{Kind::Convert, OutputKind::Raw, OutputKind::Raw} : SingleChain{Kind::Direct};
        }
        return {Kind::Convert, OutputKind::Encoded, OutputKind::Raw};
    }
    const bool rtp = std::holds_alternative<sink::Whip>(sink) || std::holds_alternative<sink::UdpRtp>(sink);
    const OutputKind wanted = rtp ? OutputKind::Rtp : OutputKind::Encoded;
    if (level == OutputKind::Raw) return {Kind::Convert, OutputKind::Raw, wanted};
    if (rtp) {
        if (config.transcode) return {Kind::DecodeThenEncode, OutputKind::Encoded, OutputKind::Rtp};
        return {Kind::Convert, OutputKind::Encoded, OutputKind::Rtp};
    }
    if (config.transcode) {
        return processing ? SingleChain{Kind::DecodeThenEncode, OutputKind::Encoded, OutputKind::Encoded}
                          : SingleChain{Kind::Direct};
    }
    return {Kind::Passthrough};
}

MultiPlan plan_multi(const std::vector<SinkKind>& sinks, OutputKind level, const PipelineConfig& config) {
    bool any_raw = false, any_encoded = false;
    for (const auto& sink : sinks) {
        any_raw = any_raw || is_raw_sink(sink);
        any_encoded = any_encoded || is_encoded_sink(sink);
    }
    // The trunk before the tee carries raw frames if any sink needs them; the second field is true
    // only when raw and encoded sinks are mixed. The PreTee given here is always replaced below.
    MultiPlan plan{any_raw ? OutputKind::Raw : OutputKind::Encoded, any_raw && any_encoded, MultiPlan::PreTee::None};
    // Example: an encoded source with only encoded sinks and no processing needs nothing before
    // the tee, and with transcode it decodes and re-encodes there. A raw source with an encoded
    // trunk, an encoded source with a raw trunk, or any processing option leads to Convert.
    if (level == plan.main_level && !processing_requested(config)) {
        plan.pre_tee = MultiPlan::PreTee::None;
    } else if (level == OutputKind::Encoded && plan.main_level == OutputKind::Encoded && config.transcode) {
        plan.pre_tee = MultiPlan::PreTee::DecodeThenEncode;
    } else {
        plan.pre_tee = MultiPlan::PreTee::Convert;
    }
    return plan;
}

// Only the encoder settings are carried over; every other field, the processing options included,
// keeps its default.
PipelineConfig reduced_config(const PipelineConfig& config) {
    PipelineConfig reduced;
    reduced.codec = config.codec;
    reduced.bitrate = config.bitrate;
    reduced.keyframe_interval = config.keyframe_interval;
    reduced.encoder_input = config.encoder_input;
    return reduced;
}

// Names come in this fixed order, not the order the options were given; the list is empty when
// none is set.
std::vector<std::string_view> requested_options(const PipelineConfig& config) {
    std::vector<std::string_view> names;
    if (config.overlay) names.emplace_back("overlay");
    if (config.resolution) names.emplace_back("resolution");
    if (config.fps) names.emplace_back("fps");
    if (config.flip) names.emplace_back("flip");
    if (config.crop) names.emplace_back("crop");
    return names;
}

}  // namespace ov::engine
