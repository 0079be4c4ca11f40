#include "engine/pipeline_builder.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "engine/branch_isolation.hpp"
#include "engine/codec_route.hpp"
#include "engine/pipeline_tail.hpp"
#include "engine/source_watchdog.hpp"
#include "engine/topology.hpp"
#include "gst/element.hpp"
#include "media/av1_choice.hpp"
#include "media/convert_bin.hpp"
#include "media/h264_choice.hpp"
#include "media/input_codec.hpp"
#include "media/sink_bins.hpp"
#include "media/source_bins.hpp"
#include "whip/session_teardown.hpp"

namespace ov::engine {
namespace {

using gst::ElementPtr;
using gst::Status;

std::string sink_log_name(const SinkKind& sink) {
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, sink::Whip>) return s.endpoint;
            else if constexpr (std::is_same_v<T, sink::UdpRtp>) return "udp-rtp";
            else if constexpr (std::is_same_v<T, sink::UdpMpegTs>) return "udp-mpegts";
            else if constexpr (std::is_same_v<T, sink::File>) return s.location;
            else if constexpr (std::is_same_v<T, sink::Fake>) return "fake";
            else if constexpr (std::is_same_v<T, sink::Display>) return "display";
            else if constexpr (std::is_same_v<T, sink::App>) return "app";
            else if constexpr (std::is_same_v<T, sink::Srt>) return describe(s);
            else return "app-encoded";
        },
        sink);
}

std::string encoder_element_name(const PipelineConfig& config) {
    switch (config.codec) {
        case Codec::H265: return "x265enc";
        case Codec::AV1: return std::string(choose_av1_encoder(config.encoder_input));
        case Codec::H264: break;
    }
    return h264_factory(choose_h264_encoder());
}

// What the encoder will be given, where the source says its size up front:
// an application source's pictures after crop, rotation and scaling.
std::optional<Resolution> encoder_input_size(const SourceKind& source, const PipelineConfig& config) {
    if (config.resolution) return config.resolution;
    const auto* app = std::get_if<source::App>(&source);
    if (app == nullptr) return std::nullopt;
    Resolution size{app->width, app->height};
    if (config.crop) {
        const Crop& crop = *config.crop;
        if (crop.left + crop.right >= size.width || crop.top + crop.bottom >= size.height) return std::nullopt;
        size = {size.width - crop.left - crop.right, size.height - crop.top - crop.bottom};
    }
    if (config.flip == FlipMode::Rotate90 || config.flip == FlipMode::Rotate270) std::swap(size.width, size.height);
    return size;
}

void log_start(const SourceKind& source, const std::vector<SinkKind>& sinks, const PipelineConfig& config) {
    const std::string encoder = encoder_element_name(config);  // the choice runs even when not logged
    std::string sink_names;
    for (const auto& sink : sinks) {
        if (!sink_names.empty()) sink_names += ", ";
        sink_names += sink_log_name(sink);
    }
    OV_INFO(log::kStream, "[orvane-video] src={} sink={} codec={} profile={} bitrate={}kbps", describe(source),
            sink_names, encoder, plain_name(config.encoder_profile), config.bitrate);
}

// A real-time system clock of our own. The process-wide system clock stays as
// it is: other pipelines in the program keep the clock they were made with.
// Made once and kept for the life of the process, like GStreamer's own.
GstClock* wall_clock() {
    static GstClock* const clock = [] {
        auto* made = static_cast<GstClock*>(
            g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME, "name", "orvane-wall-clock",
                         nullptr));
        gst_object_ref_sink(made);
        GST_OBJECT_FLAG_SET(made, GST_OBJECT_FLAG_MAY_BE_LEAKED);  // so leak tracers do not report it
        return made;
    }();
    return clock;
}

// Adds the elements to the pipeline and links them in order.
Status add_and_link(GstElement* pipeline, std::vector<ElementPtr> chain) {
    if (auto error = gst::add_elements(pipeline, chain)) return error;
    return gst::link_chain(chain);
}

