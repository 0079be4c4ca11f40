#include "whip/dtls_join_probe.hpp"

#include <cstring>
#include <string_view>

#include "gst/handle.hpp"
#include "gst/walk.hpp"
#include "gst/mapped_buffer.hpp"
#include "whip/dtls_certificate.hpp"
#include "whip/dtls_record_joiner.hpp"

namespace ov::whip {
namespace {

constexpr const char* kMarker = "orvane-dtls-joiner";

// Runs on the demultiplexer's streaming thread only, so the joiner needs no lock.
GstPadProbeReturn on_datagram(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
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
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) return;
    const std::string_view kind(GST_OBJECT_NAME(factory));
    if (kind == "dtlssrtpdec") {
        // Before the offer reads the certificate's fingerprint from it.
        const std::string& pem = ecdsa_certificate_pem();
        if (!pem.empty()) g_object_set(element, "pem", pem.c_str(), nullptr);
        return;
    }
    if (kind != "dtlssrtpdemux") return;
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
