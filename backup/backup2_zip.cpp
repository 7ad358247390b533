// The ZIP layer over minizip (backup2_zip.hpp). Both sides work on a file this program
// opened itself, handed to minizip through its file functions, so that the file's mode and
// exclusive creation stay ours and an open failure keeps the system's reason.
#include "backup/backup2_zip.hpp"

#include "backup/backup2.hpp"

#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace velmo_core::backup2::zip {

namespace {

// Streams entries into and out of ZIP archives through minizip, whose open callback is replaced so
// that it takes over a file already opened here. A Writer runs open, then begin, write and end for
// one entry after another, then finish; a Reader runs open, index, then open_entry, read and
// close_entry. Each keeps its minizip handle and source file in a heap Impl, so moving the object
// leaves the callback's pointer valid. Failures come back as text built from minizip's code and
// errno, which is cleared before a call whose errno is reported.
std::string errno_text(int e) { return std::generic_category().message(e); }

// minizip's standard file functions, but "opening" hands the open file in `opaque` over
// to a C stream.
struct FdSource {
    velmo_platform::files::File file;
    const char* mode = "rb";
};

voidpf ZCALLBACK open_fd(voidpf opaque, const void*, int) {
    auto* src = static_cast<FdSource*>(opaque);
    std::error_code ec;
    // The file leaves `src` here, so one FdSource serves a single open. minizip's name and mode
    // arguments are ignored; `src->mode` decides.
    FILE* f = src->file.into_stdio(src->mode, ec);  // the FILE owns it now
    if (!f) {
        errno = ec.value();
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    return f;
}

zlib_filefunc64_def fd_functions(FdSource* src) {
    zlib_filefunc64_def def{};
    // The filled-in read, write, seek and close functions work on a FILE*, which is what open_fd()
    // returns, so only the open step is swapped.
    fill_fopen64_filefunc(&def);
    def.zopen64_file = open_fd;
    def.opaque = src;
    return def;
}

std::string zip_error(int rc, int saved_errno) {
    // A failure that left errno at 0 is shown as EIO, so the text never reads as success.
    if (rc == ZIP_ERRNO) return errno_text(saved_errno ? saved_errno : EIO);
    return fmt::format("the archive could not be written (error {})", rc);
}

std::string unz_error(int rc, int saved_errno) {
    switch (rc) {
        case UNZ_ERRNO: return errno_text(saved_errno ? saved_errno : EIO);
        case UNZ_CRCERROR: return "invalid checksum";
        case Z_DATA_ERROR: return "corrupt deflate stream";
        case UNZ_BADZIPFILE: return "invalid zip archive";
        default: return fmt::format("the archive could not be read (error {})", rc);
    }
}

}  // namespace

// ---- Writer ----------------------------------------------------------------------

struct Writer::Impl {
    FdSource src;
    zipFile zf = nullptr;
    bool in_entry = false;

    ~Impl() {
        // A handle is left only when finish() was not called. zipClose still writes a directory,
        // so an abandoned archive may look whole, and its result is dropped.
        if (zf) (void)zipClose(zf, nullptr);
    }
};

Writer::Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::open(velmo_platform::files::File file) {
    Writer w;
    w.impl_ = std::make_unique<Impl>();
    // Must be set before zipOpen2_64, which calls open_fd() with this address while it runs.
    w.impl_->src = FdSource{std::move(file), "wb"};
    zlib_filefunc64_def def = fd_functions(&w.impl_->src);
    errno = 0;
    w.impl_->zf = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &def);
    if (!w.impl_->zf) return Error::text(errno_text(errno ? errno : EIO));
    return w;
}

Status Writer::begin(std::string_view name, bool deflate) {
    zip_fileinfo zi{};
    // 1980-01-01 00:00:00, the earliest time an entry can hold.
    zi.tmz_date.tm_year = 1980;
    // Months count from 0, so 0 is January.
    zi.tmz_date.tm_mon = 0;
    zi.tmz_date.tm_mday = 1;
    const std::string n(name);
    errno = 0;
    // The final 1 asks for ZIP64 up front, because the local header is written before the entry's
    // size is known.
    int rc = zipOpenNewFileInZip64(impl_->zf, n.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                   deflate ? Z_DEFLATED : 0, deflate ? 6 : 0, 1);
    if (rc != ZIP_OK) return Error::text(zip_error(rc, errno));
    impl_->in_entry = true;
    return {};
}

Status Writer::write(std::span<const uint8_t> data) {
    while (!data.empty()) {
        // minizip takes a 32-bit length, so larger spans go in pieces: 2.5 GiB becomes 1 GiB, 1
        // GiB and 0.5 GiB.
        const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
        errno = 0;
        int rc = zipWriteInFileInZip(impl_->zf, data.data(), piece);
        if (rc != ZIP_OK) return Error::text(zip_error(rc, errno));
        data = data.subspan(piece);
    }
    return {};
}

