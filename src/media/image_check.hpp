#pragma once

// Whether the bytes of one file are a whole PNG or JPEG image, judged by its
// structure alone. The image decoders split their input into pictures
// themselves: a cut or damaged file makes them swallow the images after it,
// so such a file must not reach them.

#include <cstddef>
#include <cstdint>

namespace ov::media {

// The PNG signature, then chunks whose lengths fit and whose CRCs match,
// IHDR first, up to IEND (bytes after IEND are ignored).
bool is_whole_png(const uint8_t* data, size_t size);

// SOI, marker segments whose lengths fit, entropy-coded data after each SOS,
// up to EOI (bytes after EOI are ignored).
bool is_whole_jpeg(const uint8_t* data, size_t size);

}  // namespace ov::media
