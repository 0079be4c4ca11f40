// What a bus message means to a stream, for the messages whose meaning is
// ours to decide: SRT elements that report a refused passphrase.

#include <gtest/gtest.h>

#include "engine/bus_event.hpp"
#include "gst/element.hpp"
#include "gst/init.hpp"
#include "media_test_support.hpp"

namespace ov::engine {
namespace {

// Posts an error or a warning from `element` with a GError of the given domain, code and text, and
// the debug string "detail". This is why every expected text ends in "  debug: detail". The
// message is taken into a MessagePtr because gst_message_new_* returns a new reference.
gst::MessagePtr message_from(GstElement* element, GstMessageType type, GQuark domain, int code, const char* text) {
    const gst::ErrorPtr error = gst::ErrorPtr::take(g_error_new_literal(domain, code, text));
    GstMessage* made = type == GST_MESSAGE_ERROR ? gst_message_new_error(GST_OBJECT(element), error.get(), "detail")
                                                 : gst_message_new_warning(GST_OBJECT(element), error.get(), "detail");
    return gst::MessagePtr::take(made);
}

// "pipeline" holding "branch_1" holding one element of `factory`, named `name`.
struct InBranch {
    // The element sits two levels down, pipeline then branch; the BranchError index of 1 checked
    // below matches the branch name's suffix.
    explicit InBranch(const char* factory, const char* name)
        : pipeline(test::make_pipeline()), branch(gst::make_bin("branch_1")),
          element(test::make({factory, name, {}})) {
        // A falsy result from add_element means it reported no error.
        EXPECT_FALSE(gst::add_element(branch.get(), element.get()));
        EXPECT_FALSE(gst::add_element(pipeline.get(), branch.get()));
    }
    gst::ElementPtr pipeline, branch, element;
};

// A NOT_AUTHORIZED warning from srtsrc is promoted to a failure of its branch. The text gains a
// prefix and the element name in brackets, and loses the "Trying to reconnect" tail.
TEST(BusEvent, ARefusedSrtPassphraseFailsTheBranchItCameFrom) {
    if (!gst::factory_exists("srtsrc")) GTEST_SKIP() << "srtsrc is not installed";
    const InBranch in("srtsrc", "receiver");
    const auto message = message_from(in.element.get(), GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                                      GST_RESOURCE_ERROR_NOT_AUTHORIZED,
                                      "Failed to authenticate: Incorrect passphrase. Trying to reconnect");
    const BusEvent event = classify(message.get(), in.pipeline.get());
    const auto* failure = std::get_if<bus::BranchError>(&event);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->index, 1u);
    EXPECT_EQ(failure->text,
              "the SRT peer refused the passphrase: [receiver] Failed to authenticate: Incorrect passphrase\n"
              "  debug: detail");
}

// Two negative cases. A read error from the same srtsrc stays a warning, and the same
// NOT_AUTHORIZED code from an element that is not an SRT element also stays a warning.
TEST(BusEvent, OtherWarningsStayWarnings) {
    if (!gst::factory_exists("srtsrc")) GTEST_SKIP() << "srtsrc is not installed";
    const InBranch srt("srtsrc", "receiver");
    const auto lost = message_from(srt.element.get(), GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                                   GST_RESOURCE_ERROR_READ, "Socket is broken or closed. Trying to reconnect");
    EXPECT_TRUE(std::holds_alternative<bus::Warning>(classify(lost.get(), srt.pipeline.get())));
    const InBranch queue("queue", "q");
    const auto refused = message_from(queue.element.get(), GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                                      GST_RESOURCE_ERROR_NOT_AUTHORIZED, "not ours to judge");
    EXPECT_TRUE(std::holds_alternative<bus::Warning>(classify(refused.get(), queue.pipeline.get())));
}

// A write error from srtsink stays a branch error, and a parenthesis is added that names both
// possible causes.
TEST(BusEvent, AFailedSrtCallNamesBothCauses) {
    if (!gst::factory_exists("srtsink")) GTEST_SKIP() << "srtsink is not installed";
    const InBranch in("srtsink", "sender");
    const auto message = message_from(in.element.get(), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                                      GST_RESOURCE_ERROR_WRITE, "Failed to write to SRT socket: Connection does not exist");
    const BusEvent event = classify(message.get(), in.pipeline.get());
    const auto* failure = std::get_if<bus::BranchError>(&event);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text,
              "[sender] Failed to write to SRT socket: Connection does not exist (no SRT listener answered, or it "
              "refused the passphrase)\n  debug: detail");
}

}  // namespace
}  // namespace ov::engine
