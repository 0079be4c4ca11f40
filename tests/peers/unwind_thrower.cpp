// A C++ library that throws and catches exceptions through frames that need
// cleaning up, on a thread of its own, as libsrt does inside srtsrc.

#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct Cleanup {
    std::string label;
    explicit Cleanup(const char* text) : label(text) {}
    ~Cleanup() { label.clear(); }
};

// Not inlined, so the throw leaves a frame whose cleanup runs _Unwind_Resume.
[[gnu::noinline]] void fail(int round) {
    Cleanup held("held while unwinding");
    if (round >= 0) throw std::runtime_error("round " + std::to_string(round));
}

[[gnu::noinline]] int catch_all(int rounds) {
    int caught = 0;
    for (int round = 0; round < rounds; ++round) {
        try {
            Cleanup outer("outer");
            fail(round);
        } catch (const std::runtime_error&) {
            ++caught;
        }
    }
    return caught;
}

}  // namespace

extern "C" int unwind_thrower_run(int rounds) {
    int caught = 0;
    std::thread worker([&] { caught = catch_all(rounds); });
    worker.join();
    return caught;
}
