#include "whip/dtls_join_probe.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string_view>

#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"
#include "gst/mapped_buffer.hpp"
#include "whip/dtls_certificate.hpp"
#include "whip/dtls_record_joiner.hpp"

namespace ov::whip {
namespace {

constexpr const char* kMarker = "orvane-dtls-joiner";

using NiceAgentSend = gint (*)(gpointer agent, guint stream, guint component, guint length, const gchar* bytes);

// libnice is loaded with GStreamer's nice plugin, which made the ICE transport
// these datagrams come from; we take its send function from there rather than
// linking the library into the module.
NiceAgentSend nice_agent_send_function() {
    static const NiceAgentSend send = []() -> NiceAgentSend {
        void* library = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return nullptr;
        return reinterpret_cast<NiceAgentSend>(dlsym(library, "nice_agent_send"));
    }();
    return send;
}

// A peer that moves its DTLS output to the network one 1500-byte read per event
// (a datagram received, or its retransmission timer a second later) sends the
// rest of a cut flight only when something arrives. One byte cannot be a DTLS
// record, so every DTLS stack drops it unread; such a peer flushes the rest of
// its flight on it at once instead of a second later.
void ask_peer_for_the_rest(GstPad* demux_pad) {
    const NiceAgentSend send = nice_agent_send_function();
    if (send == nullptr) return;
    // The demultiplexer sits in the DTLS decoder, in the transport's receive
    // bin, beside the ICE source that knows the agent, stream and component.
    const gst::ElementPtr demux = gst::ElementPtr::take(gst_pad_get_parent_element(demux_pad));
    if (!demux) return;
    const gst::ObjectPtr<GstObject> decoder = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(GST_OBJECT(demux.get())));
    if (!decoder) return;
    const gst::ObjectPtr<GstObject> receive_bin = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(decoder.get()));
    if (!receive_bin || !GST_IS_BIN(receive_bin.get())) return;
    gst::for_each_element(GST_BIN(receive_bin.get()), true, [send](GstElement* element) {
        if (!gst::made_by(element, "nicesrc")) return gst::Walk::Continue;
        GObject* agent = nullptr;
        guint stream = 0;
        guint component = 0;
        g_object_get(element, "agent", &agent, "stream", &stream, "component", &component, nullptr);
        const gst::ObjectPtr<GObject> owned_agent = gst::ObjectPtr<GObject>::take(agent);
        if (owned_agent && stream != 0 && component != 0) {
            static const gchar kNudge[] = {0x17};
            send(owned_agent.get(), stream, component, sizeof kNudge, kNudge);
        }
        return gst::Walk::Stop;
    });
}

// Runs on the demultiplexer's streaming thread only, so the joiner needs no lock.
GstPadProbeReturn on_datagram(GstPad* pad, GstPadProbeInfo* info, gpointer data) noexcept {
    auto* joiner = static_cast<DtlsRecordJoiner*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    DtlsRecordJoiner::Verdict verdict;
    {
        const gst::MappedBuffer mapped(buffer);
        if (!mapped.ok()) return GST_PAD_PROBE_OK;
        verdict = joiner->offer(mapped.bytes(), DtlsRecordJoiner::Clock::now());
    }
    switch (verdict) {
        case DtlsRecordJoiner::Verdict::Pass:
            return GST_PAD_PROBE_OK;
        case DtlsRecordJoiner::Verdict::Hold:
            ask_peer_for_the_rest(pad);
            return GST_PAD_PROBE_DROP;
        case DtlsRecordJoiner::Verdict::Joined:
            break;
    }
    const auto joined = joiner->joined();
    GstBuffer* whole = gst_buffer_new_allocate(nullptr, joined.size(), nullptr);
    if (whole == nullptr) return GST_PAD_PROBE_DROP;
    gst_buffer_fill(whole, 0, joined.data(), joined.size());
    gst_buffer_copy_into(whole, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    const gst::BufferPtr cut = gst::BufferPtr::take(buffer);  // the probe hands on `whole` instead
    GST_PAD_PROBE_INFO_DATA(info) = whole;
    return GST_PAD_PROBE_OK;
}

void watch_demuxer(GstElement* element) {
    if (gst::made_by(element, "dtlssrtpdec")) {
        // Before the offer reads the certificate's fingerprint from it.
        const std::string& pem = ecdsa_certificate_pem();
        if (!pem.empty()) g_object_set(element, "pem", pem.c_str(), nullptr);
        return;
    }
    if (!gst::made_by(element, "dtlssrtpdemux")) return;
    const gst::PadPtr pad = gst::PadPtr::take(gst_element_get_static_pad(element, "sink"));
    if (!pad || g_object_get_data(G_OBJECT(pad.get()), kMarker) != nullptr) return;
    g_object_set_data(G_OBJECT(pad.get()), kMarker, GINT_TO_POINTER(1));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_datagram, new DtlsRecordJoiner(),
                      [](gpointer data) { delete static_cast<DtlsRecordJoiner*>(data); });
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) noexcept { watch_demuxer(element); }

}  // namespace

void join_cut_dtls_records(GstElement* webrtcbin) {
    if (webrtcbin == nullptr || !GST_IS_BIN(webrtcbin)) return;
    g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
    // A walk started over watches nothing twice: watched pads are marked.
    gst::for_each_element(GST_BIN(webrtcbin), true, [](GstElement* element) {
        watch_demuxer(element);
        return gst::Walk::Continue;
    });
}

}  // namespace ov::whip