bool is_app_source(const SourceKind& source) {
    return std::holds_alternative<source::App>(source) || std::holds_alternative<source::AppEncoded>(source) ||
           std::holds_alternative<source::AppImage>(source);
}

class Assembler {
public:
    // `recode_from`: the codec of an encoded input that differs from the one the stream sends.
    // `level`: what the source bin hands on.
    Assembler(GstElement* pipeline, const SourceKind& source, const std::vector<SinkKind>& sinks,
              const PipelineConfig& config, OutputKind level, std::optional<Codec> recode_from)
        : pipeline_(pipeline), source_(source), sinks_(sinks), config_(config), live_(is_live(source)),
          level_(level), recode_from_(recode_from) {
        decode_config_ = config_;
        if (recode_from_) decode_config_.codec = *recode_from_;
    }

    Status single(ElementPtr source_bin) {
        auto sink_bin = media::build_sink_bin(sinks_.front(), config_.codec, live_, 0);
        if (!sink_bin) return sink_bin.take_error();
        const SingleChain chain = choose_single_chain(sinks_.front(), level_, config_);
        std::vector<ElementPtr> elements;
        elements.push_back(std::move(source_bin));
        const bool decodes = chain.kind == SingleChain::Kind::DecodeThenEncode ||
                             (chain.kind == SingleChain::Kind::Convert && chain.from == OutputKind::Encoded &&
                              chain.to == OutputKind::Raw);
        if (!decodes && !std::holds_alternative<sink::Fake>(sinks_.front())) {
            if (auto error = append_recode(elements)) return error;
        }
        switch (chain.kind) {
            case SingleChain::Kind::Passthrough:
                for (const auto option : requested_options(config_)) {
                    OV_WARN(log::kPipeline, "{} requested for {} source — set transcode=true to enable", option,
                            to_string(OutputKind::Encoded));
                }
                break;
            case SingleChain::Kind::Direct:
                break;
            case SingleChain::Kind::Convert: {
                auto convert = media::build_convert_bin(chain.from, chain.to, decodes ? decode_config_ : config_, live_);
                if (!convert) return convert.take_error();
                elements.push_back(std::move(convert).value());
                break;
            }
            case SingleChain::Kind::DecodeThenEncode: {
                auto decoder = media::build_convert_bin(OutputKind::Encoded, OutputKind::Raw, decode_config_, live_);
                if (!decoder) return decoder.take_error();
                auto encoder = media::build_convert_bin(OutputKind::Raw, chain.to, config_, live_);
                if (!encoder) return encoder.take_error();
                elements.push_back(std::move(decoder).value());
                elements.push_back(std::move(encoder).value());
                break;
            }
        }
        elements.push_back(std::move(sink_bin).value());
        return add_and_link(pipeline_, std::move(elements));
    }

