#pragma once

// A GLib main context of our own, its loop, and sources attached to it: what
// a thread that waits for events (bus messages, timers, a stop) runs on.

#include <glib.h>
#include <gst/gst.h>

#include <functional>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "core/stop_signal.hpp"

namespace ov::gst {

class MainContext {
public:
    static MainContext make() { return MainContext(g_main_context_new()); }
    MainContext(const MainContext& other) : context_(g_main_context_ref(other.context_)) {}
    MainContext& operator=(const MainContext&) = delete;
    ~MainContext() { g_main_context_unref(context_); }
    GMainContext* get() const { return context_; }

private:
    explicit MainContext(GMainContext* context) : context_(context) {}
    GMainContext* context_;
};

// Iterates its context on the thread that calls run() until quit(), which
// any thread may call, also before run(): run() then returns at once.
class MainLoop {
public:
    explicit MainLoop(const MainContext& context) : context_(context) {}
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void run() {
        while (!quitting_.load()) g_main_context_iteration(context_.get(), TRUE);
    }
    // A wake-up that comes before the context blocks makes its next iteration
    // return at once, so no quit is lost.
    void quit() {
        quitting_.store(true);
        g_main_context_wakeup(context_.get());
    }

private:
    MainContext context_;
    std::atomic<bool> quitting_{false};
};

// Attaches `source` to `context` with `tick` as its callback (false removes
// it, like a GSourceFunc); the caller keeps its own reference to `source`.
inline void attach_ticking(const MainContext& context, GSource* source, std::function<bool()> tick) {
    auto* callback = new std::function<bool()>(std::move(tick));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        callback, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    g_source_attach(source, context.get());
}

// A source attached to a context, with a callback of ours; dropping it
// detaches it. Callbacks return false to be removed, like GSourceFunc.
class AttachedSource {
public:
    AttachedSource() = default;
    AttachedSource(AttachedSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    AttachedSource& operator=(AttachedSource&& other) noexcept {
        if (this != &other) {
            reset();
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    AttachedSource(const AttachedSource&) = delete;
    AttachedSource& operator=(const AttachedSource&) = delete;
    ~AttachedSource() { reset(); }

    static AttachedSource timeout_ms(const MainContext& context, guint interval, std::function<bool()> tick) {
        return attach(context, g_timeout_source_new(interval), std::move(tick));
    }
    static AttachedSource timeout_seconds(const MainContext& context, guint interval, std::function<bool()> tick) {
        return attach(context, g_timeout_source_new_seconds(interval), std::move(tick));
    }
    // Dispatched for every message posted on `bus`, in order.
    static AttachedSource bus_watch(const MainContext& context, GstBus* bus, std::function<bool(GstMessage*)> on_message) {
        GSource* source = gst_bus_create_watch(bus);
        auto* callback = new std::function<bool(GstMessage*)>(std::move(on_message));
        GstBusFunc dispatch = [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
            return (*static_cast<std::function<bool(GstMessage*)>*>(data))(message) ? G_SOURCE_CONTINUE
                                                                                      : G_SOURCE_REMOVE;
        };
        // A bus source calls its callback as a GstBusFunc; GLib's type is the generic one.
        g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(dispatch)), callback,
                              [](gpointer data) { delete static_cast<std::function<bool(GstMessage*)>*>(data); });
        g_source_attach(source, context.get());
        return AttachedSource(source);
    }

    void reset() {
        if (source_ == nullptr) return;
        g_source_destroy(source_);
        g_source_unref(std::exchange(source_, nullptr));
    }

private:
    explicit AttachedSource(GSource* source) : source_(source) {}
    static AttachedSource attach(const MainContext& context, GSource* source, std::function<bool()> tick) {
        attach_ticking(context, source, std::move(tick));
        return AttachedSource(source);
    }
    GSource* source_ = nullptr;
};

// Timers of a stream as sources on its controller's context: they run while
// the controller iterates it and go with the context.
class ContextTimers : public StreamTimers {
public:
    explicit ContextTimers(const MainContext& context) : context_(context) {}
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override {
        GSource* source = g_timeout_source_new(static_cast<guint>(period.count()));
        attach_ticking(context_, source, std::move(tick));
        g_source_unref(source);  // the context holds it until it is removed
    }

private:
    MainContext context_;
};

// Quits `loop` whenever `stop` is raised, for as long as it lives.
class StopWaker {
public:
    StopWaker(StopSignal& stop, MainLoop& loop) : stop_(stop), id_(stop.add_waker([&loop] { loop.quit(); })) {}
    StopWaker(const StopWaker&) = delete;
    StopWaker& operator=(const StopWaker&) = delete;
    ~StopWaker() { stop_.remove_waker(id_); }

private:
    StopSignal& stop_;
    uint64_t id_;
};

}  // namespace ov::gst
