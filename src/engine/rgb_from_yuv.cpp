#include "engine/rgb_from_yuv.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace ov::engine {
namespace {

int coefficients_of(GstVideoColorMatrix matrix) {
    switch (matrix) {
        case GST_VIDEO_COLOR_MATRIX_BT709: return SWS_CS_ITU709;
        case GST_VIDEO_COLOR_MATRIX_BT2020: return SWS_CS_BT2020;
        case GST_VIDEO_COLOR_MATRIX_SMPTE240M: return SWS_CS_SMPTE240M;
        case GST_VIDEO_COLOR_MATRIX_FCC: return SWS_CS_FCC;
        default: return SWS_CS_ITU601;
    }
}

}  // namespace

RgbFromYuv::~RgbFromYuv() { sws_freeContext(context_); }

// Interlaced pictures too, converted as whole frames as ffmpeg's own RGB
// output does: the sink accepts I420 whatever the interlacing, so every I420
// sample must become RGB here.
bool RgbFromYuv::takes(const GstVideoInfo& info) { return GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420; }

bool RgbFromYuv::convert(const GstVideoFrame& frame, bool bgr, uint8_t* out, int out_stride) {
    const GstVideoInfo& info = frame.info;
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    // SWS_BILINEAR is only the scaler's choice; at the same size the
    // unscaled YUV to RGB path runs.
    context_ = sws_getCachedContext(context_, width, height, AV_PIX_FMT_YUV420P, width, height,
                                    bgr ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr,
                                    nullptr);
    if (context_ == nullptr) return false;
    const bool full_range = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    sws_setColorspaceDetails(context_, sws_getCoefficients(coefficients_of(info.colorimetry.matrix)),
                             full_range ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    const uint8_t* const planes[3] = {static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                      static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                                      static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2))};
    const int strides[3] = {GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
                            GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2)};
    uint8_t* const outs[1] = {out};
    const int out_strides[1] = {out_stride};
    return sws_scale(context_, planes, strides, 0, height, outs, out_strides) == height;
}

}  // namespace ov::engine
