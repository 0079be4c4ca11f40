#include "engine/start_job.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::engine {
namespace {

// A reader's open() of a FIFO waits in the kernel until a writer comes. Being
// that writer for a moment lets it return; it then reads end of file.
void release_fifo_reader(const SourceKind& source) {
    const auto* file = std::get_if<source::File>(&source);
    if (file == nullptr) return;
    struct stat status {};
    if (stat(file->location.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    // Non-blocking: fails at once (ENXIO) while no reader waits yet.
    const int writer = open(file->location.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
}

}  // namespace

StartJob::StartJob(StreamCore& core, PipelineConfig config) : core_(core) {
    thread_ = std::thread([this, config = std::move(config)] {
        name_this_thread("ov-open");
        Outcome outcome = core_.start(config);
        {
            const std::lock_guard lock(mutex_);
            outcome_.emplace(std::move(outcome));
        }
        finished_.notify_all();
    });
}

StartJob::~StartJob() {
    if (thread_.joinable()) thread_.join();
}

bool StartJob::wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, duration, [this] { return outcome_.has_value(); });
}

void StartJob::interrupt() { release_fifo_reader(core_.source()); }

StartJob::Outcome StartJob::take() {
    if (thread_.joinable()) thread_.join();
    const std::lock_guard lock(mutex_);
    Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    return outcome;
}

}  // namespace ov::engine
