#pragma once
// The input of the workbook fuzz target, shared with the program that writes its seeds.
//
// Byte 0 holds flags, byte 1 the length n of the CPU ID, the next n bytes the ID; the rest is
// the workbook file. When that rest starts with "PK" it is the file itself, so that the zip
// layer is fuzzed too; otherwise it is a list of parts separated by form feeds (a byte XML
// never holds), each "name\ncontent", from which the target builds a valid zip archive, so
// that mutations reach the XML instead of failing a checksum.

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::fuzz {

constexpr uint8_t DeflateParts = 0x01; // deflate the parts (else store them)
constexpr uint8_t RecordFirst = 0x02;  // record the ID before looking it up
constexpr char PartSeparator = '\f';

struct WorkbookInput {
    uint8_t flags = 0;
    std::vector<uint8_t> id;
    std::string_view file; // a zip archive, or parts
};

inline std::optional<WorkbookInput> SplitInput(const uint8_t *data, size_t size) {
    if (size < 2 || size - 2 < data[1])
        return std::nullopt;
    WorkbookInput input;
    input.flags = data[0];
    input.id.assign(data + 2, data + 2 + data[1]);
    input.file =
        std::string_view(reinterpret_cast<const char *>(data) + 2 + data[1], size - 2 - data[1]);
    return input;
}

inline std::string JoinInput(uint8_t flags, const std::vector<uint8_t> &id, std::string_view file) {
    std::string input;
    input += static_cast<char>(flags);
    input += static_cast<char>(id.size());
    input.append(id.begin(), id.end());
    input.append(file);
    return input;
}

using Parts = std::vector<std::pair<std::string, std::string>>;

inline bool IsZip(std::string_view file) {
    return file.substr(0, 2) == "PK";
}

inline Parts SplitParts(std::string_view text) {
    Parts parts;
    while (!text.empty()) {
        const size_t end = std::min(text.find(PartSeparator), text.size());
        const std::string_view part = text.substr(0, end);
        const size_t newline = std::min(part.find('\n'), part.size());
        parts.emplace_back(std::string(part.substr(0, newline)),
                           std::string(part.substr(std::min(newline + 1, part.size()))));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return parts;
}

inline std::string JoinParts(const Parts &parts) {
    std::string text;
    for (const auto &[name, content] : parts) {
        if (!text.empty())
            text += PartSeparator;
        text += name + "\n" + content;
    }
    return text;
}

// A zip archive of the parts; a part whose name libzip refuses (empty, or taken) is left out.
inline std::string ZipOfParts(const Parts &parts, bool deflate) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(target);
        return {};
    }
    zip_source_keep(target);
    for (const auto &[name, content] : parts) {
        zip_source_t *source = zip_source_buffer(archive, content.data(), content.size(), 0);
        const zip_int64_t index = source && !name.empty()
                                      ? zip_file_add(archive, name.c_str(), source, 0)
                                      : zip_int64_t{-1};
        if (index < 0) {
            zip_source_free(source);
            continue;
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // A closed archive is freed, also when nothing was written (every part refused): only one
    // that failed to close is still ours to discard.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        zip_source_free(target);
        return {};
    }
    std::string bytes;
    zip_stat_t stat;
    if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
        bytes.resize(static_cast<size_t>(stat.size));
        if (zip_source_read(target, bytes.data(), bytes.size()) !=
            static_cast<zip_int64_t>(bytes.size()))
            bytes.clear();
        zip_source_close(target);
    }
    zip_source_free(target);
    return bytes;
}

// The entries of a zip archive, inflated; empty when it cannot be read.
inline Parts PartsOfZip(const std::string &bytes) {
    Parts parts;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return parts;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0)
            continue;
        std::string content(static_cast<size_t>(stat.size), '\0');
        if (zip_file_t *file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
            const zip_int64_t got = zip_fread(file, content.data(), content.size());
            content.resize(got < 0 ? 0 : static_cast<size_t>(got));
            zip_fclose(file);
        }
        parts.emplace_back(stat.name, std::move(content));
    }
    zip_discard(archive);
    return parts;
}

} // namespace kestrane::fuzz
