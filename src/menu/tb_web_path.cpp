/*
 * Maps an HTTP request target to a file path below the web panel's folder and its Content-Type,
 * working on the text alone. tb_web_path_resolve cuts off the query and fragment, then splits the
 * path at "/" and decodes %XX within each segment. It refuses control bytes, encoded separators,
 * empty segments and segments that start with a dot, and joins the rest with "/". The type then
 * comes from tb_web_path_mime. tb_web_path_origin_allowed compares the lower-cased host names of
 * Origin and Host, with ports cut off.
 */
#include "menu/tb_web_path.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/tb_text.hpp"

namespace {

struct mime_row {
    std::string_view extension;
    std::string_view type;
};

// Extensions are kept in lower case, because equal_lower folds only its first argument.
constexpr std::array<mime_row, 12> mime_table = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain; charset=utf-8"},
}};

// Folds only ASCII A to Z of a: ("PNG", "png") matches, but ("png", "PNG") does not.
bool equal_lower(std::string_view a, std::string_view lower) {
    return a.size() == lower.size() &&
           std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
}

tb_web_path fail(tb_web_path_status status) {
    return {status, {}, {}};
}

} // namespace

std::string_view tb_web_path_mime(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    // A dot before the last "/" belongs to a folder name: "d.x/file" has no extension, so it gets
    // no type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    const std::string_view extension = name.substr(dot + 1);
    for (const auto &row : mime_table)
        if (equal_lower(extension, row.extension))
            return row.type;
    return {};
}

tb_web_path tb_web_path_resolve(std::string_view target) {
    if (target.size() > tb_web_path_target_max || target.empty() || target.front() != '/')
        return fail(tb_web_path_status::bad_request);
    // Whichever of "?" and "#" comes first ends the path, and npos keeps all of it: "/a.css?x#y"
    // becomes "/a.css".
    target = target.substr(0, std::min(target.find('?'), target.find('#')));

    // Segments are split before decoding, so that an encoded "/" stays
    // inside its segment, where it is refused below.
    std::string relative;
    std::string segment;
    // Starts past the leading "/" checked above.
    std::size_t at = 1;
    for (;;) {
        const std::size_t end = std::min(target.find('/', at), target.size());
        const std::string_view raw = target.substr(at, end - at);
        const bool last = end == target.size();
        segment.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '%') {
                // Two characters must follow "%": in "%4" at the end, i + 2 equals the size, so it
                // is refused.
                if (i + 2 >= raw.size())
                    return fail(tb_web_path_status::bad_request);
                const auto high = tb_hex_digit(raw[i + 1]);
                const auto low = tb_hex_digit(raw[i + 2]);
                if (!high || !low)
                    return fail(tb_web_path_status::bad_request);
                // The decoded byte is checked below like a literal one, so "%00" and "%2F" are
                // refused too.
                c = static_cast<char>(*high * 16 + *low);
                i += 2;
            }
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f)
                return fail(tb_web_path_status::bad_request);
            if (c == '/' || c == '\\')
                return fail(tb_web_path_status::not_found);
            segment.push_back(c);
        }
        if (segment.empty()) {
            if (!last)
                return fail(tb_web_path_status::not_found); // "//" names nothing
            // A target ending in "/" names the index: "/docs/" becomes "docs/index.html".
            segment = tb_web_path_index;
        }
        // ".", ".." and hidden files are never shown.
        if (segment.front() == '.')
            return fail(tb_web_path_status::not_found);
        if (!relative.empty())
            relative.push_back('/');
        relative += segment;
        if (last)
            break;
        at = end + 1;
    }
    // A joined path whose extension is not in the table is reported as not found, not as a bad
    // request.
    const std::string_view mime = tb_web_path_mime(relative);
    if (mime.empty())
        return fail(tb_web_path_status::not_found);
    return {tb_web_path_status::ok, std::move(relative), mime};
}

namespace {

// The host name of "name", "name:port" or "[v6]:port", in lower case.
std::string host_name(std::string_view authority) {
    std::string_view name = authority;
    if (!name.empty() && name.front() == '[')
        name = name.substr(0, std::min(name.find(']'), name.size() - 1) + 1);
    else
        name = name.substr(0, name.find(':'));
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

} // namespace

bool tb_web_path_origin_allowed(std::string_view origin, std::string_view host) {
    if (origin.empty())
        return true;
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos)
        return false; // "null" and anything else that names no host
    std::string_view authority = origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    const std::string name = host_name(authority);
    // An empty host name never matches, even against an empty Host.
    return !name.empty() && name == host_name(host);
}