    Status multi(ElementPtr source_bin) {
        const MultiPlan plan = plan_multi(sinks_, level_, config_);
        if (auto error = gst::add_element(pipeline_, source_bin.get())) return error;
        GstElement* last = source_bin.get();
        std::vector<ElementPtr> pre_tee;
        if (plan.pre_tee == MultiPlan::PreTee::None && plan.main_level == OutputKind::Encoded) {
            if (auto error = append_recode(pre_tee)) return error;
        }
        if (plan.pre_tee == MultiPlan::PreTee::DecodeThenEncode) {
            auto decoder = media::build_convert_bin(OutputKind::Encoded, OutputKind::Raw, decode_config_, live_);
            if (!decoder) return decoder.take_error();
            pre_tee.push_back(std::move(decoder).value());
            auto encoder = media::build_convert_bin(OutputKind::Raw, OutputKind::Encoded, reduced_config(config_), live_);
            if (!encoder) return encoder.take_error();
            pre_tee.push_back(std::move(encoder).value());
        } else if (plan.pre_tee == MultiPlan::PreTee::Convert) {
            auto convert = media::build_convert_bin(level_, plan.main_level,
                                                    level_ == OutputKind::Encoded ? decode_config_ : config_, live_);
            if (!convert) return convert.take_error();
            pre_tee.push_back(std::move(convert).value());
        }
        for (auto& element : pre_tee) {
            if (auto error = gst::add_element(pipeline_, element.get())) return error;
            if (auto error = gst::link(last, element.get())) return error;
            last = element.get();
        }
        const bool encoded_tee = plan.main_level == OutputKind::Encoded;
        auto tee = gst::make_element({"tee", encoded_tee ? "tee_enc" : "tee_raw", {}});
        if (!tee) return tee.take_error();
        if (auto error = gst::add_element(pipeline_, tee.value().get())) return error;
        if (auto error = gst::link(last, tee.value().get())) return error;

        for (size_t index = 0; index < sinks_.size(); ++index) {
            const SinkKind& sink = sinks_[index];
            if (plan.shared_encoder && is_encoded_sink(sink)) continue;
            if (auto error = hang_branch(tee.value().get(), sink, index, encoded_tee)) return error;
        }
        if (plan.shared_encoder) return shared_encoder(tee.value().get());
        return std::nullopt;
    }

private:
    // An encoded input of another codec than the stream's, on a way that would
    // otherwise pass it on as it is: decoded and encoded again.
    Status append_recode(std::vector<ElementPtr>& elements) {
        if (!recode_from_ || level_ != OutputKind::Encoded) return std::nullopt;
        auto decoder = media::build_convert_bin(OutputKind::Encoded, OutputKind::Raw, decode_config_, live_);
        if (!decoder) return decoder.take_error();
        auto encoder = media::build_convert_bin(OutputKind::Raw, OutputKind::Encoded, reduced_config(config_), live_);
        if (!encoder) return encoder.take_error();
        elements.push_back(std::move(decoder).value());
        elements.push_back(std::move(encoder).value());
        return std::nullopt;
    }

    Status hang_branch(GstElement* tee, const SinkKind& sink, size_t index, bool encoded_tee) {
        auto branch = media::build_branch(sink, index, encoded_tee, config_.codec, live_, is_app_source(source_));
        if (!branch) return branch.take_error();
        if (auto error = gst::add_element(pipeline_, branch.value().get())) return error;
        return media::link_tee_branch(tee, branch.value().get());
    }

    // Raw and encoded sinks together: encode once, behind a queue that never
    // holds raw sinks back, and give every encoded sink its copy from "tee_enc".
    Status shared_encoder(GstElement* raw_tee) {
        std::vector<gst::Property> queue_properties;
        if (live_) {
            queue_properties = {{"leaky", gst::FromString{"2"}}, {"max-size-buffers", 1u}};
        } else {
            queue_properties = {{"max-size-buffers", 5u}};
        }
        auto queue = gst::make_element({"queue", "encode_queue", std::move(queue_properties)});
        if (!queue) return queue.take_error();
        auto encoder = media::build_convert_bin(OutputKind::Raw, OutputKind::Encoded, reduced_config(config_), live_);
        if (!encoder) return encoder.take_error();
        auto tee = gst::make_element({"tee", "tee_enc", {}});
        if (!tee) return tee.take_error();
        std::vector<ElementPtr> chain;
        chain.push_back(std::move(queue).value());
        chain.push_back(std::move(encoder).value());
        chain.push_back(std::move(tee).value());
        if (auto error = gst::add_elements(pipeline_, chain)) return error;
        if (auto error = media::link_tee_branch(raw_tee, chain.front().get())) return error;
        if (auto error = gst::link_chain(chain)) return error;
        for (size_t index = 0; index < sinks_.size(); ++index) {
            if (!is_encoded_sink(sinks_[index])) continue;
            if (auto error = hang_branch(chain.back().get(), sinks_[index], index, true)) return error;
        }
        return std::nullopt;
    }

