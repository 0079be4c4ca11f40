#pragma once

// What the sink bin and branch tests share: a stamped test source, the sink
// bins under test, and the WHIP sink that is never contacted.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/convert_bin.hpp"
#include "media/sink_bins.hpp"
#include "media/timestamp_probes.hpp"
#include "media_test_support.hpp"

namespace ov::test {

constexpr uint64_t kStart = 1'700'000'000'000'000'000ULL;  // 2023-11-14T22:13:20Z
constexpr const char* kSmallVideo = "video/x-raw,width=160,height=120,framerate=30/1";

// Nothing is ever sent to it: negotiation is not part of these bins.
inline sink::Whip whip_sink() { return {"http://127.0.0.1:1/whip", std::nullopt, std::nullopt}; }

// An X server of our own for the window sink. Xvfb picks a free display
// itself and writes its number once it accepts clients (-displayfd).
class VirtualScreen {
public:
    VirtualScreen() {
        const gst::StringPtr program = gst::StringPtr::take(g_find_program_in_path("Xvfb"));
        if (!program) return;
        gchar* argv[] = {program.get(), const_cast<gchar*>("-displayfd"), const_cast<gchar*>("1"),
                         const_cast<gchar*>("-screen"), const_cast<gchar*>("0"), const_cast<gchar*>("640x480x24"),
                         const_cast<gchar*>("-nolisten"), const_cast<gchar*>("tcp"), nullptr};
        GPid pid = 0;
        int out = -1;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, &pid, nullptr, &out, nullptr, nullptr)) {
            return;
        }
        pid_ = pid;
        std::string number;
        char c = 0;
        pollfd entry{out, POLLIN, 0};
        while (poll(&entry, 1, 20000) > 0 && read(out, &c, 1) == 1 && c != '\n') number.push_back(c);
        close(out);
        if (number.empty()) return;
        const char* old = g_getenv("DISPLAY");
        old_display_ = old ? std::optional<std::string>(old) : std::nullopt;
        g_setenv("DISPLAY", (":" + number).c_str(), TRUE);
        g_setenv("XDG_SESSION_TYPE", "x11", TRUE);
        ready_ = true;
    }
    ~VirtualScreen() {
        if (pid_ < 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (!ready_) return;
        if (old_display_) g_setenv("DISPLAY", old_display_->c_str(), TRUE);
        else g_unsetenv("DISPLAY");
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;
    bool running() const { return ready_; }

private:
    GPid pid_ = -1;
    bool ready_ = false;
    std::optional<std::string> old_display_;
};

// The display sink is built only where a display can be opened: one virtual
// screen for the whole test program, unless one is set already.
inline void ensure_display() {
    if (g_getenv("DISPLAY") != nullptr) return;
    static VirtualScreen screen;
}

inline gst::ElementPtr sink_bin(const SinkKind& sink, Codec codec, bool live, size_t index = 0) {
    if (std::holds_alternative<sink::Display>(sink)) ensure_display();
    auto bin = media::build_sink_bin(sink, codec, live, index);
    if (!bin) throw std::runtime_error(bin.error().message);
    return std::move(bin).value();
}

struct SourceOptions {
    bool live = false;
    int frames = -1;  // endless
    bool stamped = true;  // source timestamps from kStart
    std::string caps = kSmallVideo;
};

// "pipeline": videotestsrc → caps → [Raw → `level` conversion] → `sink`.
inline gst::ElementPtr stream_pipeline(gst::ElementPtr sink, OutputKind level, const SourceOptions& source,
                                Codec codec = Codec::H264) {
    gst::ElementPtr pipeline = make_pipeline();
    std::vector<gst::ElementPtr> chain;
    chain.push_back(make(
        {"videotestsrc", std::nullopt, {{"is-live", source.live}, {"num-buffers", int32_t{source.frames}}}}));
    if (source.stamped) media::stamp_from_start(chain.back().get(), kStart);
    chain.push_back(make(
        {"capsfilter", std::nullopt, {{"caps", gst::CapsPtr::take(gst_caps_from_string(source.caps.c_str()))}}}));
    if (level != OutputKind::Raw) {
        PipelineConfig config;
        config.codec = codec;
        auto convert = media::build_convert_bin(OutputKind::Raw, level, config, source.live);
        if (!convert) throw std::runtime_error(convert.error().message);
        chain.push_back(std::move(convert).value());
    }
    chain.push_back(std::move(sink));
    if (gst::add_elements(pipeline.get(), chain) || gst::link_chain(chain)) throw std::runtime_error("link");
    return pipeline;
}

}  // namespace ov::test
