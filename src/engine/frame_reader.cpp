#include "engine/frame_reader.hpp"

#include <gst/app/gstappsink.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "core/raw_formats.hpp"
#include "engine/bus_event.hpp"
#include "engine/pipeline_builder.hpp"
#include "engine/running_stream.hpp"
#include "gst/caps.hpp"
#include "gst/element.hpp"
#include "gst/init.hpp"
#include "media/convert_bin.hpp"
#include "media/source_bins.hpp"
#include "media/timestamp_probes.hpp"
#include "media/untagged_colorimetry.hpp"

namespace ov::engine {

// Enough to keep the decoder busy while the program handles a frame, small
// enough that 4K RGB frames stay below 100 MB.
constexpr size_t kQueueCapacity = 4;

// Shared by the application sink's callbacks (streaming threads), the bus's
// sync handler (any posting thread) and the reader. `mutex` protects every
// member but `dropped`; it is a leaf lock, held for no call out of this file
// and never while waiting for the interpreter lock.
struct FrameQueue {
    explicit FrameQueue(bool drop_oldest) : drop_oldest(drop_oldest) {}

    const bool drop_oldest;
    std::mutex mutex;
    std::condition_variable arrived;  // a frame, the end, an error or close()
    std::condition_variable room;     // a frame taken, or close()
    std::deque<gst::SamplePtr> frames;
    bool ended = false;
    bool closed = false;
    std::optional<std::string> error;
    std::atomic<uint64_t> dropped{0};
};

namespace {

using QueuePtr = std::shared_ptr<FrameQueue>;

GstFlowReturn queue_sample(GstAppSink* sink, FrameQueue& queue) {
    gst::SamplePtr sample = gst::SamplePtr::take(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_FLUSHING;
    std::unique_lock lock(queue.mutex);
    if (queue.drop_oldest) {
        if (queue.frames.size() >= kQueueCapacity) {
            queue.frames.pop_front();
            queue.dropped.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        // Holding the streaming thread here holds the whole chain back.
        queue.room.wait(lock, [&] { return queue.closed || queue.frames.size() < kQueueCapacity; });
    }
    if (queue.closed) return GST_FLOW_FLUSHING;
    queue.frames.push_back(std::move(sample));
    lock.unlock();
    queue.arrived.notify_one();
    return GST_FLOW_OK;
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    try {
        return queue_sample(sink, **static_cast<QueuePtr*>(data));
    } catch (...) {
        // A streaming thread must not unwind (only allocation can throw here).
        return GST_FLOW_ERROR;
    }
}

void on_eos(GstAppSink*, gpointer data) {
    FrameQueue& queue = **static_cast<QueuePtr*>(data);
    {
        const std::lock_guard lock(queue.mutex);
        queue.ended = true;
    }
    queue.arrived.notify_all();
}

// What a stream would make of an error or warning message: its text (an
// error) or nothing (a warning, logged here as a stream logs it).
std::optional<std::string> error_of(GstMessage* message) {
    // Only errors and warnings come here: classify() needs no pipeline for them.
    const BusEvent event = classify(message, nullptr);
    if (const auto* warning = std::get_if<bus::Warning>(&event)) {
        OV_WARN(log::kStream, "{}", warning->text);
        return std::nullopt;
    }
    if (const auto* error = std::get_if<bus::Error>(&event)) return error->text;
    if (const auto* error = std::get_if<bus::BranchError>(&event)) return error->text;
    return std::nullopt;
}

// Runs on the thread that posts. Nobody pops this bus, so every message is
// dropped here: the first error is kept for the reader, warnings are logged,
// the rest is of no use to a reader.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING) return GST_BUS_DROP;
    FrameQueue& queue = **static_cast<QueuePtr*>(data);
    std::optional<std::string> error;
    try {
        error = error_of(message);
    } catch (...) {
        // A posting thread must not unwind. An error still ends the reading.
        if (type == GST_MESSAGE_ERROR) error.emplace();
    }
    if (!error) return GST_BUS_DROP;
    {
        const std::lock_guard lock(queue.mutex);
        if (!queue.error) queue.error = std::move(*error);
    }
    queue.arrived.notify_all();
    return GST_BUS_DROP;
}

void release_queue(gpointer data) { delete static_cast<QueuePtr*>(data); }

// RGB and BGR are also taken as the decoders' I420, which the reader turns
// into RGB itself, faster than videoconvert (see RgbFromYuv); the converter
// keeps I420 when that is what comes in and makes RGB from anything else.
gst::CapsValue sink_formats(const std::string& format) {
    if (format == "RGB" || format == "BGR") return gst::TextList{"I420", format};
    return format;
}

// Raw sources and decoded media to a converter and the application sink; an
// encoded source is decoded first. Carries and, when missing, stamps the
// capture time, as the Stream's application sink does.
gst::Status assemble(GstElement* pipeline, const SourceKind& source, const std::string& format,
                     const QueuePtr& queue) {
    const bool live = is_live(source);
    // Stored media as fast as the program takes the frames; live ones keep their pace.
    const media::Pacing pacing = live ? media::Pacing::RealTime : media::Pacing::AsTaken;
    auto source_bin = media::build_src_bin(source, Codec::H264, pacing);
    if (!source_bin) return source_bin.take_error();
    std::vector<gst::ElementPtr> chain;
    chain.push_back(std::move(source_bin).value());
    if (media::source_is_encoded(source)) {
        auto decoder = media::build_convert_bin(OutputKind::Encoded, OutputKind::Raw, PipelineConfig{}, live);
        if (!decoder) return decoder.take_error();
        chain.push_back(std::move(decoder).value());
    }
    if (!live) {
        // The conversion to the program's format gets a thread of its own, so
        // decoding the next frame overlaps converting this one. The source
        // bin's own converter then passes the decoded frames through.
        auto queue = gst::make_element({"queue",
                                        std::nullopt,
                                        {{"max-size-buffers", 3u},
                                         {"max-size-bytes", 0u},
                                         {"max-size-time", gst::FromString{"0"}}}});
        if (!queue) return queue.take_error();
        chain.push_back(std::move(queue).value());
    }
    auto convert = gst::make_element({"videoconvert", std::nullopt, {}});
    if (!convert) return convert.take_error();
    media::carry_timestamps(convert.value().get());
    media::stamp_wall_clock_fallback(convert.value().get(), false);
    chain.push_back(std::move(convert).value());
    // The queue above does the buffering; the sink hands each frame straight over.
    auto appsink = gst::make_element({"appsink",
                                      "appsink",
                                      {{"caps", gst::make_caps("video/x-raw", {{"format", sink_formats(format)}})},
                                       {"sync", false},
                                       {"max-buffers", 1u},
                                       {"drop", false}}});
    if (!appsink) return appsink.take_error();
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = on_eos;
    callbacks.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink.value().get()), &callbacks, new QueuePtr(queue), release_queue);
    chain.push_back(std::move(appsink).value());
    if (auto error = gst::add_elements(pipeline, chain)) return error;
    if (auto error = gst::link_chain(chain)) return error;
    // The pictures a program compares with other readers' come out the same.
    media::read_untagged_video_as_bt601(pipeline);
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<FrameReader>, StreamError> FrameReader::open(const SourceKind& source,
                                                                    const std::string& format) {
    if (auto error = gst::init()) return StreamError::gst_init_failed(*error);
    if (auto problem = raw_format_problem("frames()", format)) {
        return StreamError::build_failed(OV_BUILD_ERROR(*problem));
    }
    OV_INFO(log::kStream, "[frames] src={} format={}", describe(source), format);
    // A subscription is negotiated, watched and deleted by a stream's engine,
    // which a frame reader does not have; without it no frame would ever come.
    if (std::holds_alternative<source::Whep>(source)) {
        return StreamError::config_error(
            "frames() cannot subscribe to a WHEP endpoint: use Stream(Src.whep(...), Sink.app()) and recv_frame()");
    }
    auto queue = std::make_shared<FrameQueue>(is_live(source));
    gst::ElementPtr pipeline = gst::ElementPtr::ref(gst_pipeline_new("pipeline"));
    if (is_live(source)) use_wall_clock(pipeline.get());
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), on_bus_message, new QueuePtr(queue), release_queue);

