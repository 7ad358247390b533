// The random generator on Windows.
#ifdef _WIN32

#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace velmo_platform::random {

namespace {

// RtlGenRandom, exported by advapi32 as SystemFunction036.
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

RtlGenRandomFn rtl_gen_random() {
    static const RtlGenRandomFn fn = [] {
        HMODULE lib = ::LoadLibraryW(L"advapi32.dll");
        return lib ? reinterpret_cast<RtlGenRandomFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "SystemFunction036")))
                   : nullptr;
    }();
    return fn;
}

}  // namespace

std::optional<uint32_t> fill(std::span<uint8_t> out) {
    while (!out.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), std::size_t{1} << 30));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            // The fallback fills the same buffer; it reports no code of its own, so the
            // first generator's status is the one told.
            const RtlGenRandomFn fallback = rtl_gen_random();
            if (!fallback || !fallback(out.data(), n)) return static_cast<uint32_t>(status);
        }
        out = out.subspan(n);
    }
    return std::nullopt;
}

}  // namespace velmo_platform::random

#endif  // _WIN32
