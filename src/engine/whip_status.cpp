/*
 * Reports the state of each WHIP sink: its webrtcbin's connection state and the link statistics.
 * Both are read under the pipeline cell's lock, which is taken without blocking.
 */
#include "engine/whip_status.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "gst/handle.hpp"
#include "media/whip_link.hpp"

namespace ov::engine {
namespace {

// Reads the enum property as an integer and maps it to its nick through the property's enum class;
// "unknown" when there is no such enum property or the value has no entry.
std::string connection_state(GstElement* webrtcbin) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(webrtcbin), "connection-state");
    if (pspec == nullptr || !G_IS_PARAM_SPEC_ENUM(pspec)) return "unknown";
    gint value = 0;
    g_object_get(webrtcbin, "connection-state", &value, nullptr);
    const GEnumValue* named = g_enum_get_value(G_PARAM_SPEC_ENUM(pspec)->enum_class, value);
    return named != nullptr ? named->value_nick : "unknown";
}

}  // namespace

std::vector<WhipStatus> whip_status(RunningStream& stream) {
    std::vector<WhipStatus> found;
    // The cell is held only briefly (a bus poll, a push), except while a
    // pipeline is swapped or a branch rebuilt: a few tries, never a wait.
    std::unique_lock lock(stream.cell->mutex, std::try_to_lock);
    // At most 50 yields between tries; if the lock is still held, the result is empty rather than
    // partial.
    for (int tries = 0; !lock.owns_lock() && tries < 50; ++tries) {
        std::this_thread::yield();
        lock.try_lock();
    }
    if (!lock.owns_lock() || !stream.cell->pipeline) return found;
    for (size_t index = 0; index < stream.sinks.size(); ++index) {
        if (!std::holds_alternative<sink::Whip>(stream.sinks[index])) continue;
        // The webrtcbin is found by a name built from the sink index, so the branch must name it
        // that way; a missing one is reported as "absent" with NaN statistics.
        const std::string name = fmt::format("webrtcbin_{}", index);
        const gst::ElementPtr webrtcbin =
            gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(stream.cell->pipeline.get()), name.c_str()));
        if (!webrtcbin) {
            found.push_back({index, "absent", NAN, NAN, 0});
            continue;
        }
        const auto link = media::whip_link_of(webrtcbin.get());
        // Without a link object, the statistics keep their not-reported values: NaN, and 0 for the
        // target.
        found.push_back({index, connection_state(webrtcbin.get()), link ? link->rtt_ms.load() : NAN,
                         link ? link->loss_fraction.load() : NAN, link ? link->target_kbps.load() : 0});
    }
    return found;
}

}  // namespace ov::engine
