#include "media/timestamp_carry.hpp"

#include <optional>
#include <utility>

namespace ov::media {

CarriedMetas CarriedMetas::of(GstBuffer* buffer) {
    CarriedMetas found;
    gpointer state = nullptr;
    while (found.size_ < kMax) {
        GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE);
        if (meta == nullptr) break;
        const auto* reference = reinterpret_cast<GstReferenceTimestampMeta*>(meta);
        found.metas_[found.size_++] = {gst::CapsPtr::ref(reference->reference), reference->timestamp};
    }
    return found;
}

void CarriedMetas::replace_on(GstBuffer* buffer) const {
    // Metas the element copied itself may belong to another input (a parser
    // merging buffers, an encoder copying the newest frame's): ours replace them.
    gst_buffer_foreach_meta(
        buffer,
        [](GstBuffer*, GstMeta** meta, gpointer) -> gboolean {
            if ((*meta)->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE) *meta = nullptr;  // removes it
            return TRUE;
        },
        nullptr);
    for (size_t i = 0; i < size_; ++i) {
        gst_buffer_add_reference_timestamp_meta(buffer, metas_[i].reference.get(), metas_[i].timestamp,
                                                GST_CLOCK_TIME_NONE);
    }
}

void TimestampCarry::remember(uint64_t time, GstBuffer* input) {
    Entry entry{time, CarriedMetas::of(input)};
    const std::lock_guard lock(mutex_);
    // The evicted entry's caps are released here: a reference count, no free of ours.
    ring_[next_] = std::move(entry);
    next_ = (next_ + 1) % kCapacity;
    if (count_ < kCapacity) ++count_;
}

CarriedMetas TimestampCarry::metas_for(uint64_t time) {
    const std::lock_guard lock(mutex_);
    if (count_ == 0) return {};
    const auto newest_first = [this](size_t age) -> const Entry& {
        return ring_[(next_ + kCapacity - 1 - age) % kCapacity];
    };
    if (!GST_CLOCK_TIME_IS_VALID(time)) return newest_first(0).metas;

    std::optional<size_t> best;
    uint64_t best_distance = 0;
    for (size_t age = 0; age < count_; ++age) {
        const Entry& entry = newest_first(age);
        if (!GST_CLOCK_TIME_IS_VALID(entry.time)) continue;
        if (match_ == CarryMatch::SamePts) {
            if (entry.time == time) return entry.metas;
            continue;
        }
        const uint64_t distance = entry.time > time ? entry.time - time : time - entry.time;
        // Walking from newest to oldest, an equal distance replaces: ties go to the earlier input.
        if (!best || distance < best_distance || (distance == best_distance && entry.time < time)) {
            best = age;
            best_distance = distance;
        }
    }
    return newest_first(best.value_or(0)).metas;
}

}  // namespace ov::media
