#include "engine/frame_exchange.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "engine/app_frame_layout.hpp"
#include "media/encoded_backlog.hpp"
#include "media/source_timestamp.hpp"

namespace ov::engine {
namespace {

bool is_running(GstElement* element) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, nullptr, 0);
    return state >= GST_STATE_PAUSED;
}

// A sink of a live pipeline stays below PAUSED, on its way up, until its
// first buffer arrives: a pull made right after open() waits for that buffer.
bool coming_up(GstElement* element) {
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, &pending, 0);
    return pending >= GST_STATE_PAUSED;
}

// A reconnection may take hours: a wait beyond that is as good as forever.
constexpr uint64_t kLongestWaitNs = uint64_t{1} << 62;
constexpr uint64_t kSliceNs = 100'000'000;

// The application source stamps buffers itself unless the program asked to
// give every raw frame its own time (App with auto_timestamp off).
bool source_stamps_itself(const SourceKind& source) {
    const auto* app = std::get_if<source::App>(&source);
    return app == nullptr || app->auto_timestamp;
}

void apply_timestamps(GstBuffer* buffer, const SourceKind& source, std::optional<uint64_t> timestamp_ns,
                      PushKind kind) {
    if (timestamp_ns && *timestamp_ns == GST_CLOCK_TIME_NONE) {
        throw InternalFault("timestamp_ns 18446744073709551615 is not a valid time");
    }
    if (kind == PushKind::Frame && source_stamps_itself(source)) {
        if (timestamp_ns) media::add_source_timestamp(buffer, *timestamp_ns);
        return;
    }
    const uint64_t value = timestamp_ns.value_or(media::wall_clock_now_ns());
    GST_BUFFER_PTS(buffer) = value;
    media::add_source_timestamp(buffer, value);
}

// Once per open period: a program that sends frames of the wrong size
// usually sends nothing else.
void warn_wrong_size_once(RunningStream& stream, const AppFrameLayout& layout, size_t size) {
    if (stream.wrong_size_warned.exchange(true)) return;
    const auto& app = std::get<source::App>(stream.source);
    std::string expected = std::to_string(layout.padded_size);
    if (layout.tight_size != 0 && layout.tight_size != layout.padded_size) {
        expected = fmt::format("{} (rows padded to 4 bytes) or {} (tight rows)", layout.padded_size, layout.tight_size);
    }
    OV_WARN(log::kStream,
            "[stream] send_frame: a {}x{} {} frame is {} bytes, got {}; frames of any other size are refused "
            "(return False)",
            app.width, app.height, app.format, expected, size);
}

// The limits are the application source's own settings (made with the source
// bin); its queue-full signal only informs, so the push path enforces them.
bool queue_full(GstAppSrc* appsrc) {
    const guint64 max_bytes = gst_app_src_get_max_bytes(appsrc);
    const guint64 max_buffers = gst_app_src_get_max_buffers(appsrc);
    const GstClockTime max_time = gst_app_src_get_max_time(appsrc);
    return (max_bytes > 0 && gst_app_src_get_current_level_bytes(appsrc) >= max_bytes) ||
           (max_buffers > 0 && gst_app_src_get_current_level_buffers(appsrc) >= max_buffers) ||
           (max_time > 0 && gst_app_src_get_current_level_time(appsrc) >= max_time);
}

void warn_backlog_once(RunningStream& stream, PushKind kind) {
    if (stream.push_backlog_warned.exchange(true)) return;
    OV_WARN(log::kStream,
            "[stream] {}: frames are pushed faster than the stream consumes them; the application source's queue "
            "is full and pushes are refused (return False) until it drains",
            kind == PushKind::Frame ? "send_frame" : "send_encoded");
}

}  // namespace

PushOutcome push(RunningStream& stream, std::span<const uint8_t> data, std::optional<uint64_t> timestamp_ns,
                 PushKind kind) {
    gst::BufferPtr buffer;
    if (kind == PushKind::Encoded) {
        // Encoded units vary in size; an empty push is a valid (if useless) buffer.
        buffer = data.empty() ? gst::BufferPtr::take(gst_buffer_new())
                              : gst::BufferPtr::take(gst_buffer_new_memdup(data.data(), data.size()));
    } else if (const auto layout = app_frame_layout(stream.source)) {
        // A frame of another size would be read past its end downstream, or
        // is not the picture the program meant: refuse it and say why, once.
        buffer = fill_frame(stream.frame_pool, *layout, data);
        if (!buffer) {
            warn_wrong_size_once(stream, *layout, data.size());
            return PushOutcome::Refused;
        }
    } else {
        buffer = stream.frame_pool.copy(data);
    }
    const OfferOutcome outcome = offer(stream, buffer, timestamp_ns, kind);
    switch (outcome) {
        case OfferOutcome::Accepted:
            return PushOutcome::Accepted;
        case OfferOutcome::Full:
            // Logged outside the pipeline cell: a log record may wait for the
            // interpreter lock.
            warn_backlog_once(stream, kind);
            return PushOutcome::Refused;
        default:
            return PushOutcome::Refused;
    }
}

