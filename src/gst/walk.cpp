/*
 * Hands each item of a GStreamer iterator to a visitor, for the elements of a bin (optionally
 * nested ones too) or the sink pads of an element. The walk owns and frees the iterator. It ends
 * when the visitor answers Walk::Stop, or when the iterator reports done or an error. On a resync
 * it calls `restart` first, and the iterator then starts over from its first item.
 */
#include "gst/walk.hpp"

#include "gst/handle.hpp"

namespace ov::gst {
namespace {

void walk(GstIterator* raw, const std::function<Walk(gpointer)>& visit, const Restart& restart) {
    // take() adopts the iterator the gst_*_iterate_* call returned, so it is freed when the walk
    // returns; a null iterator visits nothing.
    const IteratorPtr iterator = IteratorPtr::take(raw);
    if (!iterator) return;
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;) {
        switch (gst_iterator_next(iterator.get(), &item)) {
            case GST_ITERATOR_OK:
                // The visitor borrows the object only while `item` holds it; g_value_reset drops
                // that reference, so a visitor that keeps the object must take its own.
                done = visit(g_value_get_object(&item)) == Walk::Stop;
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC:
                if (restart) restart();
                gst_iterator_resync(iterator.get());
                break;
            // GST_ITERATOR_DONE and GST_ITERATOR_ERROR both end the walk.
            default:
                done = true;
        }
    }
    g_value_unset(&item);
}

}  // namespace

void for_each_element(GstBin* bin, bool recurse, const std::function<Walk(GstElement*)>& visit,
                      const Restart& restart) {
    if (bin == nullptr) return;
    walk(recurse ? gst_bin_iterate_recurse(bin) : gst_bin_iterate_elements(bin),
         [&](gpointer object) { return visit(GST_ELEMENT(object)); }, restart);
}

void for_each_sink_pad(GstElement* element, const std::function<Walk(GstPad*)>& visit, const Restart& restart) {
    if (element == nullptr) return;
    walk(gst_element_iterate_sink_pads(element), [&](gpointer object) { return visit(GST_PAD(object)); }, restart);
}

}  // namespace ov::gst
