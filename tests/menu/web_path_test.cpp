// The request path rule of the web server: which targets name a file
// below the panel's folder, and which are refused as bad or not found.

#include "menu/tb_web_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case gives a request target, the status it must resolve to and the folder-relative path it
// must yield. Query and fragment are dropped, so "/app.js?v=3#top" gives "app.js", and a trailing
// slash gets "index.html", so "/pictures/" gives "pictures/index.html". Percent escapes are
// decoded before the checks, so "%2e%2e" is refused like a plain "..". Empty segments, "." and
// hidden names count as not found, while malformed escapes, control bytes and non-slash targets
// count as bad requests.
TEST(WebPath, TargetsNameFilesBelowTheFolderOnly) {
    using enum tb_web_path_status;
    const struct {
        std::string target;
        tb_web_path_status status;
        std::string relative;
    } cases[] = {
        {"/", ok, "index.html"},
        {"/index.html", ok, "index.html"},
        {"/pictures/room.png", ok, "pictures/room.png"},
        {"/pictures/", ok, "pictures/index.html"},
        {"/app.js?v=3#top", ok, "app.js"},
        {"/a%20b.css", ok, "a b.css"},
        {"/%70ictures/x.PNG", ok, "pictures/x.PNG"},
        {"/tree.json", ok, "tree.json"},
        {"/icon.svg", ok, "icon.svg"},
        // Out of the folder, in every spelling.
        {"/../etc/passwd", not_found, ""},
        {"/pictures/../../x.png", not_found, ""},
        {"/%2e%2e/x.png", not_found, ""},
        {"/%2E%2E%2Fx.png", not_found, ""},
        {"/.%2e/x.png", not_found, ""},
        {"/..%5cx.png", not_found, ""},
        {"/a\\..\\x.png", not_found, ""},
        {"//etc/x.png", not_found, ""},
        {"/pictures//x.png", not_found, ""},
        {"/./index.html", not_found, ""},
        {"/.git/config.json", not_found, ""},
        {"/%2fetc/x.png", not_found, ""},
        // Not a path of ours.
        {"etc/x.png", bad_request, ""},
        {"", bad_request, ""},
        {"http://host/index.html", bad_request, ""},
        {"*", bad_request, ""},
        {"/x%00.png", bad_request, ""},
        {"/x%0a.png", bad_request, ""},
        {"/x%.png", bad_request, ""},
        {"/x%4.png", bad_request, ""},
        {"/x%zz.png", bad_request, ""},
        {"/" + std::string(tb_web_path_target_max, 'a') + ".png", bad_request, ""},
        // Types the panel does not use.
        {"/server.ini", not_found, ""},
        {"/noextension", not_found, ""},
        {"/folder.png/file", not_found, ""},
    };
    // Each case checks three things together, and streaming the target into every expectation
    // names the failing case in the report.
    for (const auto &c : cases) {
        const tb_web_path path = tb_web_path_resolve(c.target);
        EXPECT_EQ(path.status, c.status) << c.target;
        EXPECT_EQ(path.relative, c.relative) << c.target;
        // A MIME type must be present exactly when the status is ok, so no refused target ever
        // carries a type.
        EXPECT_EQ(path.mime.empty(), c.status != ok) << c.target;
    }
}

// The type comes from the extension after the last dot of the last segment, with case ignored
// ("style.CSS" is CSS). A dot only in a folder ("a.b/c"), an extension outside the panel's set
// ("archive.tar.gz") or a bare word gives an empty type.
TEST(WebPath, ContentTypesOfThePanelsFiles) {
    const struct {
        const char *name;
        const char *type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"style.CSS", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"pictures/room.png", "image/png"},
        {"logo.svg", "image/svg+xml"},
        {"tree.json", "application/json"},
        {"a.b/c", ""},
        {"archive.tar.gz", ""},
        {"png", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tb_web_path_mime(c.name), c.type) << c.name;
}

TEST(WebPath, OnlyPagesOfTheServersHostOpenTheMenu) {
    const struct {
        const char *origin;
        const char *host;
        bool allowed;
    } cases[] = {
        {"", "10.213.0.1:8080", true}, // no browser
        {"http://10.213.0.1:8080", "10.213.0.1:8080", true},
        {"http://10.213.0.1", "10.213.0.1:8080", true}, // the NAS's web server
        {"https://NAS.local", "nas.local:8080", true},
        {"http://[fe80::1]:8080", "[fe80::1]:8080", true},
        {"http://evil.example", "10.213.0.1:8080", false},
        {"http://10.213.0.1.evil.example", "10.213.0.1:8080", false},
        {"null", "10.213.0.1:8080", false},
        {"http://", "", false},
        {"http://:8080", ":8080", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tb_web_path_origin_allowed(c.origin, c.host), c.allowed)
            << c.origin << " for " << c.host;
}

} // namespace
