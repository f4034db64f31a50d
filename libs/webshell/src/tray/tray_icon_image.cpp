/*
 * Decodes an encoded image held in memory into a TrayIconImage of 8-bit RGBA rows. A
 * GdkPixbufLoader gets the whole buffer in one write, and its size-prepared signal lets fit_size
 * shrink anything wider or taller than 256 pixels before pixels are produced, keeping the aspect.
 * Any decoding failure becomes an error message. The decoded pixbuf's rows are then copied out
 * without their padding, with full alpha added where the source has only three channels.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

#include "webshell/tray.hpp"

namespace webshell {
namespace {

constexpr int kMaxSide = 256;

// Runs once the loader knows the image's size and leaves small images alone. For 1024 x 512 the
// scale is 0.25, so 256 x 128 is asked for. A 1000 x 1 image would become 256 x 0, which is
// clamped to 1.
void fit_size(GdkPixbufLoader* loader, int width, int height, gpointer /*data*/) {
    if (width <= kMaxSide && height <= kMaxSide) return;
    const double scale = static_cast<double>(kMaxSide) / std::max(width, height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale)),
                               std::max(1, static_cast<int>(height * scale)));
}

// Takes ownership of error and frees it. A null error, when the loader failed without saying why,
// reads "unknown format".
std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown format";
    g_clear_error(&error);
    return text;
}

}  // namespace

base::Result<TrayIconImage> TrayIconImage::decode(std::span<const std::uint8_t> data) {
    std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), &g_object_unref);
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(fit_size), nullptr);
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), data.data(), data.size(), &error) != FALSE;
    if (!written) {
        // The loader is still closed after a failed write. Its error is discarded, and the write's
        // error is the one reported.
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        return base::Error{"not an image: " + take_message(error)};
    }
    if (!gdk_pixbuf_loader_close(loader.get(), &error)) return base::Error{"not an image: " + take_message(error)};
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // A null pixbuf means nothing was decoded. Only 8-bit samples can be copied byte for byte
    // below.
    if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        return base::Error{"not an image with 8 bits per channel"};
    }

    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows may be padded, so each row starts at y * stride rather than y * width * channels.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    TrayIconImage image{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height)};
    image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
            // With 3 channels there is no alpha byte to read, so the pixel is written as opaque
            // (255).
            image.rgba.insert(image.rgba.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guint8{255}});
        }
    }
    return image;
}

}  // namespace webshell
