// The update settings given at build time (CMake cache values VELMOD_RELEASE_KEY,
// VELMOD_UPDATE_SERVICE and VELMOD_DOWNLOAD_BASE); see desktop/CMakeLists.txt.
#include "desktop/update/update.hpp"

#ifndef VELMOD_RELEASE_KEY
#define VELMOD_RELEASE_KEY ""
#endif
#ifndef VELMOD_UPDATE_SERVICE
#define VELMOD_UPDATE_SERVICE ""
#endif
#ifndef VELMOD_DOWNLOAD_BASE
#define VELMOD_DOWNLOAD_BASE ""
#endif

namespace velmo_desktop::update {

std::string_view release_key_text() { return VELMOD_RELEASE_KEY; }
std::string_view service_origin() { return VELMOD_UPDATE_SERVICE; }
std::string_view default_base_url() { return VELMOD_DOWNLOAD_BASE; }

}  // namespace velmo_desktop::update
