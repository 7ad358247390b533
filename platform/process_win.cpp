// Running programs on Windows: CreateProcessW with a command line quoted as the C runtime
// splits it, without a console or window, inheriting exactly the handles of its standard
// streams (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
#ifdef _WIN32

#include "platform/process.hpp"

#include "platform/files.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <thread>

namespace velmo_platform::process {

namespace {

using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

// Our text is UTF-8 (a path made straight from a std::string would read the narrow code page).
std::wstring widen(const std::string& s) { return files::utf8_path(s).native(); }

// One argument as the C runtime's command-line splitting reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // Text with none of these characters goes in bare. An empty argument has to take the quoted
    // path, since without "" it would vanish from the line and shift the arguments after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    // Counts the run of backslashes just read, written only once the next character is known,
    // because they are special only before a quote. An argument a\"b has one backslash before its
    // quote, so 1 * 2 + 1 = 3 are written and then the quote. In C:\my dir the backslash precedes
    // an m and stays single.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line.push_back(L' ');
        append_quoted(line, widen(a));
    }
    return line;
}

// The system's error number as errno where there is one (a missing program: ENOENT).
int errno_of(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_EXE_FORMAT: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        // A number without a counterpart is passed on unchanged, so the result is not necessarily
        // an errno value.
        default: return static_cast<int>(e);
    }
}

std::error_code start_error_code(DWORD e) {
    const int posix = errno_of(e);
    // These three go out in the generic category, so that a caller can compare them with std::errc
    // values. The rest keep the Windows number in the system category, which has the matching
    // message text.
    if (posix == ENOENT || posix == EACCES || posix == ENOMEM) return std::error_code(posix, std::generic_category());
    return std::error_code(static_cast<int>(e), std::system_category());
}

// An inheritable handle of the null device.
HANDLE open_null(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of our (non-inheritable) handles, for one start.
HANDLE inheritable_copy(HANDLE h) {
    HANDLE out = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return out;
}

// Starts the command with exactly these three handles as its standard streams and nothing
// else inherited. The process and its thread in info; the system's error when it fails.
DWORD start(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
            std::wstring* environment, PROCESS_INFORMATION& info) {
    // The handle list must not name a handle twice, or the start fails. With out and err the same
    // handle, the loop leaves {in, out} and a count of 2. The array must also outlive the
    // attribute list, which keeps a pointer to it rather than a copy.
    HANDLE list[3] = {in, out, err};
    DWORD count = 1;
    for (HANDLE h : {out, err}) {
        bool seen = false;
        for (DWORD i = 0; i < count; ++i) seen = seen || list[i] == h;
        if (!seen) list[count++] = h;
    }
    // The first call is meant to fail: it only reports the size of the buffer needed for one
    // attribute.
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<uint8_t> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return ::GetLastError();
    DWORD rc = 0;
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
        rc = ::GetLastError();
    } else {
        STARTUPINFOEXW si{};
        // The size of the extended structure, not of the StartupInfo inside it, goes together with
        // EXTENDED_STARTUPINFO_PRESENT; the attribute list is read only then.
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in;
        si.StartupInfo.hStdOutput = out;
        si.StartupInfo.hStdError = err;
        si.lpAttributeList = attrs;
        // CreateProcessW may write into the command line, so it needs a buffer of its own that can
        // be changed. With no application name given, the program is taken from the first argument
        // on this line.
        std::wstring line = command_line(argv);
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                              flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                              environment ? environment->data() : nullptr, nullptr, &si.StartupInfo, &info))
            rc = ::GetLastError();
    }
    ::DeleteProcThreadAttributeList(attrs);
    return rc;
}

// Our environment with the given variables set or replaced (names compared without case,
// as Windows does), as the block CreateProcessW takes.
std::wstring environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    const auto same_name = [](std::wstring_view a, std::wstring_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::towupper(a[i]) != std::towupper(b[i])) return false;
        return true;
    };
    // Converted once up front, as each name is compared with every entry of the environment below.
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [k, v] : changes) wide.emplace_back(widen(k), widen(v));
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        // The block is a row of NUL-terminated strings closed by an empty one, so the step is the
        // length plus 1 and an empty string ends the loop.
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            std::wstring_view entry(e);
            // "=C:=C:\..." entries keep their leading "=".
            const std::size_t eq = entry.find(L'=', 1);
            const std::wstring_view name = entry.substr(0, eq);
            bool replaced = false;
            for (const auto& [k, v] : wide) replaced = replaced || same_name(name, k);
            if (!replaced) block.append(entry).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(env);
    }
    // Entries with these names were left out above, so the new values do not compete with the old
    // ones.
    for (const auto& [k, v] : wide) block.append(k).append(L"=").append(v).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