    std::unique_ptr<FrameReader> reader(new FrameReader(pipeline, queue));
    if (auto error = assemble(pipeline.get(), source, format, queue)) return StreamError::build_failed(*error);
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The sync handler took the error message that says why.
        const std::lock_guard lock(queue->mutex);
        if (queue->error) return StreamError::config_error(*queue->error);
        return StreamError::state_change_failed();
    }
    return reader;
}

FrameReader::FrameReader(gst::ElementPtr pipeline, std::shared_ptr<FrameQueue> queue)
    : pipeline_(std::move(pipeline)), queue_(std::move(queue)) {}

FrameReader::~FrameReader() { close(); }

FrameReader::Next FrameReader::next(std::chrono::nanoseconds wait) {
    std::unique_lock lock(queue_->mutex);
    queue_->arrived.wait_for(lock, wait, [&] {
        return queue_->closed || !queue_->frames.empty() || queue_->ended || queue_->error.has_value();
    });
    if (queue_->closed) return Ended{};
    if (!queue_->frames.empty()) {
        gst::SamplePtr sample = std::move(queue_->frames.front());
        queue_->frames.pop_front();
        lock.unlock();
        queue_->room.notify_one();
        return Frame{std::move(sample)};
    }
    if (queue_->error) return StreamError::pipeline_failed(*queue_->error);
    if (queue_->ended) return Ended{};
    return Waiting{};
}

void FrameReader::close() {
    {
        const std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return;
        queue_->closed = true;
        queue_->frames.clear();
    }
    queue_->arrived.notify_all();
    queue_->room.notify_all();
    stop_pipeline(pipeline_.get());
    const uint64_t dropped = queue_->dropped.load(std::memory_order_relaxed);
    if (dropped > 0) OV_INFO(log::kStream, "[frames] {} frames dropped while the program was busy", dropped);
}

uint64_t FrameReader::dropped() const { return queue_->dropped.load(std::memory_order_relaxed); }

}  // namespace ov::engine
