#pragma once

namespace ov::engine {

// Hands the memory a stopped pipeline freed back to the system.
//
// Each open stream starts threads of its own (GStreamer's streaming threads
// beyond the few its thread pool keeps idle, the encoder's worker threads, the
// supervision), and glibc gives threads their own malloc arenas. Frames and
// encoder state are carved from those arenas and, once the pipeline is gone,
// stay there as free memory: an arena other than the main one only shrinks
// from its top. Streams opened and closed one after another land on different
// arenas, so the resident memory kept as free space creeps up over thousands
// of streams although nothing stays allocated. Trimming after a stream has
// stopped returns those free pages (about half a millisecond with a few tens
// of MB in the arenas). Elsewhere than on glibc this does nothing.
//
// Call with no lock held: it takes every arena's lock in turn.
void hand_back_freed_memory();

}  // namespace ov::engine
