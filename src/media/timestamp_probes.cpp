#include "media/timestamp_probes.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "gst/element.hpp"
#include "media/buffer_probe.hpp"
#include "media/rtp_timestamp_extension.hpp"
#include "media/source_timestamp.hpp"
#include "media/timestamp_carry.hpp"

namespace ov::media {
namespace {

using probe::add_buffer_probe;
using probe::add_src_probe;
using probe::report_probe_failure;
using probe::writable;

constexpr const char* kFallbackWarning =
    "send_frame called without timestamp_ns — falling back to wall clock. Pass timestamp_ns to send_frame for "
    "accurate timestamps.";


// A buffer's presentation timestamp as running time in the segment of `pad`,
// or "none". Input and output of one element meet in running time even when
// the element shifts its timestamps and its segment together.
uint64_t running_time(GstPad* pad, GstBuffer* buffer) {
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_CLOCK_TIME_NONE;
    const gst::EventPtr event = gst::EventPtr::take(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    if (!event) return GST_BUFFER_PTS(buffer);
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    if (segment->format != GST_FORMAT_TIME) return GST_BUFFER_PTS(buffer);
    return gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
}

// Replaces any extension data of a writable RTP packet with our timestamp
// extension. A packet that is not RTP stays as it is.
void write_extension(GstBuffer* packet, uint64_t timestamp_ns) {
    const auto bytes = encode_rtp_timestamp(timestamp_ns);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp)) return;
    gst_rtp_buffer_remove_extension_data(&rtp);
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, kRtpTimestampExtensionId, bytes.data(), bytes.size());
    gst_rtp_buffer_unmap(&rtp);
}

std::optional<uint64_t> read_extension(GstBuffer* packet) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return std::nullopt;
    std::optional<uint64_t> value;
    gpointer data = nullptr;
    guint size = 0;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, kRtpTimestampExtensionId, 0, &data, &size) &&
        size >= 8) {
        value = decode_rtp_timestamp(std::span<const uint8_t, 8>(static_cast<const uint8_t*>(data), 8));
    }
    gst_rtp_buffer_unmap(&rtp);
    return value;
}

// Packets without our extension keep what they have: they carry no capture time.
void swap_for_abs_capture_time(GstBuffer** slot, uint8_t extension_id) {
    const auto timestamp = read_extension(*slot);
    if (!timestamp) return;
    const auto bytes = encode_abs_capture_time(*timestamp);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(writable(slot), GST_MAP_READWRITE, &rtp)) return;
    gst_rtp_buffer_remove_extension_data(&rtp);
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, extension_id, bytes.data(), bytes.size());
    gst_rtp_buffer_unmap(&rtp);
}

// The element a one-shot probe acts on, held without keeping it alive.
class WeakElement {
public:
    explicit WeakElement(GstElement* element) { g_weak_ref_init(&ref_, element); }
    ~WeakElement() { g_weak_ref_clear(&ref_); }
    WeakElement(const WeakElement&) = delete;
    WeakElement& operator=(const WeakElement&) = delete;

    gst::ElementPtr lock() { return gst::ElementPtr::take(static_cast<GstElement*>(g_weak_ref_get(&ref_))); }

private:
    GWeakRef ref_;
};

struct DateTimeTraits {
    static GstDateTime* ref(GstDateTime* p) { return gst_date_time_ref(p); }
    static void unref(GstDateTime* p) { gst_date_time_unref(p); }
};
using DateTimePtr = gst::Handle<GstDateTime, DateTimeTraits>;

}  // namespace

void stamp_from_pts(GstElement* element) {
    add_src_probe(element, [](GstBuffer** slot) {
        if (!GST_BUFFER_PTS_IS_VALID(*slot)) return;
        add_source_timestamp(writable(slot), GST_BUFFER_PTS(*slot));
    });
}

void stamp_from_start(GstElement* element, uint64_t start_ns) {
    const gst::PadPtr src = gst::required_pad(element, "src");
    // The probe lives on the pad, so the pad outlives it.
    add_buffer_probe(src.get(), [start_ns, pad = src.get()](GstBuffer** slot) {
        if (source_timestamp(*slot)) return;
        // Running time, not the raw timestamp: a demuxer that applies an edit
        // list (an MP4 with B-frames starts its video one or two frames in)
        // shifts its segment with the timestamps, and the first frame shown
        // is the start. A buffer outside the segment is never shown; it
        // counts as the start.
        const uint64_t running = running_time(pad, *slot);
        const uint64_t offset = running == GST_CLOCK_TIME_NONE ? 0 : running;
        // Saturates below GStreamer's "none" instead of wrapping around.
        uint64_t value = 0;
        if (__builtin_add_overflow(start_ns, offset, &value) || value == GST_CLOCK_TIME_NONE) {
            value = GST_CLOCK_TIME_NONE - 1;
        }
        add_source_timestamp(writable(slot), value);
    });
}

void stamp_wall_clock_fallback(GstElement* element, bool warn) {
    // Each installation reports at most once; a rebuilt pipeline reports again.
    auto warned = std::make_shared<std::atomic<bool>>(false);
    add_src_probe(element, [warn, warned](GstBuffer** slot) {
        if (source_timestamp(*slot)) return;
        if (warn && !warned->exchange(true)) OV_WARN(log::kPipeline, "{}", kFallbackWarning);
        add_source_timestamp(writable(slot), wall_clock_now_ns());
    });
}

