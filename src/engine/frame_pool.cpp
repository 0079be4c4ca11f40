/*
 * Hands out frame buffers, drawing them from a GstBufferPool that is built on first use for the
 * first nonzero size asked for. Other sizes, or a failed pool acquire, fall back to a plain
 * allocation. copy() goes through acquire() and fills the mapped buffer. The destructor
 * deactivates the pool.
 */
#include "engine/frame_pool.hpp"

#include <cstring>


namespace ov::engine {
namespace {

gst::ObjectPtr<GstBufferPool> make_pool(size_t size) {
    // The new pool comes with its floating reference already sunk: adopt it,
    // or the pool and the socket pair it waits on outlive the stream.
    auto pool = gst::ObjectPtr<GstBufferPool>::take(gst_buffer_pool_new());
    GstStructure* config = gst_buffer_pool_get_config(pool.get());
    // Two buffers are made up front, and a maximum of 0 leaves the pool unbounded.
    gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), 2, 0);
    if (!gst_buffer_pool_set_config(pool.get(), config) || !gst_buffer_pool_set_active(pool.get(), TRUE)) return {};
    return pool;
}

}  // namespace

FramePool::~FramePool() {
    if (pool_) gst_buffer_pool_set_active(pool_.get(), FALSE);
}

gst::BufferPtr FramePool::acquire(size_t size) {
    if (size == 0) return gst::BufferPtr::take(gst_buffer_new());
    // size_ is set before make_pool, so a pool that fails to build is never retried. The limit
    // matches the guint that the pool config takes.
    if (!pool_ && size_ == 0 && size <= UINT32_MAX) {
        size_ = size;
        pool_ = make_pool(size_);
    }
    // For example, if the first frame is 6220800 bytes, a later frame of 100 bytes gets a fresh
    // allocation.
    if (pool_ && size == size_) {
        GstBuffer* raw = nullptr;
        if (gst_buffer_pool_acquire_buffer(pool_.get(), &raw, nullptr) == GST_FLOW_OK) return gst::BufferPtr::take(raw);
    }
    return gst::BufferPtr::take(gst_buffer_new_allocate(nullptr, size, nullptr));
}

gst::BufferPtr FramePool::copy(std::span<const uint8_t> data) {
    if (data.empty()) return gst::BufferPtr::take(gst_buffer_new());
    gst::BufferPtr buffer = acquire(data.size());
    if (buffer) {
        GstMapInfo map;
        if (gst_buffer_map(buffer.get(), &map, GST_MAP_WRITE)) {
            std::memcpy(map.data, data.data(), data.size());
            gst_buffer_unmap(buffer.get(), &map);
            return buffer;
        }
    }
    // Reached when there is no buffer or it cannot be mapped for writing.
    return gst::BufferPtr::take(gst_buffer_new_memdup(data.data(), data.size()));
}

}  // namespace ov::engine
