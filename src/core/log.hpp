#pragma once

// The engine's logging facade. Records go to one process-wide sink (the Python
// bridge once the module is imported); any thread may log, GStreamer's streaming
// threads included.

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

namespace ov::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kPipeline = "orvane_video::pipeline";
inline constexpr std::string_view kStream = "orvane_video::stream";
inline constexpr std::string_view kWhip = "orvane_video::whip";

struct Record {
    Level level;
    std::string_view target;
    std::string message;
    const char* file;  // source file of the logging call, may be null
    unsigned line;     // 0 when the call site has none
};

class Sink {
public:
    virtual ~Sink() = default;
    // Called on the logging thread; must not throw.
    virtual void write(const Record& record) noexcept = 0;
};

// Installs the process-wide sink. The sink must outlive every later log call;
// passing nullptr drops all further records.
void install_sink(Sink* sink);
void set_max_level(Level level);
Level max_level();

inline bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(max_level()); }

void dispatch(Level level, std::string_view target, const char* file, unsigned line,
              std::string message) noexcept;

// While one lives, the records this thread logs are held back and written
// when the outermost one is released: an engine lock never waits for the
// interpreter lock that the Python side of logging takes.
class HoldRecords {
public:
    HoldRecords() noexcept { engage(); }
    ~HoldRecords() {
        if (engaged_) release();
    }
    HoldRecords(const HoldRecords&) = delete;
    HoldRecords& operator=(const HoldRecords&) = delete;
    // Writes what was held once no other hold of this thread remains.
    void end() noexcept {
        if (engaged_) release();
        engaged_ = false;
    }
    void again() noexcept {
        if (!engaged_) engage();
        engaged_ = true;
    }

private:
    static void engage() noexcept;
    static void release() noexcept;
    bool engaged_ = true;
};

// A lock of the engine: nothing this thread logs while holding it reaches
// Python before it is released.
template <class Mutex>
class QuietLock {
public:
    explicit QuietLock(Mutex& mutex) : lock_(mutex) {}
    ~QuietLock() {
        if (lock_.owns_lock()) lock_.unlock();
    }  // then hold_ writes what was held
    QuietLock(const QuietLock&) = delete;
    QuietLock& operator=(const QuietLock&) = delete;
    void unlock() {
        lock_.unlock();
        hold_.end();
    }
    void lock() {
        hold_.again();
        lock_.lock();
    }

private:
    HoldRecords hold_;  // declared first: released after the lock
    std::unique_lock<Mutex> lock_;
};

}  // namespace ov::log

#define OV_LOG(level, target, ...)                                                     \
    do {                                                                               \
        if (::ov::log::enabled(level))                                                 \
            ::ov::log::dispatch(level, target, __FILE__, __LINE__,                     \
                                ::fmt::format(__VA_ARGS__));                           \
    } while (0)

#define OV_ERROR(target, ...) OV_LOG(::ov::log::Level::Error, target, __VA_ARGS__)
#define OV_WARN(target, ...) OV_LOG(::ov::log::Level::Warn, target, __VA_ARGS__)
#define OV_INFO(target, ...) OV_LOG(::ov::log::Level::Info, target, __VA_ARGS__)
#define OV_DEBUG(target, ...) OV_LOG(::ov::log::Level::Debug, target, __VA_ARGS__)