void read_rtp_timestamp_extension(GstElement* element) {
    add_src_probe(element, [](GstBuffer** slot) {
        const uint64_t value = read_extension(*slot).value_or(wall_clock_now_ns());
        add_source_timestamp(writable(slot), value);
    });
}

void carry_timestamps(GstElement* element, CarryMatch match) {
    gst::PadPtr sink = gst::static_pad(element, "sink");
    if (!sink) sink = gst::required_pad(element, "video_sink");
    const gst::PadPtr src = gst::required_pad(element, "src");
    auto carry = std::make_shared<TimestampCarry>(match);

    // The probes live on the pads, so the pads outlive them.
    add_buffer_probe(sink.get(), [carry, pad = sink.get()](GstBuffer** slot) {
        carry->remember(running_time(pad, *slot), *slot);
    });
    add_buffer_probe(src.get(), [carry, pad = src.get()](GstBuffer** slot) {
        const CarriedMetas metas = carry->metas_for(running_time(pad, *slot));
        if (metas.empty()) return;
        metas.replace_on(writable(slot));
    });
}

void write_rtp_timestamp_extension(GstElement* payloader, bool rewrite_pts) {
    struct State {
        std::mutex mutex;  // guards `latest`
        std::optional<uint64_t> latest;  // the last input's source timestamp, if it had one
    };
    const gst::PadPtr sink = gst::required_pad(payloader, "sink");
    const gst::PadPtr src = gst::required_pad(payloader, "src");
    auto state = std::make_shared<State>();

    add_buffer_probe(sink.get(), [state, rewrite_pts](GstBuffer** slot) {
        const std::optional<uint64_t> timestamp = source_timestamp(*slot);
        {
            const std::lock_guard lock(state->mutex);
            state->latest = timestamp;
        }
        // RTP timestamps then follow capture times rather than running time.
        if (rewrite_pts && timestamp) GST_BUFFER_PTS(writable(slot)) = *timestamp;
    });
    add_buffer_probe(src.get(), [state](GstBuffer** slot) {
        std::optional<uint64_t> latest;
        {
            const std::lock_guard lock(state->mutex);
            latest = state->latest;
        }
        write_extension(writable(slot), latest.value_or(wall_clock_now_ns()));
    });
}

void write_abs_capture_time(GstPad* pad, uint8_t extension_id) {
    add_buffer_probe(pad, [extension_id](GstBuffer** slot) { swap_for_abs_capture_time(slot, extension_id); });
}

void pace_realtime(GstElement* element) {
    using Clock = std::chrono::steady_clock;
    struct State {
        std::mutex mutex;  // guards `first`; never held while sleeping
        std::optional<std::pair<Clock::time_point, uint64_t>> first;  // (instant, presentation timestamp)
    };
    auto state = std::make_shared<State>();
    add_src_probe(element, [state](GstBuffer** slot) {
        if (!GST_BUFFER_PTS_IS_VALID(*slot)) return;
        const uint64_t pts = GST_BUFFER_PTS(*slot);
        Clock::time_point release;
        {
            const std::lock_guard lock(state->mutex);
            if (!state->first) {
                state->first.emplace(Clock::now(), pts);
                return;
            }
            const auto& [first_instant, first_pts] = *state->first;
            release = first_instant + std::chrono::nanoseconds(pts > first_pts ? pts - first_pts : 0);
        }
        // sleep_until resumes after interruptions; a pipeline that fell behind passes at once.
        if (release > Clock::now()) std::this_thread::sleep_until(release);
    });
}

void set_creation_time(GstPad* pad, GstElement* target) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(target), "creation-time");
    if (pspec == nullptr || pspec->value_type != GST_TYPE_DATE_TIME) {
        throw InternalFault(fmt::format("element '{}' has no date-time property 'creation-time'",
                                        gst::element_name(target)));
    }
    struct Callback {
        static GstPadProbeReturn invoke(GstPad*, GstPadProbeInfo* info, gpointer data) {
            try {
                GstBuffer* buffer = nullptr;
                if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                    buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                    if (gst_buffer_list_length(list) > 0) buffer = gst_buffer_list_get(list, 0);
                }
                const gst::ElementPtr element = static_cast<WeakElement*>(data)->lock();
                const std::optional<uint64_t> timestamp = buffer ? source_timestamp(buffer) : std::nullopt;
                if (element && timestamp) {
                    const auto seconds = static_cast<gint64>(*timestamp / GST_SECOND);
                    const DateTimePtr created = DateTimePtr::take(gst_date_time_new_from_unix_epoch_utc(seconds));
                    if (created) g_object_set(element.get(), "creation-time", created.get(), nullptr);
                }
            } catch (const std::exception& error) {
                report_probe_failure(error.what());
            } catch (...) {
                report_probe_failure("unknown exception");
            }
            return GST_PAD_PROBE_REMOVE;
        }
        static void destroy(gpointer data) { delete static_cast<WeakElement*>(data); }
    };
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &Callback::invoke, new WeakElement(target), &Callback::destroy);
}

}  // namespace ov::media