OfferOutcome offer(RunningStream& stream, gst::BufferPtr& buffer, std::optional<uint64_t> timestamp_ns,
                   PushKind kind) {
    const log::QuietLock lock(stream.cell->mutex);
    const gst::ElementPtr& appsrc = stream.cell->parts.app_source;
    if (!appsrc || !GST_IS_APP_SRC(appsrc.get())) return OfferOutcome::NoAppSource;
    // A stopped source (a pipeline that failed and waits for its successor)
    // would take the buffer only to drop it; the caller keeps it and waits.
    if (!is_running(appsrc.get())) return OfferOutcome::NotRunning;
    if (queue_full(GST_APP_SRC(appsrc.get()))) return OfferOutcome::Full;
    apply_timestamps(buffer.get(), stream.source, timestamp_ns, kind);
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer.release());
    return flow >= GST_FLOW_OK ? OfferOutcome::Accepted : OfferOutcome::Refused;
}

gst::SamplePtr pull_sample(RunningStream& stream, const char* sink_name, uint64_t timeout_ns) {
    using Clock = std::chrono::steady_clock;
    // Seen by close(), which lets out what encoders hold while somebody pulls.
    struct PullInProgress {
        explicit PullInProgress(RunningStream& s) : stream(s) { stream.pulls_in_progress.fetch_add(1); }
        ~PullInProgress() {
            stream.last_pull_end.store(Clock::now().time_since_epoch().count());
            stream.pulls_in_progress.fetch_sub(1);
            stream.changes->notify();  // close() may be letting out frames for this program
        }
        RunningStream& stream;
    } const in_progress(stream);
    const auto deadline = Clock::now() + std::chrono::nanoseconds(std::min<uint64_t>(timeout_ns, kLongestWaitNs));
    // A wait below for the next pipeline ends at once when close() raises the stop signal.
    const ScopedWaker waker(*stream.stop, [changes = stream.changes] { changes->notify(); });
    for (;;) {
        // Read before the sink is looked at: a swap after this wakes the wait below.
        const uint64_t seen = stream.changes->count();
        gst::ElementPtr appsink;
        {
            const log::QuietLock lock(stream.cell->mutex);
            appsink = std::string_view(sink_name) == "appsink" ? stream.cell->parts.app_sink
                                                                : stream.cell->parts.app_sink_encoded;
        }
        if (!appsink || !GST_IS_APP_SINK(appsink.get())) return {};
        const auto now = Clock::now();
        const uint64_t left = now < deadline ? std::chrono::nanoseconds(deadline - now).count() : 0;
        // In slices, so a pipeline swapped by a reconnection or a close() is noticed.
        const uint64_t slice = std::min<uint64_t>(left, kSliceNs);
        gst::SamplePtr sample =
            gst::SamplePtr::take(gst_app_sink_try_pull_sample(GST_APP_SINK(appsink.get()), slice));
        if (sample && std::string_view(sink_name) == "appsink") {
            stream.drops->note_app_sink_pulled(gst_sample_get_buffer(sample.get()));
        }
        if (sample) media::note_encoded_taken(appsink.get(), gst_sample_get_buffer(sample.get()));
        if (sample || Clock::now() >= deadline || stream.stop->load()) return sample;
        // A sink at its end of stream, or below PAUSED, may belong to a
        // pipeline that fails over: with a reconnect policy the supervision
        // may not have seen the failure yet (a source that dies sends its end
        // of stream first), so the receiver waits for the next pipeline until
        // the supervision has ended instead of returning at once, again and again.
        const bool next_pipeline_may_come = stream.reconnecting.load() ||
                                            (stream.config.reconnect && !stream.supervision_ended.load());
        const bool at_end = gst_app_sink_is_eos(GST_APP_SINK(appsink.get()));
        const bool stopped = !is_running(appsink.get()) && !coming_up(appsink.get());
        if ((at_end || stopped) && !next_pipeline_may_come) return {};
        // A sink on its way up blocks in the pull above until its first
        // sample; one at its end or stopped waits here until the next
        // pipeline, a repair's start or end, the end of the controller or
        // close(), and looks again after a slice at the latest.
        if (at_end || stopped) {
            stream.changes->wait_past(seen, std::min(deadline, Clock::now() + std::chrono::nanoseconds(kSliceNs)));
        }
    }
}

namespace {

// The layout of every plane: the buffer's own video meta when it has one (an
// element upstream chose other strides), else GStreamer's default layout.
std::vector<PlaneLayout> plane_layouts(const GstVideoInfo& info, GstBuffer* buffer) {
    const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    const guint planes = GST_VIDEO_INFO_N_PLANES(&info);
    std::vector<PlaneLayout> layouts;
    layouts.reserve(planes);
    for (guint plane = 0; plane < planes; ++plane) {
        guint component = 0;
        while (component + 1 < GST_VIDEO_INFO_N_COMPONENTS(&info) &&
               static_cast<guint>(GST_VIDEO_INFO_COMP_PLANE(&info, component)) != plane) {
            ++component;
        }
        const bool from_meta = meta != nullptr && plane < meta->n_planes;
        layouts.push_back(PlaneLayout{
            static_cast<uint64_t>(from_meta ? meta->offset[plane] : GST_VIDEO_INFO_PLANE_OFFSET(&info, plane)),
            from_meta ? meta->stride[plane] : GST_VIDEO_INFO_PLANE_STRIDE(&info, plane),
            static_cast<uint32_t>(GST_VIDEO_INFO_COMP_WIDTH(&info, component)),
            static_cast<uint32_t>(GST_VIDEO_INFO_COMP_HEIGHT(&info, component)),
        });
    }
    return layouts;
}

}  // namespace

std::optional<RawFrameInfo> raw_frame_info(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer == nullptr) return std::nullopt;
    return RawFrameInfo{buffer,
                        static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                        static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)),
                        gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)),
                        media::source_timestamp(buffer),
                        plane_layouts(info, buffer)};
}

}  // namespace ov::engine
