/*
 * Finishes a newly assembled GStreamer pipeline: it requests PLAYING, runs the WHEP subscription
 * and then each WHIP publication in sink order, and attaches pad probes that log the first source
 * buffer, raise a flag when video first leaves "src_bin", and count the encoder's output bytes.
 * Elements are looked up by the names "src_bin", "encoder", "webrtcbin_src" and
 * "webrtcbin_<index>". A missing name skips that step, except for WHEP and WHIP, where it is an
 * error. Each probe owns a heap copy of its data, which its destroy notify frees when the probe
 * goes. The watchdog and statistics loop are tied to the StreamLife passed in.
 */
#include "engine/pipeline_tail.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/bus_event.hpp"
#include "engine/source_watchdog.hpp"
#include "gst/element.hpp"
#include "whip/session.hpp"
#include "whip/whep_session.hpp"

namespace ov::engine {
namespace {

using gst::ElementPtr;

ElementPtr find_element(GstElement* pipeline, const std::string& name) {
    // gst_bin_get_by_name searches child bins recursively and returns a new reference or null;
    // take() adopts it, so the element is unreffed when the pointer goes.
    return ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), name.c_str()));
}

void install_first_buffer_log(GstPad* pad, std::string_view label) {
    // The text is on the heap because the probe outlives this call; the destroy notify deletes it
    // once the probe is removed.
    auto* text = new std::string(fmt::format("[{} src] Streaming", label));
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            try {
                OV_INFO(log::kPipeline, "{}", *static_cast<std::string*>(data));
            } catch (...) {
                // A line lost to memory exhaustion must not take the streaming thread down.
            }
            // Removing the probe after the first buffer or list makes the line appear once.
            return GST_PAD_PROBE_REMOVE;
        },
        text, [](gpointer data) { delete static_cast<std::string*>(data); });
}

void start_watchdog_on_src_bin(GstElement* pipeline, const StreamLife& life) {
    const ElementPtr source_bin = find_element(pipeline, "src_bin");
    if (source_bin && GST_IS_BIN(source_bin.get())) start_source_watchdog(source_bin.get(), pipeline, life);
}

void dump_graph(GstElement* pipeline, std::string_view label, const char* state) {
    const std::string name = fmt::format("pipeline-{}-{}", label, state);
    GST_DEBUG_BIN_TO_DOT_FILE(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL, name.c_str());
}

std::optional<StreamError> request_playing(GstElement* pipeline) {
    // ASYNC and NO_PREROLL results count as success; only an immediate FAILURE is looked into.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return std::nullopt;
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline));
    if (!bus) return StreamError::state_change_failed();
    // Waits up to 100 ms for the ERROR message that explains the failure; without one, only the
    // bare state-change failure is reported.
    const gst::MessagePtr message =
        gst::MessagePtr::take(gst_bus_timed_pop_filtered(bus.get(), 100 * GST_MSECOND, GST_MESSAGE_ERROR));
    if (!message) return StreamError::state_change_failed();
    return StreamError::config_error(gst_error_text(message.get()));
}

GstPadProbeReturn count_bytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        // Relaxed ordering is enough because only the running total is read, never used to order
        // other memory.
        static_cast<ByteCounter*>(data)->get()->fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
}

ByteCounter install_byte_counter(GstElement* pipeline, ByteCounter counter) {
    // A rebuild passes the stream's counter so its total goes on growing; otherwise a fresh
    // counter starts at 0.
    if (!counter) counter = std::make_shared<std::atomic<uint64_t>>(0);
    const ElementPtr encoder = find_element(pipeline, "encoder");
    // Without an encoder the counter is still returned but nothing adds to it.
    if (!encoder) return counter;
    const gst::PadPtr pad = gst::static_pad(encoder.get(), "src");
    if (!pad) return counter;
    // The heap ByteCounter shares ownership, so the counter stays alive as long as the probe even
    // if every caller drops theirs.
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_bytes, new ByteCounter(counter),
                      [](gpointer data) { delete static_cast<ByteCounter*>(data); });
    return counter;
}

}  // namespace

std::shared_ptr<std::atomic<bool>> watch_source_flow(GstElement* pipeline) {
    using Flag = std::shared_ptr<std::atomic<bool>>;
    auto flowing = std::make_shared<std::atomic<bool>>(false);
    const ElementPtr source_bin = find_element(pipeline, "src_bin");
    const gst::PadPtr pad = source_bin ? gst::static_pad(source_bin.get(), "src") : gst::PadPtr();
    // With no "src" pad to watch, the flag is raised at once so a waiter never blocks on it.
    if (!pad) {
        flowing->store(true);
        return flowing;
    }
    gst_pad_add_probe(
        pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) {
            // The flag is stored before the message is posted, so a bus reader woken by that
            // message already sees true.
            static_cast<Flag*>(data)->get()->store(true);
            // For a wait on the bus (a rebuild awaiting its first video).
            if (const ElementPtr bin = ElementPtr::take(gst_pad_get_parent_element(pad))) {
                gst_element_post_message(bin.get(), gst_message_new_application(
                                                        GST_OBJECT_CAST(bin.get()),
                                                        gst_structure_new_empty("orvane-source-flowing")));
            }
            return GST_PAD_PROBE_REMOVE;
        },
        new Flag(flowing), [](gpointer data) { delete static_cast<Flag*>(data); });
    return flowing;
}

