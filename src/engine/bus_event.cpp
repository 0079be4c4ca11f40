#include "engine/bus_event.hpp"

#include <fmt/format.h>

#include <charconv>

#include "gst/element.hpp"
#include "gst/handle.hpp"

namespace ov::engine {
namespace {

constexpr std::string_view kBranchPrefix = "branch_";

// The innermost object named "branch_..." decides; a name that starts like a
// branch but carries no number stops the search as "no branch".
BusEvent classify_error(GstMessage* message, std::string text) {
    gst::ObjectPtr<GstObject> object = gst::ObjectPtr<GstObject>::ref(GST_MESSAGE_SRC(message));
    while (object) {
        const gst::StringPtr name = gst::StringPtr::take(gst_object_get_name(object.get()));
        const std::string_view view = name ? std::string_view(name.get()) : std::string_view();
        if (view.starts_with(kBranchPrefix)) {
            if (auto index = branch_index(view)) return bus::BranchError{*index, std::move(text)};
            return bus::Error{std::move(text)};
        }
        object = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(object.get()));
    }
    return bus::Error{std::move(text)};
}

// srtsrc and srtsink report a peer that refuses the passphrase only as a
// warning, and retry with the same passphrase for ever: a silent stall to the
// user. Refused credentials never start working on their own, so they fail
// the pipeline (or its branch) like an error.
bool refused_passphrase(GstMessage* message) {
    GstObject* source = GST_MESSAGE_SRC(message);
    if (source == nullptr || !GST_IS_ELEMENT(source)) return false;
    GstElement* element = GST_ELEMENT_CAST(source);
    if (!gst::made_by(element, "srtsrc") && !gst::made_by(element, "srtsink")) return false;
    GError* raw_error = nullptr;
    gst_message_parse_warning(message, &raw_error, nullptr);
    const gst::ErrorPtr error = gst::ErrorPtr::take(raw_error);
    return error && g_error_matches(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED);
}

// The element's own text promises another attempt, which the stream will not make.
std::string refused_passphrase_text(GstMessage* message) {
    std::string text = gst_error_text(message);
    constexpr std::string_view kRetry = ". Trying to reconnect";
    if (const size_t at = text.find(kRetry); at != std::string::npos) text.erase(at, kRetry.size());
    return "the SRT peer refused the passphrase: " + text;
}

// srtsink of GStreamer 1.22 ends a refused call with libsrt's "Connection
// does not exist", the same words as for a listener that never answered: the
// user hears both possibilities rather than neither.
std::string error_text(GstMessage* message) {
    std::string text = gst_error_text(message);
    GstObject* source = GST_MESSAGE_SRC(message);
    if (source == nullptr || !GST_IS_ELEMENT(source)) return text;
    GstElement* element = GST_ELEMENT_CAST(source);
    // GStreamer 1.26's srtsrc ends a refused call with an error ("Could not
    // read from resource") whose debug text carries libsrt's reason.
    if ((gst::made_by(element, "srtsrc") || gst::made_by(element, "srtsink")) &&
        text.find("Failed to authenticate") != std::string::npos) {
        return "the SRT peer refused the passphrase: " + text;
    }
    if (!gst::made_by(element, "srtsink")) return text;
    constexpr std::string_view kNoConnection = "Connection does not exist";
    const size_t at = text.find(kNoConnection);
    if (at == std::string::npos) return text;
    text.insert(at + kNoConnection.size(), " (no SRT listener answered, or it refused the passphrase)");
    return text;
}

bool in_caller_mode(GstElement* element) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "mode");
    if (property == nullptr || !G_IS_PARAM_SPEC_ENUM(property)) return false;
    gint mode = 0;
    g_object_get(element, "mode", &mode, nullptr);
    const GEnumValue* value = g_enum_get_value(G_PARAM_SPEC_ENUM(property)->enum_class, mode);
    return value != nullptr && g_str_equal(value->value_nick, "caller");
}

// GStreamer 1.26's calling srtsink no longer fails when its call is refused or
// nobody answers: it warns "Connection does not exist. Trying to reconnect"
// and calls again for ever, a silent stall. 1.22's ends the stream with an
// error of the same words; the warning now does the same, so the stream's own
// reconnection policy decides what happens next.
bool caller_sink_without_connection(GstMessage* message) {
    GstObject* source = GST_MESSAGE_SRC(message);
    if (source == nullptr || !GST_IS_ELEMENT(source)) return false;
    GstElement* element = GST_ELEMENT_CAST(source);
    if (!gst::made_by(element, "srtsink") || !in_caller_mode(element)) return false;
    return gst_error_text(message).find("Connection does not exist") != std::string::npos;
}

std::string without_retry_promise(std::string text) {
    constexpr std::string_view kRetry = ". Trying to reconnect";
    if (const size_t at = text.find(kRetry); at != std::string::npos) text.erase(at, kRetry.size());
    return text;
}

GstState current_state(GstElement* element) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, nullptr, 0);
    return state;
}

}  // namespace

std::optional<size_t> branch_index(std::string_view name) {
    if (!name.starts_with(kBranchPrefix)) return std::nullopt;
    std::string_view digits = name.substr(kBranchPrefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string gst_error_text(GstMessage* message) {
    GError* raw_error = nullptr;
    gchar* raw_debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &raw_error, &raw_debug);
    } else {
        gst_message_parse_warning(message, &raw_error, &raw_debug);
    }
    const gst::ErrorPtr error = gst::ErrorPtr::take(raw_error);
    const gst::StringPtr debug = gst::StringPtr::take(raw_debug);
    const char* source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
    return fmt::format("[{}] {}\n  debug: {}", source ? source : "unknown", error ? error->message : "",
                       debug ? debug.get() : "none");
}

BusEvent classify(GstMessage* message, GstElement* pipeline) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            return bus::EndOfStream{};
        case GST_MESSAGE_ERROR:
            return classify_error(message, error_text(message));
        case GST_MESSAGE_WARNING:
            if (refused_passphrase(message)) return classify_error(message, refused_passphrase_text(message));
            if (caller_sink_without_connection(message)) {
                return classify_error(message, without_retry_promise(error_text(message)));
            }
            return bus::Warning{gst_error_text(message)};
        case GST_MESSAGE_STATE_CHANGED: {
            if (GST_MESSAGE_SRC(message) != GST_OBJECT_CAST(pipeline)) return bus::Nothing{};
            GstState new_state = GST_STATE_VOID_PENDING;
            gst_message_parse_state_changed(message, nullptr, &new_state, nullptr);
            return new_state == GST_STATE_PLAYING ? BusEvent(bus::Playing{}) : BusEvent(bus::Nothing{});
        }
        case GST_MESSAGE_ELEMENT: {
            const GstStructure* structure = gst_message_get_structure(message);
            if (structure != nullptr && gst_structure_has_name(structure, "GstUDPSrcTimeout")) {
                return bus::SourceTimeout{};
            }
            return bus::Nothing{};
        }
        case GST_MESSAGE_ASYNC_DONE:
            return current_state(pipeline) == GST_STATE_PLAYING ? BusEvent(bus::Playing{}) : BusEvent(bus::Nothing{});
        default:
            return bus::Nothing{};
    }
}

}  // namespace ov::engine
