#include "media/cut_short_file.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/log.hpp"
#include "gst/element.hpp"

namespace ov::media {
namespace {

// A video that ends this much before the stated duration was cut; less is
// the usual spread between a file's tracks.
constexpr GstClockTime kShortfall = GST_SECOND / 2;

// Shared by the probes of both pads; each field is written on one streaming
// thread and read on the other's.
struct CutShortWatch {
    std::string location;
    guint64 file_size = 0;
    std::atomic<bool> video_began{false};
    std::atomic<bool> read_past_end{false};
    std::atomic<GstClockTime> video_end{GST_CLOCK_TIME_NONE};
};
using SharedWatch = std::shared_ptr<CutShortWatch>;

void release_watch(gpointer data) { delete static_cast<SharedWatch*>(data); }

// Around each pull: the header of a file whose index comes last is read up
// to its end before any video, so only pulls after the video began count.
GstPadProbeReturn on_pull(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& watch = **static_cast<SharedWatch*>(data);
    // Probes that carry no range (events, queries) give offset and size as -1.
    if (info->offset == G_MAXUINT64 || info->size == G_MAXUINT) return GST_PAD_PROBE_OK;
    const bool past_end = info->offset >= watch.file_size || info->size > watch.file_size - info->offset;
    if (past_end && watch.video_began.load(std::memory_order_relaxed)) {
        watch.read_past_end.store(true, std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
}

void warn_if_cut(GstPad* pad, const CutShortWatch& watch) {
    const GstClockTime end = watch.video_end.load(std::memory_order_relaxed);
    gint64 stated = -1;
    if (!watch.read_past_end.load(std::memory_order_relaxed) || !GST_CLOCK_TIME_IS_VALID(end) ||
        !gst_pad_peer_query_duration(pad, GST_FORMAT_TIME, &stated) || stated < 0 ||
        static_cast<GstClockTime>(stated) < end + kShortfall) {
        return;
    }
    OV_WARN(log::kPipeline, "[File src] \"{}\" was cut short: its video ends after {:.2f} s of the {:.2f} s its "
                            "index states",
            watch.location, static_cast<double>(end) / GST_SECOND, static_cast<double>(stated) / GST_SECOND);
}

GstPadProbeReturn on_video(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& watch = **static_cast<SharedWatch*>(data);
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        watch.video_began.store(true, std::memory_order_relaxed);
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            GstClockTime end = GST_BUFFER_PTS(buffer);
            if (GST_BUFFER_DURATION_IS_VALID(buffer)) end += GST_BUFFER_DURATION(buffer);
            const GstClockTime known = watch.video_end.load(std::memory_order_relaxed);
            if (!GST_CLOCK_TIME_IS_VALID(known) || end > known) watch.video_end.store(end, std::memory_order_relaxed);
        }
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) warn_if_cut(pad, watch);
    return GST_PAD_PROBE_OK;
}

}  // namespace

void warn_when_cut_short(GstElement* file_source, GstPad* demuxed_video, const std::string& location) {
    std::error_code failed;
    const auto size = std::filesystem::file_size(location, failed);
    // A file that cannot be measured is reported by the stream when it runs.
    if (failed) return;
    auto watch = std::make_shared<CutShortWatch>();
    watch->location = location;
    watch->file_size = size;
    const gst::PadPtr source_pad = gst::required_pad(file_source, "src");
    gst_pad_add_probe(source_pad.get(), GST_PAD_PROBE_TYPE_PULL, on_pull, new SharedWatch(watch), release_watch);
    gst_pad_add_probe(demuxed_video,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      on_video, new SharedWatch(watch), release_watch);
}

}  // namespace ov::media
