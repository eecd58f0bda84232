// The wire codecs on their own: what they write, what they read back, and
// that decoding stays within the bytes received. Every datagram here lives
// in a buffer of exactly its size, so that a read past it is caught by the
// sanitizers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tb_msg_action.hpp"
#include "net/tb_msg_boot.hpp"
#include "net/tb_msg_device.hpp"
#include "net/tb_msg_manifest.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_msg_service.hpp"
#include "net/tb_msg_status.hpp"
#include "net/tb_msg_syslog.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// A datagram of size bytes, none of them NUL, so that texts run to their
// field's or the datagram's end.
bytes filled(std::size_t size) {
    return bytes(size, 'x');
}

// Reduces a codec's decode to whether it accepted the bytes, so every codec, whatever it returns,
// fits the one function pointer in size_case. The decoded fields are not looked at.
template <typename Msg> bool decodes(tb_bytes packet) {
    return Msg::decode(packet).has_value();
}

struct size_case {
    const char *name;
    std::size_t min_size; // the shortest datagram the receiver takes
    // A plain function pointer: the captureless lambda in the table converts to it, as do the
    // decodes<> instances.
    bool (*decode)(tb_bytes);
};

// device_answer_head accepts 44 bytes where the full device_answer decode needs 356, so the head
// can be read from a datagram too short for the whole answer. Every min_size is at least 36, so
// min_size - 1 in the test cannot wrap.
const size_case size_cases[] = {
    {"device_request", 36, decodes<tb_msg_device_request>},
    {"device_answer", 356, decodes<tb_msg_device_answer>},
    {"device_answer_head", 44,
     [](tb_bytes p) { return tb_msg_device_answer::decode_head(p).has_value(); }},
    {"service_join", 52, decodes<tb_msg_service_join>},
    {"service_leave", 44, decodes<tb_msg_service_leave>},
    {"service_request", 36, decodes<tb_msg_service_request>},
    {"service_answer", 812, decodes<tb_msg_service_answer>},
    {"status_request", 36, decodes<tb_msg_status_request>},
    {"status_answer", 53, decodes<tb_msg_status_answer>},
    {"action", 69, decodes<tb_msg_action>},
    {"menu_request", 50, decodes<tb_msg_menu_request>},
    {"menu_answer", 47, decodes<tb_msg_menu_answer>},
    {"manifest_commit", 48, decodes<tb_msg_manifest_commit>},
    {"manifest_update", 48, decodes<tb_msg_manifest_update>},
    {"manifest_request", 56, decodes<tb_msg_manifest_request>},
    {"manifest_answer", 64, decodes<tb_msg_manifest_answer>},
    {"boot_command", 38, decodes<tb_msg_boot_command>},
    {"boot_request", 48, decodes<tb_msg_boot_request>},
    {"boot_answer", 1072, decodes<tb_msg_boot_answer>},
    {"syslog", 36, decodes<tb_msg_syslog>},
};

// Google Test finds this overload by argument-dependent lookup, since size_case lives in the same
// namespace, and prints a failing parameter by its name and size instead of as raw bytes.
void PrintTo(const size_case &c, std::ostream *out) {
    *out << c.name << ", " << c.min_size << " bytes";
}

class MsgSize : public ::testing::TestWithParam<size_case> {};

// Checks the boundary from both sides and the top of the range: one byte short is refused,
// min_size is taken, and a full-sized datagram is taken too, so no codec has an upper limit below
// the maximum.
TEST_P(MsgSize, ShortestDatagramDecodesOneByteLessDoesNot) {
    const size_case &c = GetParam();
    EXPECT_FALSE(c.decode(filled(c.min_size - 1)));
    EXPECT_TRUE(c.decode(filled(c.min_size)));
    EXPECT_TRUE(c.decode(filled(tb_packet_max_size)));
}

