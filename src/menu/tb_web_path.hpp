#pragma once
// Which file of the web panel's folder a request target names. The rule
// works on the text alone, so that nothing outside the folder can be
// named: the web server then resolves the result below the folder and
// checks that links do not lead out of it.

#include <cstddef>
#include <string>
#include <string_view>

// Targets longer than this are refused before they are looked at.
constexpr std::size_t tb_web_path_target_max = 1024;
// The file a target that ends with "/" names in its folder.
constexpr std::string_view tb_web_path_index = "index.html";

enum class tb_web_path_status : unsigned char {
    ok = 0,
    bad_request = 1, // not a path the server reads (form, encoding, control bytes)
    not_found = 2,   // a path, but not one of a file the server shows
};

struct tb_web_path {
    tb_web_path_status status = tb_web_path_status::not_found;
    std::string relative;  // below the folder, "/"-separated, when ok
    std::string_view mime; // its Content-Type, when ok
};

// The target's path (query and fragment cut off, %XX decoded) as a path
// below the folder: no "." or ".." segment, no segment that starts with a
// dot, no empty segment, no encoded "/" or "\", no control byte, and one
// of the file types the panel uses.
tb_web_path tb_web_path_resolve(std::string_view target);

// The Content-Type of a file name by its extension (case-insensitive);
// empty for a type the server does not serve.
std::string_view tb_web_path_mime(std::string_view name);

// Whether a WebSocket's Origin field (absent: empty) names the host that
// the Host field names, ports aside: a page of this server or of the NAS's
// web server may open the menu WebSocket, a page of another site may not.
// Clients that are no browsers send no Origin and are let in.
bool tb_web_path_origin_allowed(std::string_view origin, std::string_view host);