    GstElement* pipeline_;
    const SourceKind& source_;
    const std::vector<SinkKind>& sinks_;
    const PipelineConfig& config_;
    bool live_;
    OutputKind level_;
    std::optional<Codec> recode_from_;
    PipelineConfig decode_config_;  // the config with the input's codec, for the decoders of the input
};

bool has_whip_sink(const std::vector<SinkKind>& sinks) {
    for (const auto& sink : sinks) {
        if (std::holds_alternative<sink::Whip>(sink)) return true;
    }
    return false;
}

// Sets the pipeline to NULL when a build fails after it went past READY.
class NullOnFailure {
public:
    explicit NullOnFailure(GstElement* pipeline) : pipeline_(pipeline) {}
    ~NullOnFailure() {
        if (pipeline_ != nullptr) stop_pipeline(pipeline_);
    }
    void release() { pipeline_ = nullptr; }

private:
    GstElement* pipeline_;
};


// What an input carries when that can be read before its bin exists: a
// file's video, and the codec an encoded application source was given.
std::optional<Codec> codec_before_build(const SourceKind& source, const StopSignal& stop) {
    if (const auto* file = std::get_if<source::File>(&source)) return media::probe_file_codec(file->location, stop);
    if (const auto* app = std::get_if<source::AppEncoded>(&source)) return app->codec;
    return std::nullopt;
}

// A description says what it carries by the parser it ends in.
std::optional<Codec> codec_of_built_source(const SourceKind& source, GstElement* source_bin) {
    if (!std::holds_alternative<source::Custom>(source)) return std::nullopt;
    return media::codec_of_source_bin(source_bin);
}

bool any_encoded_sink(const std::vector<SinkKind>& sinks) {
    for (const auto& sink : sinks) {
        if (is_encoded_sink(sink)) return true;
    }
    return false;
}

bool any_raw_sink(const std::vector<SinkKind>& sinks) {
    for (const auto& sink : sinks) {
        if (is_raw_sink(sink)) return true;
    }
    return false;
}

// `announce`: log the line that says the input is decoded and encoded again.
Result<CodecRoute, StreamError> route_input(const SourceKind& source, const std::vector<SinkKind>& sinks,
                                            const PipelineConfig& config, std::optional<Codec> input,
                                            bool announce = true) {
    const bool needs_decoding =
        source_level(source) == OutputKind::Raw || any_raw_sink(sinks) || config.transcode;
    const std::optional<std::string> missing = input ? media::missing_decoding_element(*input) : std::nullopt;
    const CodecRoute route = route_codec(input, config.codec, config.codec_set, needs_decoding, !missing);
    if (route.kind == CodecRoute::Kind::Undecodable) {
        return StreamError::build_failed(OV_BUILD_ERROR(media::undecodable_message(*input, *missing)));
    }
    if (route.kind == CodecRoute::Kind::Recode && announce) {
        OV_INFO(log::kPipeline, "[codec] the input is {}, the stream sends {}: decoding and encoding again",
                plain_name(*input), plain_name(route.output));
    }
    return route;
}

constexpr const char* kOutputCodecKey = "ov-output-codec";

void remember_output_codec(GstElement* pipeline, Codec codec) {
    g_object_set_data(G_OBJECT(pipeline), kOutputCodecKey, GINT_TO_POINTER(static_cast<int>(codec) + 1));
}

}  // namespace

Codec output_codec(GstElement* pipeline, Codec configured) {
    const int stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(pipeline), kOutputCodecKey));
    return stored > 0 ? static_cast<Codec>(stored - 1) : configured;
}


void stop_pipeline(GstElement* pipeline) { gst_element_set_state(pipeline, GST_STATE_NULL); }

void use_wall_clock(GstElement* pipeline) {
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), wall_clock());
    gst_element_set_base_time(pipeline, 0);
    gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
}

