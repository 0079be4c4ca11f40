// Branches: a sink bin behind a queue (and, where needed, a parser or a
// converter), hung on a tee of a multi-sink stream and taken off it again
// when it fails.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "media/codec_elements.hpp"
#include "media/convert_bin.hpp"
#include "media/sink_bins.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::media {
namespace {

// A branch re-encodes with fixed settings; the stream's processing options
// already applied before the tee.
PipelineConfig branch_config(Codec codec) {
    PipelineConfig config;
    config.bitrate = 4000;
    config.keyframe_interval = 30;
    config.codec = codec;
    config.encoder_profile = EncoderProfile::LowLatency;
    config.transcode = false;
    config.congestion_control = true;
    return config;
}

// The payloader behind a WHIP branch's queue answers a serialized query
// (allocation, drain) itself, but only once the buffers queued before it have
// gone into the webrtcbin, and a push into a webrtcbin whose transport is
// being set up or torn down may take as long as that does. Meanwhile the
// tee's one thread, which asked, would feed no branch at all. The answer is
// known without waiting: the branch has nothing to offer.
GstPadProbeReturn refuse_serialized_query(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (query == nullptr) return GST_PAD_PROBE_OK;
    const bool serialized = (static_cast<unsigned>(GST_QUERY_TYPE(query)) & GST_QUERY_TYPE_SERIALIZED) != 0;
    return serialized ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void answer_queries_at_once(GstPad* branch_input) {
    gst_pad_add_probe(branch_input, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, refuse_serialized_query, nullptr, nullptr);
}

gst::ElementResult make_branch_queue(bool live) {
    // A live branch holds one buffer and drops the oldest, so a slow sink never
    // holds back the tee and the other sinks; files must lose nothing.
    if (live) {
        return gst::make_element({"queue", std::nullopt, {{"leaky", gst::FromString{"2"}}, {"max-size-buffers", 1u}}});
    }
    return gst::make_element({"queue", std::nullopt, {{"max-size-buffers", 5u}}});
}

}  // namespace

gst::ElementResult build_branch(const SinkKind& sink, size_t index, bool input_encoded, Codec codec, bool live,
                                bool pushed_source) {
    gst::ElementPtr bin = gst::make_bin(fmt::format("branch_{}", index));
    auto queue = make_branch_queue(live && !(pushed_source && std::holds_alternative<sink::File>(sink)));
    if (!queue) return queue;
    auto sink_bin = build_sink_bin(sink, codec, live, index);
    if (!sink_bin) return sink_bin;

    const bool fake = std::holds_alternative<sink::Fake>(sink);
    const OutputKind wanted = wanted_input(sink);
    const OutputKind input = input_encoded ? OutputKind::Encoded : OutputKind::Raw;
    std::vector<gst::ElementPtr> chain{queue.value()};
    // Sinks that take the elementary stream get parameter sets with every key
    // frame from their own parser, whatever joined the tee first.
    if (input_encoded && (wanted == OutputKind::Encoded || fake)) {
        auto parser = make_parser(codec);
        if (!parser) return parser;
        carry_timestamps(parser.value().get());
        chain.push_back(std::move(parser).value());
    }
    if (!fake && wanted != input) {
        auto converter = build_convert_bin(input, wanted, branch_config(codec), live);
        if (!converter) return converter;
        chain.push_back(std::move(converter).value());
    }
    chain.push_back(std::move(sink_bin).value());

    if (auto error = gst::add_elements(bin.get(), chain)) return *error;
    if (auto error = gst::link_chain(chain)) return *error;
    const gst::PadPtr entry = gst::required_pad(queue.value().get(), "sink");
    if (std::holds_alternative<sink::Whip>(sink)) answer_queries_at_once(entry.get());
    if (auto error = gst::expose_pad(bin.get(), entry.get())) return *error;
    return bin;
}

gst::Status link_tee_branch(GstElement* tee, GstElement* branch) {
    const gst::PadPtr tee_pad = gst::PadPtr::take(gst_element_request_pad_simple(tee, "src_%u"));
    if (!tee_pad) return OV_BUILD_ERROR("Failed to request src pad from tee");
    const gst::PadPtr branch_pad = gst::static_pad(branch, "sink");
    if (!branch_pad) {
        gst_element_release_request_pad(tee, tee_pad.get());
        return OV_BUILD_ERROR("Branch has no sink pad");
    }
    if (GST_PAD_LINK_FAILED(gst_pad_link(tee_pad.get(), branch_pad.get()))) {
        gst_element_release_request_pad(tee, tee_pad.get());
        return OV_BUILD_ERROR("Failed to link tee to branch");
    }
    return std::nullopt;
}

namespace {

// A tee pad may be unlinked only while no buffer passes it: from an idle
// probe, which runs at once when the pad is idle and otherwise on the
// streaming thread right after its current push.
struct Unlink {
    std::mutex mutex;  // protects done; a leaf lock
    std::condition_variable finished;
    bool done = false;
};

GstPadProbeReturn unlink_when_idle(GstPad* tee_pad, GstPadProbeInfo*, gpointer data) {
    auto& unlink = *static_cast<std::shared_ptr<Unlink>*>(data);
    if (const gst::PadPtr input = gst::PadPtr::take(gst_pad_get_peer(tee_pad))) gst_pad_unlink(tee_pad, input.get());
    {
        const std::lock_guard lock(unlink->mutex);
        unlink->done = true;
    }
    unlink->finished.notify_all();
    return GST_PAD_PROBE_REMOVE;
}

// Unlinks `tee_pad` from its peer from an idle probe; true once done, false
// when the pad stayed busy for a moment: a push is stuck in the branch (a
// failed branch is cut off from the tee first, so no push that can still
// complete takes longer).
bool unlink_idle(GstPad* tee_pad) {
    auto unlink = std::make_shared<Unlink>();
    const gulong probe = gst_pad_add_probe(tee_pad, GST_PAD_PROBE_TYPE_IDLE, unlink_when_idle,
                                           new std::shared_ptr<Unlink>(unlink),
                                           [](gpointer data) { delete static_cast<std::shared_ptr<Unlink>*>(data); });
    std::unique_lock lock(unlink->mutex);
    if (unlink->finished.wait_for(lock, std::chrono::milliseconds(200), [&] { return unlink->done; })) return true;
    lock.unlock();
    if (probe != 0) gst_pad_remove_probe(tee_pad, probe);
    return false;
}

}  // namespace

gst::ElementPtr detach_branch(GstElement* pipeline, size_t index) {
    const std::string name = fmt::format("branch_{}", index);
    gst::ElementPtr branch = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), name.c_str()));
    if (!branch) return branch;
    if (const gst::PadPtr input = gst::static_pad(branch.get(), "sink")) {
        if (const gst::PadPtr peer = gst::PadPtr::take(gst_pad_get_peer(input.get()))) {
            // A branch stuck in a push is torn down all the same.
            const bool stuck = !unlink_idle(peer.get());
            if (stuck) gst_pad_unlink(peer.get(), input.get());
            const gst::ElementPtr tee = gst::ElementPtr::take(gst_pad_get_parent_element(peer.get()));
            if (tee) gst_element_release_request_pad(tee.get(), peer.get());
            // The tee's thread is still inside the branch, and with it every
            // other branch waits. Its pad is gone, so the tee no longer heeds
            // what that push returns: flushing the branch's input ends it now
            // rather than when the branch's sinks have shut down.
            if (stuck) {
                gst_pad_send_event(input.get(), gst_event_new_flush_start());
                gst_pad_send_event(input.get(), gst_event_new_flush_stop(FALSE));
            }
        }
    }
    return branch;
}

void discard_branch(GstElement* branch) {
    gst_element_set_state(branch, GST_STATE_NULL);
    // Found recursively: the branch may sit in a bin below the pipeline.
    const auto parent = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(GST_OBJECT(branch)));
    if (parent && GST_IS_BIN(parent.get())) gst_bin_remove(GST_BIN(parent.get()), branch);
}

void remove_branch(GstElement* pipeline, size_t index) {
    if (const gst::ElementPtr branch = detach_branch(pipeline, index)) discard_branch(branch.get());
}

}  // namespace ov::media
