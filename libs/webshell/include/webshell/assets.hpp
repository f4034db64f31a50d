// Embedded assets: the page files compiled into the program, Brotli-compressed.
//
// The table is generated at build time by tools/embed-assets through the CMake function
// webshell_embed_assets(TARGET <name> ...) (libs/webshell/cmake/WebshellAssets.cmake), which makes a static
// library <name> with the header "<name>.hpp" declaring `const webshell::AssetTable& <name>();`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace webshell {

// One embedded file. Paths begin with "/" ("/index.html", "/i18n/en.json").
struct AssetEntry {
    std::string_view path;
    const std::uint8_t* data;  // Brotli stream
    std::size_t size;          // compressed size
    std::size_t original_size;
};

struct AssetTable {
    std::span<const AssetEntry> entries;      // sorted by path (byte order), no duplicates
    std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" of the scripts the layer injects
};

// An empty table, for applications that serve no page.
const AssetTable& empty_asset_table();

struct Asset {
    std::string bytes;
    std::string mime_type;
};

// The MIME type served for a path, from its extension ("text/html", "text/javascript", ...).
std::string_view mime_type_for(std::string_view path);

class Assets {
public:
    explicit Assets(const AssetTable& table = empty_asset_table()) : table_(&table) {}

    // The decompressed file. `path` may be given with or without its leading "/"; a query ("?...") or
    // fragment ("#...") is ignored. An unknown path fails with "asset not found: <path>".
    base::Result<Asset> get(std::string_view path) const;
    bool contains(std::string_view path) const;
    std::vector<std::string_view> paths() const;
    std::span<const std::string_view> script_hashes() const { return table_->script_hashes; }
    const AssetTable& table() const { return *table_; }

private:
    const AssetEntry* find(std::string_view path) const;
    const AssetTable* table_;
};

}  // namespace webshell
