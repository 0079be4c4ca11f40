#pragma once

// What the controller of an open stream does with one bus event: a pure
// decision, so the stream's rules can be tested without a pipeline.

#include <cstddef>
#include <string>
#include <variant>

#include "engine/bus_event.hpp"

namespace ov::engine {

namespace act {
struct Nothing {};
struct Warn {
    std::string text;
};
// The input ended: the stream has ended well.
struct Finish {};
// A network source fell silent and said so itself: the stream ends without an error.
struct EndQuietly {};
// The whole pipeline failed and no policy repairs it: the stream fails.
struct Fail {
    std::string text;
};
// The whole pipeline failed: rebuild it under the reconnect policy.
struct Rebuild {
    std::string text;
};
// One sink's branch of a multi-sink stream failed: take it out (and rebuild
// it under the policy) while the other sinks go on.
struct DropBranch {
    size_t index;
    std::string text;
};
}  // namespace act

using Action = std::variant<act::Nothing, act::Warn, act::Finish, act::EndQuietly, act::Fail, act::Rebuild,
                            act::DropBranch>;

// `sink_count` is the number of sinks: with one sink, or an index that names
// none (an element of a custom source named like a branch), a branch error
// is the whole pipeline's.
Action decide(const BusEvent& event, size_t sink_count, bool reconnects);

}  // namespace ov::engine
