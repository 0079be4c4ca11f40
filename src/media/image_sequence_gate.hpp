#pragma once

// The probe between multifilesrc and the image decoder of an image sequence:
// it lets through only whole images, times them, and counts the others.

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/bad_images.hpp"

namespace ov::media {

struct ImageGateSettings {
    std::vector<std::string> images;  // the source path of each file, in the order multifilesrc reads them
    std::string directory;            // as the program gave it, for the error when no image is usable
    bool png = true;                  // the decoder is pngdec, else jpegdec
    uint64_t interval_ns = 0;         // one frame at the sequence's rate
};

// On multifilesrc's "src" pad: a file that is not a whole image of the
// decoder's type is dropped with one warning naming it and counted in `tally`;
// the images let through get presentation times 0, 1, 2, ... intervals, so
// a skipped file leaves no gap. When the sequence ends without a single usable
// image the end of stream is held back and an error is posted instead.
void gate_image_sequence(GstElement* multifilesrc, ImageGateSettings settings, const BadImageTallyPtr& tally);

}  // namespace ov::media
