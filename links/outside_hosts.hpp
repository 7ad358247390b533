// Host names of outside public services that the link checks and the link opener know by
// name: the link-shortening services and the video site.
#pragma once

#include <array>
#include <string_view>

namespace velmo_core::outside_hosts {

// Registrable domains of public link-shortening services, compared with the whole
// registrable domain of a link's host.
inline constexpr std::array<std::string_view, 12> kLinkShorteners = {
    "bit.ly",  "tinyurl.com", "t.co",  "goo.gl", "ow.ly", "is.gd",
    "buff.ly", "rebrand.ly",  "cutt.ly", "rb.gy", "t.ly",  "shorturl.at",
};

// The video site's hosts, lower case, without "www." or "m." in front.
inline constexpr std::string_view kVideoShortHost = "youtu.be";            // id in the first path segment
inline constexpr std::string_view kVideoMainHost = "youtube.com";          // output as "www." + this
inline constexpr std::string_view kVideoMusicHost = "music.youtube.com";   // output as itself
inline constexpr std::string_view kVideoGamingHost = "gaming.youtube.com";
inline constexpr std::string_view kVideoEmbedHost = "youtube-nocookie.com";

inline constexpr std::array<std::string_view, 5> kVideoHosts = {kVideoShortHost, kVideoMainHost, kVideoMusicHost,
                                                                kVideoGamingHost, kVideoEmbedHost};

}  // namespace velmo_core::outside_hosts
