#pragma once

// Ending the input of a stream that the program feeds (App, AppImage and
// AppEncoded sources) before close() tears the pipeline down. Encoders with
// look-ahead, decoders and parsers hold frames back until more come or the
// stream ends; without an end of stream the last frames never reach the sinks.

#include <functional>

#include "engine/running_stream.hpp"

namespace ov::engine {

// Ends the application source's stream behind the frames already pushed and
// waits while what was held back comes out. The wait ends when the pipeline
// reports end of stream (every sink has taken it; an application sink only
// once the program has pulled what it queued), when `supervision_ended` turns
// true, or once end of stream has reached every sink that frames go to and no
// pull has been in progress for a quarter second, so that a program that
// pulls on another thread gets the last frames while one that stopped pulling
// does not hold close() up. At most five seconds in all. Returns at once for
// other sources. Call without any lock of the stream held.
void drain_app_input(RunningStream& stream, const std::function<bool()>& supervision_ended);

}  // namespace ov::engine