// The row's name becomes the test's suffix, e.g.
// Codecs/MsgSize.ShortestDatagramDecodesOneByteLessDoesNot/device_request.
INSTANTIATE_TEST_SUITE_P(Codecs, MsgSize, ::testing::ValuesIn(size_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// Encodes into a datagram-sized buffer and returns exactly the bytes written.
template <typename Msg> bytes encoded(const Msg &msg) {
    bytes packet(tb_packet_max_size, 0);
    // Shrinks to the count encode returns, so sizes checked later are what encode wrote, without
    // trailing zeros.
    packet.resize(msg.encode(packet));
    return packet;
}

TEST(MsgDevice, AnswerRoundTrip) {
    tb_msg_device_answer answer;
    answer.address = 0x0AD50002;
    answer.version = {1, 2, 3, 4};
    answer.name = "kitchen-amp";
    answer.time.year = 2026;
    answer.time.valid = 1;
    answer.url = "http://10.213.0.2/";
    answer.locale = "de";
    answer.ids[0] = tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2}, tb_class_room, 0);
    answer.ids[1] = tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2}, tb_class_room, 1);
    answer.id_count = 2;
    const bytes packet = encoded(answer);
    // 356 fixed bytes plus 8 bytes for each of the two ids.
    ASSERT_EQ(packet.size(), 356u + 16u);
    const auto back = tb_msg_device_answer::decode(packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, answer.address);
    EXPECT_EQ(back->version, answer.version);
    EXPECT_EQ(back->name, "kitchen-amp");
    EXPECT_EQ(back->time.year, 2026);
    EXPECT_EQ(back->time.valid, 1);
    EXPECT_EQ(back->url, answer.url);
    EXPECT_EQ(back->locale, "de");
    // count is the claim as written; id_count is how many ids were actually decoded.
    EXPECT_EQ(back->count, 2u);
    ASSERT_EQ(back->id_count, 2u);
    EXPECT_EQ(back->ids[1], answer.ids[1]);
}

// The encoded answer is 356 + 3 × 8 = 380 bytes. Cases: a claim of 2 stops at 2. A claim of 100
// stops at the 3 present. Cutting 1 byte leaves the third id incomplete, giving 2. A claim of
// 0xFFFFFFFF with 8 bytes cut gives 2, without the claim overflowing anything. Cutting 24 leaves
// exactly 356 bytes, no ids, yet still decodes.
TEST(MsgDevice, AnswerListIsBoundedByTheDatagramAndTheClaim) {
    tb_msg_device_answer answer;
    answer.id_count = 3;
    bytes packet = encoded(answer);
    struct list_case {
        std::uint32_t claimed;
        std::size_t cut; // bytes taken off the end
        std::size_t ids;
    } cases[] = {
        {3, 0, 3}, {2, 0, 2}, {100, 0, 3}, {3, 1, 2}, {0xFFFFFFFF, 8, 2}, {3, 24, 0},
    };
    for (const auto &c : cases) {
        bytes p(packet.begin(), packet.end() - static_cast<std::ptrdiff_t>(c.cut));
        // Rewritten after the cut so the claim and the datagram's length can disagree.
        put_u32be(p, tb_msg_device_answer::off_count, c.claimed);
        const auto back = tb_msg_device_answer::decode(p);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->count, c.claimed);
        EXPECT_EQ(back->id_count, c.ids) << c.claimed << " claimed, " << c.cut << " cut";
    }
    // No more ids than a datagram can hold are ever written.
    answer.id_count = 500;
    // Encode writes only whole 8-byte ids. With room for, say, N ids plus 4 bytes to spare, the
    // last 4 bytes stay unused, which is the remainder this formula subtracts.
    EXPECT_EQ(encoded(answer).size(), tb_packet_max_size - (tb_packet_max_size - 356) % 8);
}

TEST(MsgDevice, UnterminatedTextsEndWithTheirField) {
    const bytes packet = filled(356); // the texts are views into it
    const auto back = tb_msg_device_answer::decode(packet);
    ASSERT_TRUE(back);
    // With no NUL anywhere, each text takes its whole field: 32, 256 and 8 bytes.
    EXPECT_EQ(back->name, std::string(32, 'x'));
    EXPECT_EQ(back->url, std::string(256, 'x'));
    EXPECT_EQ(back->locale, std::string(8, 'x'));
}

TEST(MsgService, AnswerRoundTripCutsTextsToTheirFields) {
    const std::string long_name(100, 'n');
    tb_msg_service_answer answer;
    answer.service = tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2}, tb_class_room, 3);
    answer.joined = tb_id_broadcast();
    answer.stamp = 0xCAFEF00D;
    answer.name = long_name;
    answer.stream = "radio";
    const bytes packet = encoded(answer);
    // The service answer is 812 bytes whatever its texts' lengths.
    ASSERT_EQ(packet.size(), 812u);
    const auto back = tb_msg_service_answer::decode(packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->service, answer.service);
    EXPECT_EQ(back->joined, answer.joined);
    EXPECT_EQ(back->stamp, 0xCAFEF00Du);
    // The 100-character name is cut to 63 when encoded. cover was never set and comes back empty.
    EXPECT_EQ(back->name, long_name.substr(0, 63));
    EXPECT_EQ(back->stream, "radio");
    EXPECT_EQ(back->cover, "");
}