// Runs the program to its end with empty input and its error output dropped, and collects its
// standard output. None means that it could not be started; a program that fails or is ended for
// its time still gives a result.
std::optional<Captured> run_capture(const std::vector<std::string>& argv, const CaptureLimits& limits,
                                    int* start_error) {
    // start_error is written only on failure; after a successful start it keeps what the caller
    // had in it.
    auto fail = [&](int code) -> std::optional<Captured> {
        if (start_error) *start_error = code;
        return std::nullopt;
    };
    if (argv.empty() || argv[0].empty()) return fail(ENOENT);

    // The pipe's reading end stays ours alone; its writing end goes to the program.
    HANDLE read_end = nullptr, write_end = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return fail(errno_of(::GetLastError()));
    (void)::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = open_null(GENERIC_READ);
    HANDLE null_err = open_null(GENERIC_WRITE);
    PROCESS_INFORMATION info{};
    DWORD rc = null_in == INVALID_HANDLE_VALUE || null_err == INVALID_HANDLE_VALUE
                   ? ::GetLastError()
                   : start(argv, null_in, write_end, null_err, CREATE_NO_WINDOW, nullptr, info);
    ::CloseHandle(write_end);
    if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
    if (null_err != INVALID_HANDLE_VALUE) ::CloseHandle(null_err);
    if (rc != 0) {
        ::CloseHandle(read_end);
        return fail(errno_of(rc));
    }
    ::CloseHandle(info.hThread);

    // The pipe is read as output comes, up to the time limit.
    const auto deadline = Clock::now() + limits.timeout;
    Captured result;
    char buf[4096];
    for (;;) {
        DWORD ready = 0;
        // The peek fails once the pipe is drained and no writing end is left open. That is why our
        // own write_end is closed right after the start: held open, it would keep this loop
        // waiting until the deadline.
        if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &ready, nullptr)) break;  // the program closed it
        if (ready == 0) {
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        DWORD got = 0;
        // Asks for no more than the peek reported, so the read does not block and the loop gets
        // back to its checks.
        if (!::ReadFile(read_end, buf, std::min<DWORD>(ready, sizeof buf), &got, nullptr) || got == 0) break;
        // Output past max_out is still read but dropped, so that the program does not hang on a
        // full pipe. With max_out 5000 and two reads of 4096, the first is kept whole, the second
        // gives 904 bytes and sets truncated.
        const std::size_t room = limits.max_out - result.out.size();
        const std::size_t take = got < room ? got : room;
        result.out.append(buf, take);
        if (take < got) result.truncated = true;
    }
    ::CloseHandle(read_end);
    // A program may close its output and go on running; it gets what remains of the limit. Closed
    // after 1200 ms of 3000, it has about 1800 ms left to end. Past the deadline the wait is 0 and
    // only looks.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::WaitForSingleObject(info.hProcess, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0) {
        result.timed_out = true;
        ::TerminateProcess(info.hProcess, 1);
        ::WaitForSingleObject(info.hProcess, INFINITE);
        result.exit_code = -1;
    } else {
        DWORD code = 0;
        // The code is unsigned in Windows, so a crash status such as 0xC0000005 shows as
        // -1073741819. As -1 can also come from here, timed_out is what tells that the program was
        // ended.
        result.exit_code = ::GetExitCodeProcess(info.hProcess, &code) ? static_cast<int>(code) : -1;
    }
    ::CloseHandle(info.hProcess);
    return result;
}

