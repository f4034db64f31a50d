// Asset lookup and decompression.
#include "webshell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace webshell {

namespace {

// Reduces a request path to the table's form: leading "/", no query or fragment.
std::string normalise(std::string_view path) {
    // For example, "app.js?v=2#top" becomes "/app.js", "/" stays "/", and an empty path becomes
    // "/".
    path = path.substr(0, path.find_first_of("?#"));
    std::string out;
    out.reserve(path.size() + 1);
    if (!path.starts_with('/')) out += '/';
    out += path;
    return out;
}

}  // namespace

const AssetTable& empty_asset_table() {
    static const AssetTable table{};
    return table;
}

// The extension is taken from the last path segment only. So "/img/Logo.PNG" gives ".PNG", which
// matches ".png" and yields image/png. "/a.d/file" has no dot in its name and gives text/plain,
// while an unlisted extension such as ".zip" gives application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".map", "application/json"},
    }};
    auto name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "text/plain";
    auto ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
        if (ext.size() != suffix.size()) continue;
        // Only the path's characters are lowercased, so the table's suffixes must stay in
        // lowercase for a match.
        bool same = std::equal(ext.begin(), ext.end(), suffix.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        if (same) return type;
    }
    return "application/octet-stream";
}

// The lower_bound search needs the table's entries sorted by path in the same order as operator<.
// After normalising, the match must be exact and case-sensitive.
const AssetEntry* Assets::find(std::string_view path) const {
    std::string key = normalise(path);
    auto entries = table_->entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, const std::string& k) { return e.path < k; });
    if (it == entries.end() || it->path != key) return nullptr;
    return &*it;
}

bool Assets::contains(std::string_view path) const { return find(path) != nullptr; }

std::vector<std::string_view> Assets::paths() const {
    std::vector<std::string_view> out;
    out.reserve(table_->entries.size());
    for (const auto& e : table_->entries) out.push_back(e.path);
    return out;
}

// The MIME type comes from the table's stored path, not from the request, so any query or fragment
// in the request does not affect it.
base::Result<Asset> Assets::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (!entry) return base::Error{"asset not found: " + normalise(path)};
    Asset asset;
    asset.mime_type = std::string(mime_type_for(entry->path));
    asset.bytes.resize(entry->original_size);
    // The size goes in as the buffer's capacity and comes back as the number of bytes written. A
    // result of success with a shorter output is still reported as corrupt, so every returned
    // asset has exactly original_size bytes.
    size_t decoded = entry->original_size;
    auto result = BrotliDecoderDecompress(entry->size, entry->data, &decoded,
                                          reinterpret_cast<uint8_t*>(asset.bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->original_size)
        return base::Error{"asset is corrupt: " + std::string(entry->path)};
    return asset;
}

}  // namespace webshell
