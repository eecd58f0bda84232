// Lists the FFmpeg components the decoder pipeline relies on that the
// linked FFmpeg lacks. Exit status 1 when any is missing.
#include <cstdio>

#include "audio/player_ffmpeg_components.hpp"

int main() {
    const auto missing = player_ffmpeg_components_missing();
    std::printf("checked %zu components, TLS through %s\n", player_ffmpeg_components().size(),
                player_ffmpeg_tls_library().c_str());
    for (const auto &component : missing)
        std::printf("missing %s %.*s\n", player_ffmpeg_kind_name(component.kind).data(),
                    static_cast<int>(component.name.size()), component.name.data());
    if (missing.empty())
        std::printf("none missing\n");
    return missing.empty() ? 0 : 1;
}