TEST(MsgMenu, RequestAndAnswerRoundTrip) {
    const tb_id requester =
        tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2}, tb_class_menu, 1);
    const bytes request = encoded(tb_msg_menu_request{requester, 4, 3, 300});
    ASSERT_EQ(request.size(), 50u);
    // The parameter is the big-endian u16 in the request's last two bytes. 300 is above 255, so
    // both bytes must be right.
    EXPECT_EQ(get_u16be(request, 48), 300);
    const auto back = tb_msg_menu_request::decode(request);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->requester, requester);
    EXPECT_EQ(back->window, 4);
    EXPECT_EQ(back->code, 3);
    EXPECT_EQ(back->parameter, 300);

    struct text_case {
        std::size_t length;
        std::size_t sent;
    } cases[] = {{0, 0}, {10, 10}, {1023, 1023}, {1500, 1023}};
    for (const auto &c : cases) {
        const std::string text(c.length, 't');
        const bytes answer = encoded(tb_msg_menu_answer{requester, 6, text});
        ASSERT_EQ(answer.size(), 47u + c.sent);
        EXPECT_EQ(answer.back(), 0);
        const auto got = tb_msg_menu_answer::decode(answer);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, requester);
        EXPECT_EQ(got->window, 6);
        EXPECT_EQ(got->text, text.substr(0, c.sent));
    }
    // Received without its NUL, the text ends with the datagram.
    const bytes cut = filled(100);
    // The text starts at offset 46; with no NUL it runs to the end, giving 54 characters.
    EXPECT_EQ(tb_msg_menu_answer::decode(cut)->text.size(), 100u - 46);
}

// 64 bytes of fields plus 1024 of data every time. Copied bytes are the least of chunk, the data
// given and 1024: chunk 5000 over 3000 bytes copies 1024, chunk 1024 over 10 bytes copies 10. The
// rest of the data is zero, so 'd' is counted rather than sizes compared.
TEST(MsgManifest, AnswerIsAlways1088BytesAndCarriesAtMostItsChunk) {
    const std::string document(3000, 'd');
    const tb_bytes all(reinterpret_cast<const std::uint8_t *>(document.data()), document.size());
    struct chunk_case {
        std::uint32_t chunk;
        std::size_t data;
        std::size_t copied;
    } cases[] = {
        {452, 3000, 452}, {1024, 3000, 1024}, {5000, 3000, 1024}, {1024, 10, 10}, {0, 3000, 0}};
    for (const auto &c : cases) {
        const tb_msg_manifest_answer answer{tb_id_broadcast(), 1, 7, 2048, c.chunk, 3000,
                                            all.first(c.data)};
        const bytes packet = encoded(answer);
        ASSERT_EQ(packet.size(), 1088u);
        const auto back = tb_msg_manifest_answer::decode(packet);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->chunk, c.chunk);
        EXPECT_EQ(back->total, 3000u);
        EXPECT_EQ(back->token, 2048u);
        EXPECT_EQ(back->data.size(), 1024u) << "everything after the fields";
        const auto written = std::count(back->data.begin(), back->data.end(), 'd');
        EXPECT_EQ(static_cast<std::size_t>(written), c.copied) << c.chunk << " of " << c.data;
    }
    // Received short, the data ends with the datagram.
    const bytes short_packet = filled(600);
    const auto cut = tb_msg_manifest_answer::decode(short_packet);
    ASSERT_TRUE(cut);
    // 600 - 64 = 536 data bytes: the decoded data stops at the datagram's end.
    EXPECT_EQ(cut->data.size(), 600u - 64);
}