std::error_code spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
    if (argv.empty() || argv[0].empty()) return std::make_error_code(std::errc::no_such_file_or_directory);

    HANDLE in = open_null(GENERIC_READ);
    HANDLE null_out = open_null(GENERIC_WRITE);
    if (in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE) {
        // Taken before the handles are closed, since those calls may replace the last error.
        const DWORD e = ::GetLastError();
        if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
        if (null_out != INVALID_HANDLE_VALUE) ::CloseHandle(null_out);
        return start_error_code(e);
    }
    const auto stream = [&](const files::File* f) {
        // A stream that is absent or not open gives null here, and the start below puts the null
        // device in its place. The caller's file keeps its own handle; only the copy is passed on
        // and closed.
        return f && f->is_open() ? inheritable_copy(reinterpret_cast<HANDLE>(f->native())) : nullptr;
    };
    HANDLE out = stream(options.out);
    // One file for both streams shares one copy, which the closing loop below must then close only
    // once.
    HANDLE err = options.err == options.out ? out : stream(options.err);
    std::wstring environment = environment_with(options.env);
    PROCESS_INFORMATION info{};
    // The new process group keeps a Ctrl+C in our console from reaching the program.
    const DWORD rc = start(argv, in, out ? out : null_out, err ? err : null_out,
                           DETACHED_PROCESS | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, &environment, info);
    for (HANDLE h : {in, null_out, out, err == out ? nullptr : err})
        if (h) ::CloseHandle(h);
    if (rc != 0) return start_error_code(rc);
    ::CloseHandle(info.hThread);
    // The process handle passes to the caller's Child, which closes it; without one it is closed
    // here. Closing it does not end the program.
    if (options.child) {
        *options.child = Child(reinterpret_cast<Child::Native>(info.hProcess));
    } else {
        ::CloseHandle(info.hProcess);
    }
    return {};
}

std::filesystem::path own_executable(std::error_code& ec) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
            return {};
        }
        // A path that does not fit fills the buffer and returns its full size, so only a smaller n
        // is a whole path. The buffer grows from 260 to 520 and on until it fits.
        if (n < buf.size()) {
            buf.resize(n);
            ec.clear();
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);  // cut off: a longer path
    }
}

long own_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool runs(long id) {
    if (id <= 0) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // A process of another account may refuse to be opened: it is there.
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // Opening alone proves little: a process that has ended can still be opened while someone
    // holds a handle to it.
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

std::optional<long> Child::id() const {
    if (native_ == kNone) return std::nullopt;
    const DWORD pid = ::GetProcessId(reinterpret_cast<HANDLE>(native_));
    if (pid == 0) return std::nullopt;
    return static_cast<long>(pid);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed first, or it would leak; its process runs on.
        if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

Child::~Child() {
    if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// Looks without waiting. True comes once: the handle is closed at that point, so later calls
// return false and id() gives none.
bool Child::ended() {
    if (native_ == kNone) return false;
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(native_), 0) != WAIT_OBJECT_0) return false;
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = kNone;
    return true;
}

namespace {
// Atomic because Windows calls the handler on a thread of its own. The flag is one for the whole
// process, not one for each InterruptCatch.
std::atomic<bool> g_interrupted{false};
BOOL WINAPI on_console_event(DWORD event) {
    // FALSE hands other events, such as closing the console, to the next handler. TRUE stops the
    // default one, which would end the process.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted = true;
    return TRUE;
}
}  // namespace

InterruptCatch::InterruptCatch() {
    // Cleared before the handler is in place, so that an earlier interrupt is not reported and a
    // new one is not wiped out.
    g_interrupted = false;
    (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptCatch::~InterruptCatch() { (void)::SetConsoleCtrlHandler(on_console_event, FALSE); }

bool InterruptCatch::caught() const { return g_interrupted; }

namespace {
// Total: a lone surrogate (text Windows allows but UTF-8 has no form for) becomes U+FFFD,
// so that an odd argument or variable gets as far as its use, and is refused there.
std::string narrow(const wchar_t* text, std::size_t length) {
    std::wstring s(text, length);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF, low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
        // A high surrogate followed by a low one is a valid pair, as D83D DE00, and both are
        // skipped.
        if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            s[i] = 0xFFFD;
        }
    }
    return files::utf8_text(fs::path(std::move(s)));
}
}  // namespace

// Reads the wide command line instead of main's arguments, which come in the narrow code page. The
// program's name is left out; an empty list is also the answer when splitting fails.
std::vector<std::string> own_arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!args) return out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(args[i], std::wcslen(args[i])));
    ::LocalFree(args);
    return out;
}

std::optional<std::string> env(const char* name) {
    const std::wstring wide = files::utf8_path(name).wstring();
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // Zero stands for an empty variable as well as for a missing one; only the last error,
        // reset before the call, tells them apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // When the value fits, n leaves out the terminator; otherwise it is the size needed with
        // it. A value of 300 characters returns 301, and the next round gets 300. The loop covers
        // a variable that grows in between.
        if (n < value.size()) return narrow(value.data(), n);
        value.resize(n);
    }
}

}  // namespace velmo_platform::process

#endif  // _WIN32
