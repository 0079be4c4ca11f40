/*
 * Checks how choose_av1_encoder picks an AV1 encoder factory. If ORVANE_AV1_ENCODER names rav1enc,
 * svtav1enc or av1enc, that name is returned and nothing is logged. With the variable unset, the
 * first installed of the three is returned. An unknown value is logged as a warning and then
 * ignored. The fixture installs a capturing log sink around each test and clears the variable
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "gst/init.hpp"
#include "media/av1_choice.hpp"

namespace ov {
namespace {

class CapturingSink : public log::Sink {
public:
    void write(const log::Record& record) noexcept override { records.push_back(record.message); }
    std::vector<std::string> records;
};

class Av1Choice : public testing::Test {
protected:
    void SetUp() override { log::install_sink(&sink_); }
    // Clearing the variable keeps one test's choice from leaking into the next.
    void TearDown() override {
        log::install_sink(nullptr);
        unsetenv("ORVANE_AV1_ENCODER");
    }
    CapturingSink sink_;
};

// When none of the three is installed, the tests expect "av1enc".
std::string first_installed() {
    for (const char* factory : {"rav1enc", "svtav1enc", "av1enc"}) {
        if (gst::factory_exists(factory)) return factory;
    }
    return "av1enc";
}

// All three names are accepted whether or not they are installed, and the empty record list shows
// that no log line was written.
TEST_F(Av1Choice, VariableNamesAnEncoderWithoutProbing) {
    for (const char* factory : {"rav1enc", "svtav1enc", "av1enc"}) {
        setenv("ORVANE_AV1_ENCODER", factory, 1);
        EXPECT_EQ(choose_av1_encoder(), factory);
    }
    EXPECT_TRUE(sink_.records.empty());
}

TEST_F(Av1Choice, WithoutTheVariableTheFirstInstalled) {
    EXPECT_EQ(choose_av1_encoder(), first_installed());
}

TEST_F(Av1Choice, UnknownValueIsIgnoredWithAWarning) {
    setenv("ORVANE_AV1_ENCODER", "aom", 1);
    const auto factory = choose_av1_encoder();
    ASSERT_FALSE(sink_.records.empty());
    EXPECT_EQ(sink_.records.front(), "[AV1] ignoring unknown ORVANE_AV1_ENCODER=aom");
    EXPECT_EQ(factory, first_installed());
}

TEST(Av1Decoder, Dav1dWhereInstalled) {
    (void)gst::init();
    // dav1ddec is expected when it is installed; otherwise av1dec.
    EXPECT_STREQ(av1_decoder_factory(), gst::factory_exists("dav1ddec") ? "dav1ddec" : "av1dec");
}

}  // namespace
}  // namespace ov
