/*
 * Looks up and decompresses the build's embedded page files. find binary-searches the span, and
 * both contains and get go through it. get runs a fresh brotli decoder on every call. The script
 * hashes are copied into owned strings once and handed out unchanged for every key.
 */
#include "desktop/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>

namespace pvl::desktop {

EmbeddedTable::EmbeddedTable(std::span<const EmbeddedFile> files,
                             std::vector<std::string> global_script_hashes)
    : files_(files), global_script_hashes_(std::move(global_script_hashes)) {}

EmbeddedTable EmbeddedTable::compiled_in() {
    std::vector<std::string> hashes;
    for (auto h : embedded_global_script_hashes())
        hashes.emplace_back(h);
    return EmbeddedTable(embedded_files(), std::move(hashes));
}

const EmbeddedFile* EmbeddedTable::find(std::string_view key) const {
    // lower_bound needs files_ sorted by key, as embedded_files() promises. In an unsorted table,
    // lookups can miss keys that are present.
    auto it = std::lower_bound(files_.begin(), files_.end(), key,
                               [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    if (it == files_.end() || it->key != key)
        return nullptr;
    return &*it;
}

bool EmbeddedTable::contains(std::string_view key) const {
    return find(key) != nullptr;
}

std::optional<std::string> EmbeddedTable::get(std::string_view key) const {
    const EmbeddedFile* file = find(key);
    if (!file)
        return std::nullopt;

    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::nullopt;
    std::string out;
    size_t avail_in = file->size;
    const uint8_t* next_in = file->data;
    char buffer[64 * 1024];
    BrotliDecoderResult result;
    // Each turn drains at most 64 KiB, so a 150 KiB file needs at least three turns. A truncated
    // stream ends with NEEDS_MORE_INPUT, which leaves the loop and is refused below.
    do {
        size_t avail_out = sizeof buffer;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.append(buffer, sizeof buffer - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder is freed before the result is checked, so neither the success path nor the
    // failure path leaks it.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    return out;
}

std::vector<std::string> EmbeddedTable::hashes_for(std::string_view) const {
    return global_script_hashes_;
}

}  // namespace pvl::desktop
