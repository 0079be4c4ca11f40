#pragma once

// The file sinks below a pipeline or a branch, watched for the end of stream
// that tells their muxers to write the index. A file whose muxer never saw it
// cannot be read. Each end reached also posts kFileEndedMessage (an
// application message) from its file sink, so a wait on the bus wakes for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/stop_signal.hpp"
#include "gst/handle.hpp"

namespace ov::media {

inline constexpr const char* kFileEndedMessage = "orvane-file-ended";

class FileEnds {
public:
    // Watches every "filesink" inside `bin`, at any depth; with
    // `skip_empty_files`, only those whose muxer received data (see
    // note_file_data) or whose file already holds some: a muxer that received
    // nothing has nothing to finish.
    explicit FileEnds(GstElement* bin, bool skip_empty_files = false);
    ~FileEnds();
    FileEnds(const FileEnds&) = delete;
    FileEnds& operator=(const FileEnds&) = delete;

    bool empty() const { return sinks_.empty(); }
    // The end of stream has reached every watched file sink.
    bool all_ended() const;
    // Waits until every watched file sink has its end of stream, `stop` is
    // raised or `deadline` passes; true when every end arrived.
    bool wait_all_ended(std::chrono::steady_clock::time_point deadline, const StopSignal& stop) const;
    // The watched files, quoted and comma-separated, for messages.
    std::string quoted_locations() const;

    // Shared by the waiter and the end-of-stream probes.
    struct Progress {
        std::mutex mutex;  // a leaf lock: held only to notify and to test the wait's condition
        std::condition_variable changed;
    };

private:
    struct Watched {
        gst::PadPtr pad;
        gulong probe;
        std::shared_ptr<std::atomic<bool>> ended;
        std::string location;
    };
    std::vector<Watched> sinks_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

// Marks `filesink` once the first buffer passes `muxer_input`: a muxer may
// hold its first frames before it writes a byte, and they are to be finished
// all the same.
void note_file_data(GstPad* muxer_input, GstElement* filesink);

// The "location" of every "filesink" inside `bin`, at any depth.
std::vector<std::string> file_locations(GstElement* bin);

}  // namespace ov::media
