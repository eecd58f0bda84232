// Request targets are any bytes a client sends. Whatever the rule accepts
// must name a file below the panel's folder: relative, no "." or ".."
// segment nor any hidden one, no empty segment, no backslash or control
// byte, a served type, and a result that reads the same when given again.
#include "menu/tb_web_path.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char *>(data), size);
    const tb_web_path path = tb_web_path_resolve(target);
    if (path.status != tb_web_path_status::ok) {
        if (!path.relative.empty() || !path.mime.empty())
            std::abort();
        return 0;
    }
    const std::string &relative = path.relative;
    if (relative.empty() || path.mime.empty() || path.mime != tb_web_path_mime(relative))
        std::abort();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view segment = std::string_view(relative).substr(start, end - start);
        if (segment.empty() || segment.front() == '.')
            std::abort();
        for (const char c : segment)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\')
                std::abort();
        if (end == relative.size())
            break;
        start = end + 1;
    }
    // A plain path is its own target: nothing was left to decode (unless
    // the index name a final "/" adds makes it too long).
    if (relative.find_first_of("%?#") == std::string::npos &&
        relative.size() < tb_web_path_target_max) {
        const tb_web_path again = tb_web_path_resolve("/" + relative);
        if (again.status != tb_web_path_status::ok || again.relative != relative)
            std::abort();
    }
    return 0;
}
