/*
 * Keeps the process-wide sink and level, and lets a thread hold back its records. dispatch drops
 * records above the level, queues them in a thread-local list while any hold of this thread is
 * engaged, and otherwise hands them straight to the sink; the outermost release flushes the queue
 * in logging order.
 */
#include "core/log.hpp"

#include <vector>

#include <atomic>

namespace ov::log {
namespace {

std::atomic<Sink*> g_sink{nullptr};
// Debug until set_max_level is called, so Trace records are dropped by default.
std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};

}  // namespace

// Release pairs with the acquire in write, so a sink's setup is visible to threads that then load
// it.
void install_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

void set_max_level(Level level) {
    g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

namespace {

// Records of this thread held back while it holds an engine lock.
struct HeldRecords {
    unsigned depth = 0;
    std::vector<Record> records;
};
thread_local HeldRecords t_held;

void write(Record record) noexcept {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink != nullptr) sink->write(record);
}

}  // namespace

void dispatch(Level level, std::string_view target, const char* file, unsigned line,
              std::string message) noexcept {
    if (!enabled(level)) return;
    Record record{level, target, std::move(message), file, line};
    if (t_held.depth > 0) {
        try {
            t_held.records.push_back(std::move(record));
            return;
        } catch (...) {
            // Out of memory: write it now rather than lose it.
        }
    }
    write(std::move(record));
}

void HoldRecords::engage() noexcept { ++t_held.depth; }

void HoldRecords::release() noexcept {
    // An unmatched release is ignored; an inner release only lowers the depth.
    if (t_held.depth == 0 || --t_held.depth > 0) return;
    std::vector<Record> records;
    // Swapping empties the held list first, so records the sink logs while writing go straight
    // through instead of into the list being walked.
    records.swap(t_held.records);
    for (auto& record : records) write(std::move(record));
}

}  // namespace ov::log
