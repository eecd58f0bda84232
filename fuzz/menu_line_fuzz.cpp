// Menu clients send any bytes in any pieces. Feeds them to the line
// assembler in chunks (the first input byte picks the chunk size) and checks
// it against a plain model of the rules: CR and LF each end a line, other
// control bytes vanish, a line keeps 255 characters and reports the first
// byte it drops, once per line.
#include "menu/tb_menu_server.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct event {
    bool overflow;
    std::string line;
    friend bool operator==(const event &, const event &) = default;
};

std::vector<event> model(std::span<const std::uint8_t> bytes) {
    std::vector<event> events;
    std::string line;
    bool reported = false;
    for (const std::uint8_t byte : bytes) {
        if (byte == '\r' || byte == '\n') {
            events.push_back({false, line});
            line.clear();
            reported = false;
        } else if (byte >= 0x20) {
            if (line.size() < tb_menu_server_line_max)
                line += static_cast<char>(byte);
            else if (!reported) {
                events.push_back({true, {}});
                reported = true;
            }
        }
    }
    return events;
}

void fail(const char *what) {
    std::fprintf(stderr, "menu_line_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    tb_menu_server_line line;
    std::vector<event> events;
    const auto on_line = [&](std::string_view text) {
        if (text.size() != static_cast<std::size_t>(line.length) ||
            text.data()[text.size()] != '\0')
            fail("line view differs from the line");
        events.push_back({false, std::string(text)});
    };
    const auto on_overflow = [&] { events.push_back({true, {}}); };
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t n = std::min(chunk, input.size() - start);
        auto piece = input.subspan(start, n);
        while (!piece.empty()) {
            const std::size_t used = tb_menu_server_assemble(line, piece, on_line, on_overflow);
            if (used == 0 || used > piece.size())
                fail("consumed count out of range");
            piece = piece.subspan(used);
        }
        start += n;
        if (line.length < 0 || line.length > static_cast<std::int32_t>(tb_menu_server_line_max))
            fail("line longer than 255 characters");
    }
    if (events != model(input))
        fail("assembled lines differ from the rules");
    for (const auto &e : events)
        for (const char c : e.line)
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control byte in a line");
    return 0;
}