Result<BuiltPipeline, StreamError> build_pipeline(const SourceKind& source, const std::vector<SinkKind>& sinks,
                                                  const PipelineConfig& config, const StreamLife& life,
                                                  ByteCounter encoded_bytes) {
    const std::optional<Codec> stored_input = codec_before_build(source, *life.stop);
    // An input known to be undecodable fails before its bin asks for the decoder.
    if (stored_input) {
        if (auto early = route_input(source, sinks, config, stored_input, false); !early) return early.take_error();
    }
    // Network sources learn their codec from the video that arrives, after the
    // sinks are built: they hand on raw video when no sink takes encoded
    // video, else the stream's codec, decoding and encoding again inside.
    // Streams whose only sinks discard the video parse it as the option says.
    const bool raw_only = any_raw_sink(sinks) && !any_encoded_sink(sinks);
    const bool detect = media::source_detects_codec(source) && (raw_only || any_encoded_sink(sinks));
    OutputKind level = source_level(source);
    if (detect && raw_only) level = OutputKind::Raw;
    // A codec the caller left out follows the input: a tail that meets
    // another codec than the stream's asks for a new build around it.
    const media::DetectedOutput detected{raw_only, reduced_config(config), is_live(source), !config.codec_set};
    auto source_bin = detect ? media::build_detecting_src_bin(source, config.codec, detected)
                             : media::build_src_bin(source, stored_input.value_or(config.codec));
    if (!source_bin) return StreamError::build_failed(source_bin.error());
    const std::optional<Codec> input =
        stored_input ? stored_input : codec_of_built_source(source, source_bin.value().get());
    auto routed = route_input(source, sinks, config, input);
    if (!routed) return routed.take_error();
    const CodecRoute route = routed.value();
    PipelineConfig effective = config;
    effective.codec = route.output;
    effective.encoder_input = encoder_input_size(source, config);
    const PipelineConfig& config_out = effective;

    log_start(source, sinks, config_out);
    ElementPtr pipeline = ElementPtr::ref(gst_pipeline_new("pipeline"));
    NullOnFailure guard(pipeline.get());
    if (is_live(source)) use_wall_clock(pipeline.get());
    remember_output_codec(pipeline.get(), route.output);

    const std::optional<Codec> recode_from =
        route.kind == CodecRoute::Kind::Recode ? input : std::nullopt;
    Assembler assembler(pipeline.get(), source, sinks, config_out, level, recode_from);
    const Status assembled = sinks.size() == 1 ? assembler.single(std::move(source_bin).value())
                                               : assembler.multi(std::move(source_bin).value());
    if (assembled) return StreamError::build_failed(*assembled);
    if (sinks.size() != 1) isolate_failing_branches(pipeline.get());

    const std::string_view label = source_label(source);
    // A WebRTC session (a WHIP sink, a WHEP source) is watched once it is up:
    // negotiating takes longer than the watchdog grants a silent source.
    const bool whip = has_whip_sink(sinks) || std::holds_alternative<source::Whep>(source);
    const bool watch_without_whip = !whip && !is_app_source(source) && !std::holds_alternative<source::File>(source);
    watch_source(pipeline.get(), label, watch_without_whip, life);
    auto source_flowing = watch_source_flow(pipeline.get());
    if (std::holds_alternative<source::File>(source)) start_first_data_watchdog(pipeline.get(), source_flowing, life);

    auto tail = finish_pipeline(pipeline.get(), source, sinks, config_out, label, whip && !is_app_source(source), life,
                                std::move(encoded_bytes));
    if (!tail) {
        // A WHIP sink negotiated before a later one failed leaves a session behind.
        guard.release();
        stop_pipeline(pipeline.get());
        whip::delete_whip_sessions(whip::collect_whip_sessions(pipeline.get()), life.stop.get());
        return tail.take_error();
    }
    guard.release();
    return BuiltPipeline{std::move(pipeline), std::move(tail).value(), std::move(source_flowing)};
}

}  // namespace ov::engine