Status Writer::end() {
    impl_->in_entry = false;
    errno = 0;
    int rc = zipCloseFileInZip(impl_->zf);
    if (rc != ZIP_OK) return Error::text(zip_error(rc, errno));
    return {};
}

Status Writer::finish() {
    errno = 0;
    int rc = zipClose(impl_->zf, nullptr);  // closes the file, whose flush reports a full disk
    // Cleared on failure too: zipClose has freed the handle, and ~Impl would close it again.
    impl_->zf = nullptr;
    if (rc != ZIP_OK) return Error::text(zip_error(rc, errno));
    return {};
}

// ---- Reader ----------------------------------------------------------------------

struct Reader::Impl {
    FdSource src;
    unzFile uf = nullptr;
    std::unordered_map<std::string, unz64_file_pos> names;
    std::vector<std::string> order;
    bool open = false;

    ~Impl() {
        if (uf) {
            if (open) (void)unzCloseCurrentFile(uf);
            (void)unzClose(uf);
        }
    }
};

Reader::Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader, Reader::OpenError> Reader::open(const std::filesystem::path& path) {
    auto opened = open_regular(path);
    if (!opened) return OpenError{false, opened.error().message};
    Reader r;
    r.impl_ = std::make_unique<Impl>();
    r.impl_->src = FdSource{std::move(*opened), "rb"};
    zlib_filefunc64_def def = fd_functions(&r.impl_->src);
    r.impl_->uf = unzOpen2_64("", &def);
    if (!r.impl_->uf) return OpenError{true, "not a ZIP archive"};
    return r;
}

uint64_t Reader::entries() const {
    unz_global_info64 gi{};
    // A failed query gives 0, the same as an empty archive.
    if (unzGetGlobalInfo64(impl_->uf, &gi) != UNZ_OK) return 0;
    return gi.number_entry;
}

bool Reader::index() {
    impl_->names.clear();
    impl_->order.clear();
    // A ZIP name length is a 16-bit field, at most 65535, so a name and its terminator fit.
    std::vector<char> name(65536 + 1);
    int rc = unzGoToFirstFile(impl_->uf);
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(impl_->uf, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                                    nullptr, 0) != UNZ_OK)
            return false;
        unz64_file_pos pos{};
        if (unzGetFilePos64(impl_->uf, &pos) != UNZ_OK) return false;
        const std::size_t len = std::min<std::size_t>(info.size_filename, name.size() - 1);
        impl_->order.emplace_back(name.data(), len);
        // Entries a, b, a give three items in `order` but two keys here, with a at its first
        // position.
        impl_->names.emplace(impl_->order.back(), pos);  // the first of a name wins
        rc = unzGoToNextFile(impl_->uf);
    }
    // Any other code means the walk broke off; the lists then hold only the entries reached before
    // it.
    return rc == UNZ_END_OF_LIST_OF_FILE;
}

const std::vector<std::string>& Reader::names() const { return impl_->order; }

bool Reader::open_entry(std::string_view name) {
    // The earlier entry's checksum result is lost here; call close_entry() first to learn it.
    if (impl_->open) (void)close_entry();
    auto it = impl_->names.find(std::string(name));
    if (it == impl_->names.end()) return false;
    if (unzGoToFilePos64(impl_->uf, &it->second) != UNZ_OK) return false;
    if (unzOpenCurrentFile(impl_->uf) != UNZ_OK) return false;
    impl_->open = true;
    return true;
}

Result<std::size_t> Reader::read(std::span<uint8_t> buf) {
    for (;;) {
        errno = 0;
        // An empty buffer also gives 0, which looks like the entry's end. The cap keeps the count
        // within int.
        int n = unzReadCurrentFile(impl_->uf, buf.data(), static_cast<unsigned>(std::min<std::size_t>(buf.size(), 1u << 30)));
        if (n >= 0) return static_cast<std::size_t>(n);
        // An interrupted read is retried; errno is cleared on each pass, so an old EINTR cannot
        // keep the loop going.
        if (n == UNZ_ERRNO && errno == EINTR) continue;
        return Error::text(unz_error(n, errno));
    }
}

Status Reader::close_entry() {
    if (!impl_->open) return {};
    // Cleared before the close, so a failed one is not tried again by ~Impl or the next
    // open_entry().
    impl_->open = false;
    int rc = unzCloseCurrentFile(impl_->uf);
    if (rc != UNZ_OK) return Error::text(unz_error(rc, 0));
    return {};
}

}  // namespace velmo_core::backup2::zip