TEST(MsgBoot, AnswerCarriesTheBlockInAFixedSizePacket) {
    std::array<std::uint8_t, 2048> image{};
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    // The answer carries only 16 bytes of the image, those at 1024..1039.
    const tb_msg_boot_answer answer{0x0AD50001, 0x21, 16, 1024, tb_bytes(image).subspan(1024, 16)};
    const bytes packet = encoded(answer);
    ASSERT_EQ(packet.size(), 1072u);
    const auto back = tb_msg_boot_answer::decode(packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, 0x0AD50001u);
    EXPECT_EQ(back->type, 0x21);
    EXPECT_EQ(back->length, 16);
    EXPECT_EQ(back->offset, 1024u);
    EXPECT_TRUE(std::equal(back->data.begin(), back->data.begin() + 16, image.begin() + 1024));
    // Everything after the 16 copied bytes must be zero up to the fixed 1072.
    EXPECT_TRUE(std::all_of(back->data.begin() + 16, back->data.end(),
                            [](std::uint8_t b) { return b == 0; }));

    // 0x7FC00 needs more than 16 bits, so the round trip checks a wide offset.
    const tb_msg_boot_request request{0x0AD50002, 0x21, 512, 0x7FC00};
    const auto request_back = tb_msg_boot_request::decode(encoded(request));
    ASSERT_TRUE(request_back);
    EXPECT_EQ(request_back->address, 0x0AD50002u);
    EXPECT_EQ(request_back->length, 512);
    EXPECT_EQ(request_back->offset, 0x7FC00u);
    EXPECT_EQ(encoded(tb_msg_boot_command{}).size(), 38u);
    // The default-constructed command decodes as 2.
    EXPECT_EQ(tb_msg_boot_command::decode(encoded(tb_msg_boot_command{}))->command, 2);
}

TEST(MsgSyslog, TextIsCutWhenSentAndBoundedByTheDatagramWhenReceived) {
    const std::string text(1100, 'l');
    const bytes packet = encoded(tb_msg_syslog{text});
    // 36 bytes ahead of the text plus its NUL: an 1100-character text is sent as 1023 characters.
    EXPECT_EQ(packet.size(), 37u + 1023);
    EXPECT_EQ(tb_msg_syslog::decode(packet)->text, text.substr(0, 1023));
    // Received, the text is bounded only by the datagram, here longer than the 1023 characters the
    // encoder would write. filled(36) ends where the text would start, so the text is empty.
    EXPECT_EQ(tb_msg_syslog::decode(filled(tb_packet_max_size))->text, std::string(1280, 'x'));
    EXPECT_EQ(tb_msg_syslog::decode(filled(36))->text, "");
}

// Status answers and actions end with a text: the packet is as long as the
// text, which is cut to 1023 characters when sent and ends with the
// datagram when its NUL is missing.
TEST(MsgText, TextPacketsAreAsLongAsTheirText) {
    const std::string text(1500, 't');
    const tb_msg_status_answer status{tb_id_broadcast(), 1, 300, 2,
                                      std::string_view(text).substr(0, 10)};
    const bytes status_packet = encoded(status);
    // 53 fixed bytes plus the 10 characters.
    EXPECT_EQ(status_packet.size(), 53u + 10);
    const auto status_back = tb_msg_status_answer::decode(status_packet);
    ASSERT_TRUE(status_back);
    EXPECT_EQ(status_back->text, text.substr(0, 10));
    EXPECT_EQ(status_back->kind, 1u);
    EXPECT_EQ(status_back->volume, 300u);
    EXPECT_EQ(status_back->volume_flag, 2u);

    const tb_msg_action action{
        {tb_id_broadcast(), tb_id_unknown(), tb_id_broadcast(), tb_id_unknown()}, text};
    const bytes action_packet = encoded(action);
    EXPECT_EQ(action_packet.size(), 69u + 1023);
    const auto action_back = tb_msg_action::decode(action_packet);
    ASSERT_TRUE(action_back);
    EXPECT_EQ(action_back->text, text.substr(0, 1023));
    // All four ids survive the round trip, whether broadcast or unknown.
    EXPECT_EQ(action_back->ids, action.ids);

    bytes open_text = filled(69 + 5); // no NUL at all
    // 74 bytes with the text from offset 68 gives 6 characters: the 69-byte minimum is the fields
    // plus the NUL.
    EXPECT_EQ(tb_msg_action::decode(open_text)->text, std::string(6, 'x'));
    // Unlike syslog, the action decoder caps the unterminated text at 1023 even in a full
    // datagram.
    EXPECT_EQ(tb_msg_action::decode(filled(tb_packet_max_size))->text, std::string(1023, 'x'));
    // The status text starts at 52, so the 53-byte minimum leaves one character.
    EXPECT_EQ(tb_msg_status_answer::decode(filled(53))->text, "x");
}

} // namespace