void watch_source(GstElement* pipeline, std::string_view label, bool watchdog, const StreamLife& life) {
    const ElementPtr source_bin = find_element(pipeline, "src_bin");
    if (!source_bin) return;
    install_first_buffer_log(gst::required_pad(source_bin.get(), "src").get(), label);
    if (watchdog) start_watchdog_on_src_bin(pipeline, life);
}

std::optional<StreamError> negotiate_whip_sink(GstElement* pipeline, const sink::Whip& sink, size_t index,
                                               const PipelineConfig& config, const char* missing_format,
                                               const StopFlag& stop) {
    const std::string name = fmt::format("webrtcbin_{}", index);
    const ElementPtr webrtcbin = find_element(pipeline, name);
    // missing_format is a runtime format string whose one "{}" receives the element name.
    if (!webrtcbin) return StreamError::whip_failed(fmt::format(fmt::runtime(missing_format), name));
    // Without a reconnect policy the disconnect grace is 2 s.
    const auto grace = config.reconnect ? config.reconnect->disconnect_grace : std::chrono::seconds(2);
    const auto error =
        whip::negotiate_whip(webrtcbin.get(), whip::WhipTarget{sink.endpoint, sink.token, sink.stun_server}, grace, stop);
    if (error) return StreamError::whip_failed(*error);
    return std::nullopt;
}

// Subscribes the source bin's "webrtcbin_src" to the source's endpoint.
std::optional<StreamError> negotiate_whep_source(GstElement* pipeline, const source::Whep& source,
                                                 const PipelineConfig& config, const StopFlag& stop) {
    const ElementPtr webrtcbin = find_element(pipeline, "webrtcbin_src");
    if (!webrtcbin) return StreamError::whep_failed("webrtcbin 'webrtcbin_src' not found in pipeline");
    const auto grace = config.reconnect ? config.reconnect->disconnect_grace : std::chrono::seconds(2);
    const auto error = whip::negotiate_whep(webrtcbin.get(), whip::WhepTarget{source.url, source.token}, grace, stop);
    if (error) return StreamError::whep_failed(*error);
    return std::nullopt;
}

Result<ByteCounter, StreamError> finish_pipeline(GstElement* pipeline, const SourceKind& source,
                                                 const std::vector<SinkKind>& sinks,
                                                 const PipelineConfig& config, std::string_view label,
                                                 bool watch_after_whip, const StreamLife& life, ByteCounter counter) {
    // The graph is written only when GStreamer's dot-dump directory is configured.
    dump_graph(pipeline, label, "NULL");
    if (auto error = request_playing(pipeline)) return *error;
    if (const auto* whep = std::get_if<source::Whep>(&source)) {
        if (auto error = negotiate_whep_source(pipeline, *whep, config, life.stop)) return *error;
    }

    // The index is the sink's position in `sinks`, so non-WHIP sinks still advance it: for sinks
    // [File, Whip] the negotiation uses "webrtcbin_1".
    for (size_t index = 0; index < sinks.size(); ++index) {
        const auto* whip_sink = std::get_if<sink::Whip>(&sinks[index]);
        if (whip_sink == nullptr) continue;
        if (auto error = negotiate_whip_sink(pipeline, *whip_sink, index, config, "webrtcbin '{}' not found in pipeline",
                                             life.stop)) {
            return *error;
        }
    }
    // Started only after every negotiation, so the time spent negotiating is outside the
    // watchdog's watch.
    if (watch_after_whip) start_watchdog_on_src_bin(pipeline, life);
    dump_graph(pipeline, label, "PLAYING");

    counter = install_byte_counter(pipeline, std::move(counter));
    if (config.congestion_control) {
        // Only the first WHIP sink gets a statistics loop: the break runs after the first WHIP
        // entry whether or not its webrtcbin was found, so for [Whip, Whip] only "webrtcbin_0" is
        // polled.
        for (size_t index = 0; index < sinks.size(); ++index) {
            if (!std::holds_alternative<sink::Whip>(sinks[index])) continue;
            const ElementPtr webrtcbin = find_element(pipeline, fmt::format("webrtcbin_{}", index));
            if (webrtcbin) whip::start_stats_loop(pipeline, webrtcbin.get(), counter, config.codec, config.bitrate, life);
            break;
        }
    }
    // The caller keeps this counter so a later rebuild can pass it back and go on counting.
    return counter;
}

}  // namespace ov::engine
