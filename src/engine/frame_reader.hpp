#pragma once

// Reading every frame of a source into the program, outside any Stream: one
// pipeline from a source bin to an application sink, read through a bounded
// queue of our own.
//
// Stored media (files, image folders) are read as fast as the machine goes
// and lose nothing: when the queue is full the streaming thread waits for the
// reader, which holds the decoder back and keeps memory bounded. Live sources
// cannot be held back: the oldest queued frame makes room and is counted.
//
// No thread of our own: GStreamer's streaming threads fill the queue, and the
// bus's sync handler records the first error as it is posted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/source.hpp"
#include "core/stream_error.hpp"
#include "gst/handle.hpp"

namespace ov::engine {

struct FrameQueue;

class FrameReader {
public:
    // Builds the pipeline and asks it to play. `format` is the raw format of
    // the frames handed out ("RGB", "GRAY8", ...); for "RGB" and "BGR" the
    // samples may also be I420, left for the reader's caller to convert.
    static Result<std::unique_ptr<FrameReader>, StreamError> open(const SourceKind& source, const std::string& format);

    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    struct Frame {
        gst::SamplePtr sample;
    };
    struct Waiting {};
    struct Ended {};
    using Next = std::variant<Frame, Waiting, Ended, StreamError>;

    // The next frame, or Waiting when none came within `wait`. Frames queued
    // before the end or a failure are handed out first. After close(): Ended.
    Next next(std::chrono::nanoseconds wait);

    // Stops the pipeline: wakes a waiting next() and a streaming thread held
    // back by a full queue, then sets the pipeline to NULL. Idempotent. Call
    // without the interpreter lock (streaming threads log).
    void close();

    // Frames a live source delivered while the queue was full.
    uint64_t dropped() const;

private:
    FrameReader(gst::ElementPtr pipeline, std::shared_ptr<FrameQueue> queue);

    gst::ElementPtr pipeline_;
    std::shared_ptr<FrameQueue> queue_;
};

}  // namespace ov::engine
