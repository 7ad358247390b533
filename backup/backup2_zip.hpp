// The backup's ZIP layer over minizip: a writer of ZIP64 entries with the 1980-01-01
// time, to an open file; and a reader that lists the central directory once and opens
// entries by exact name, checking each entry's CRC at its end. Entry names are only ever
// compared, never used as paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "platform/files.hpp"

namespace velmo_core::backup2::zip {

class Writer {
public:
    // Writes to the file (taken over: closed by the writer) through an 8 KiB buffer.
    static Result<Writer> open(velmo_platform::files::File file);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // A new entry: stored, or deflated at level 6.
    Status begin(std::string_view name, bool deflate);
    Status write(std::span<const uint8_t> data);
    Status end();
    // The central directory and end records, then the file is flushed and closed.
    Status finish();

private:
    Writer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Reader {
public:
    // None with the system's text when the file cannot be opened; "not a ZIP archive"
    // when its directory cannot be read (the caller says what it means).
    struct OpenError {
        bool not_zip = false;
        std::string text;
    };
    static Result<Reader, OpenError> open(const std::filesystem::path& path);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // Entries the central directory lists.
    uint64_t entries() const;
    // Reads the names of the central directory once; false when it cannot be walked.
    bool index();
    // The names in directory order (after index()).
    const std::vector<std::string>& names() const;
    // Opens the first entry of exactly this name (after index()); false when there is
    // none or it cannot be opened.
    bool open_entry(std::string_view name);
    // Up to buf.size() bytes of the open entry; 0 at its end. A damaged entry gives the
    // reader's text.
    Result<std::size_t> read(std::span<uint8_t> buf);
    // Closes the open entry; a wrong checksum of an entry read to its end is an error.
    Status close_entry();

private:
    Reader();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmo_core::backup2::zip
