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

#include "core/errors.hpp"
#include "core/log.hpp"
#include "gst/element.hpp"
#include "media/capture_time_sei.hpp"
#include "gst/mapped_buffer.hpp"
#include "media/rtp_timestamp_extension.hpp"
#include "media/source_timestamp.hpp"
#include "media/timestamp_carry.hpp"

namespace ov::media {
namespace {

constexpr const char* kFallbackWarning =
    "send_frame called without timestamp_ns — falling back to wall clock. Pass timestamp_ns to send_frame for "
    "accurate timestamps.";

// Probes run on streaming threads: nothing may escape into GStreamer's C frames.
void report_probe_failure(const char* what) noexcept {
    try {
        OV_ERROR(log::kPipeline, "timestamp probe failed: {}", what);
    } catch (...) {
    }
}

// The buffer in `slot`, made writable; a shared buffer is copied and the copy
// takes its place in the slot.
GstBuffer* writable(GstBuffer** slot) {
    *slot = gst_buffer_make_writable(*slot);
    return *slot;
}

// A buffer probe that hands every buffer (single, or each of a buffer list) to
// `on_buffer(GstBuffer** slot)`, which may replace it with a writable copy.
template <class OnBuffer>
gulong add_buffer_probe(GstPad* pad, OnBuffer on_buffer) {
    struct Callback {
        static GstPadProbeReturn invoke(GstPad*, GstPadProbeInfo* info, gpointer data) {
            try {
                auto& on_buffer = *static_cast<OnBuffer*>(data);
                if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                    auto** slot = reinterpret_cast<GstBuffer**>(&info->data);
                    on_buffer(slot);
                } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                    info->data = gst_buffer_list_make_writable(GST_BUFFER_LIST_CAST(info->data));
                    gst_buffer_list_foreach(
                        GST_BUFFER_LIST_CAST(info->data),
                        [](GstBuffer** slot, guint, gpointer user) -> gboolean {
                            (*static_cast<OnBuffer*>(user))(slot);
                            return TRUE;
                        },
                        data);
                }
            } catch (const std::exception& error) {
                report_probe_failure(error.what());
            } catch (...) {
                report_probe_failure("unknown exception");
            }
            return GST_PAD_PROBE_OK;
        }
        static void destroy(gpointer data) { delete static_cast<OnBuffer*>(data); }
    };
    return gst_pad_add_probe(pad,
                             static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                             &Callback::invoke, new OnBuffer(std::move(on_buffer)), &Callback::destroy);
}

template <class OnBuffer>
gulong add_src_probe(GstElement* element, OnBuffer on_buffer) {
    const gst::PadPtr pad = gst::required_pad(element, "src");
    return add_buffer_probe(pad.get(), std::move(on_buffer));
}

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

// How the NAL units of the buffers on `pad` are framed; byte-stream until
// caps say otherwise.
NalFraming nal_framing(GstPad* pad) {
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (!caps || gst_caps_is_empty(caps.get())) return NalFraming::ByteStream;
    const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "stream-format");
    if (format == nullptr || g_str_equal(format, "byte-stream")) return NalFraming::ByteStream;
    return NalFraming::Length4;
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
    add_src_probe(element, [start_ns](GstBuffer** slot) {
        if (source_timestamp(*slot)) return;
        const uint64_t pts = GST_BUFFER_PTS_IS_VALID(*slot) ? GST_BUFFER_PTS(*slot) : 0;
        // Saturates below GStreamer's "none" instead of wrapping around.
        uint64_t value = 0;
        if (__builtin_add_overflow(start_ns, pts, &value) || value == GST_CLOCK_TIME_NONE) {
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

void write_capture_time_sei(GstElement* parser, Codec codec) {
    if (!carries_capture_time_sei(codec)) return;
    const gst::PadPtr src = gst::required_pad(parser, "src");
    add_buffer_probe(src.get(), [codec, pad = src.get()](GstBuffer** slot) {
        const std::optional<uint64_t> timestamp = source_timestamp(*slot);
        if (!timestamp) return;
        const NalFraming framing = nal_framing(pad);
        std::optional<size_t> offset;
        {
            const gst::MappedBuffer mapped(*slot);
            if (!mapped.ok()) return;
            offset = first_slice_offset(codec, mapped.bytes(), framing);
        }
        if (!offset) return;
        // The unit's memory is shared, not copied: head, message, rest.
        const std::vector<uint8_t> sei = capture_time_sei(codec, *timestamp, framing);
        GstBuffer* unit = *slot;
        GstBuffer* out = gst_buffer_new();
        gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        if (*offset > 0) gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, 0, *offset);
        gst_buffer_append_memory(out, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, g_memdup2(sei.data(), sei.size()),
                                                             sei.size(), 0, sei.size(), nullptr, nullptr));
        gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, *offset, gst_buffer_get_size(unit) - *offset);
        gst_buffer_unref(unit);
        *slot = out;
    });
}

void read_capture_time_sei(GstElement* parser, Codec codec) {
    if (!carries_capture_time_sei(codec)) return;
    const gst::PadPtr src = gst::required_pad(parser, "src");
    add_buffer_probe(src.get(), [codec, pad = src.get()](GstBuffer** slot) {
        if (source_timestamp(*slot)) return;
        std::optional<uint64_t> timestamp;
        {
            const gst::MappedBuffer mapped(*slot);
            if (!mapped.ok()) return;
            timestamp = media::read_capture_time_sei(codec, mapped.bytes(), nal_framing(pad));
        }
        if (timestamp) add_source_timestamp(writable(slot), *timestamp);
    });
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
