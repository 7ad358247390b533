// A stand-in for the HTTPS client library, built as libcurl.so.4 in three forms, each
// with every function the agent looks up: "old" says it is 7.74.0 and does not know the
// protocol options, as libraries before 7.85 do; "no_protocols" says it is 7.88.1 yet
// refuses the protocol option; "no_capath" holds the rule but cannot take a folder of
// roots, as some TLS back ends cannot. It never sends anything: a transfer cannot start.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#ifndef FAKE_VERSION_NUM
#error "FAKE_VERSION_NUM names the version the library says it is"
#endif

namespace {

int handle;  // what the handles point at: nothing is kept in them
curl_slist list_item;

bool refuses(CURLoption option) {
#if defined(FAKE_OLD)
    return option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR;
#elif defined(FAKE_NO_PROTOCOLS)
    return option == CURLOPT_PROTOCOLS_STR;
#elif defined(FAKE_NO_CAPATH)
    return option == CURLOPT_CAPATH;
#else
#error "one of FAKE_OLD, FAKE_NO_PROTOCOLS, FAKE_NO_CAPATH"
#endif
}

CURLcode refusal() {
#if defined(FAKE_NO_CAPATH)
    return CURLE_NOT_BUILT_IN;
#else
    return CURLE_UNKNOWN_OPTION;
#endif
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CURLcode curl_global_init(long) { return CURLE_OK; }

__attribute__((visibility("default"))) curl_version_info_data* curl_version_info(CURLversion) {
    static curl_version_info_data info = [] {
        curl_version_info_data d{};
        d.age = CURLVERSION_FIRST;
        d.version_num = FAKE_VERSION_NUM;
        d.version = "fake";
        d.host = "fake";
        return d;
    }();
    return &info;
}

__attribute__((visibility("default"))) CURLSH* curl_share_init() { return &handle; }
__attribute__((visibility("default"))) CURLSHcode curl_share_setopt(CURLSH*, CURLSHoption, ...) { return CURLSHE_OK; }
__attribute__((visibility("default"))) const char* curl_share_strerror(CURLSHcode) { return "fake share error"; }
__attribute__((visibility("default"))) CURLSHcode curl_share_cleanup(CURLSH*) { return CURLSHE_OK; }

__attribute__((visibility("default"))) CURLM* curl_multi_init() { return &handle; }
__attribute__((visibility("default"))) CURLMcode curl_multi_add_handle(CURLM*, CURL*) { return CURLM_INTERNAL_ERROR; }
__attribute__((visibility("default"))) CURLMcode curl_multi_remove_handle(CURLM*, CURL*) { return CURLM_OK; }
__attribute__((visibility("default"))) CURLMcode curl_multi_perform(CURLM*, int* running) {
    *running = 0;
    return CURLM_OK;
}
__attribute__((visibility("default"))) CURLMsg* curl_multi_info_read(CURLM*, int* queued) {
    *queued = 0;
    return nullptr;
}
__attribute__((visibility("default"))) CURLMcode curl_multi_poll(CURLM*, curl_waitfd*, unsigned, int, int*) {
    return CURLM_OK;
}
__attribute__((visibility("default"))) CURLMcode curl_multi_cleanup(CURLM*) { return CURLM_OK; }

__attribute__((visibility("default"))) CURL* curl_easy_init() { return &handle; }
__attribute__((visibility("default"))) CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
    return refuses(option) ? refusal() : CURLE_OK;
}
__attribute__((visibility("default"))) CURLcode curl_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_OK; }
__attribute__((visibility("default"))) CURLcode curl_easy_pause(CURL*, int) { return CURLE_OK; }
__attribute__((visibility("default"))) const char* curl_easy_strerror(CURLcode code) {
    switch (code) {
        case CURLE_UNKNOWN_OPTION: return "An unknown option was passed in to libcurl";
        case CURLE_NOT_BUILT_IN: return "A requested feature, protocol or option was not found built-in in this "
                                        "libcurl due to a build-time decision.";
        default: return "fake error";
    }
}
__attribute__((visibility("default"))) void curl_easy_cleanup(CURL*) {}

__attribute__((visibility("default"))) curl_slist* curl_slist_append(curl_slist*, const char*) { return &list_item; }
__attribute__((visibility("default"))) void curl_slist_free_all(curl_slist*) {}

__attribute__((visibility("default"))) CURLU* curl_url() { return reinterpret_cast<CURLU*>(&handle); }
__attribute__((visibility("default"))) CURLUcode curl_url_set(CURLU*, CURLUPart, const char*, unsigned) {
    return CURLUE_MALFORMED_INPUT;
}
__attribute__((visibility("default"))) CURLUcode curl_url_get(CURLU*, CURLUPart, char**, unsigned) {
    return CURLUE_MALFORMED_INPUT;
}
__attribute__((visibility("default"))) void curl_url_cleanup(CURLU*) {}
__attribute__((visibility("default"))) void curl_free(void*) {}

}  // extern "C"
