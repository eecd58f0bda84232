/*
 * Tests the firmware boot server. compute_crc and compare_version are checked as plain functions.
 * BootServerTest then writes an image file into a fresh temporary directory, loads it with
 * start_boot_server, and feeds it device answers and boot-loader block requests through deliver.
 * The server answers an outdated device with a boot command and a block request with image bytes,
 * sending both straight onto the LAN rather than through the transmit ring, so deliver collects
 * them from tb_test::lan. Malformed, foreign or out-of-range inputs must produce no datagram at
 * all.
 */
#include "server/boot_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/net_fixture.hpp"
#include "net/tb_msg_boot.hpp"
#include "net/tb_socket.hpp"

namespace {

using tb_test::packet_bytes;

constexpr std::uint32_t peer_address = 0x0AD50002; // 10.213.0.2
// Image type shared by the test image and the devices that should take it. 0x22 serves as a
// foreign type in the rows below.
constexpr std::uint8_t image_type = 0x21;

// "123456789" is the standard check string, and 0x31C3 is its CRC-16/XMODEM value. The start value
// is zero: an empty span and a single zero byte both give 0, while two 0xFF bytes give 0x1D0F.
TEST(BootServerCrc, MatchesTheXmodemCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(
        compute_crc(std::span(reinterpret_cast<const std::uint8_t *>(check.data()), check.size())),
        0x31C3);
    EXPECT_EQ(compute_crc({}), 0x0000);
    const std::array<std::uint8_t, 1> zero{};
    EXPECT_EQ(compute_crc(zero), 0x0000);
    const std::array<std::uint8_t, 2> ff = {0xFF, 0xFF};
    EXPECT_EQ(compute_crc(ff), 0x1D0F);
}

// From the rows, an update is wanted only when the types match and the image is not erased. Then
// it is wanted when the majors differ in either direction, when the image minor is higher, or when
// minors are equal and the image patch is higher.
TEST(BootServerVersion, DecidesWhichDevicesNeedTheImage) {
    struct Case {
        tb_boot_version image;
        tb_boot_version device;
        bool update;
    };
    const std::vector<Case> cases = {
        {{image_type, 2, 4, 9}, {image_type, 2, 4, 8}, true},   // older patch
        {{image_type, 2, 4, 8}, {image_type, 2, 4, 8}, false},  // same version
        {{image_type, 3, 0, 0}, {image_type, 2, 4, 8}, true},   // newer major
        {{image_type, 1, 0, 0}, {image_type, 2, 4, 8}, true},   // any other major
        {{image_type, 2, 5, 0}, {image_type, 2, 4, 8}, true},   // older minor
        {{image_type, 2, 3, 9}, {image_type, 2, 4, 8}, false},  // newer minor on the device
        {{image_type, 2, 4, 7}, {image_type, 2, 4, 8}, false},  // newer patch on the device
        {{image_type, 2, 4, 200}, {image_type, 2, 4, 8}, true}, // bytes are unsigned
        {{image_type, 2, 4, 9}, {0x22, 2, 4, 8}, false},        // another type
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 1, 0, 0}, false},     // erased image updates nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.image) + " / " + testing::PrintToString(c.device));
        EXPECT_EQ(compare_version(c.image, c.device), c.update);
    }
}

class BootServerTest : public tb_test::NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        // mkdtemp replaces XXXXXX in place, so pattern becomes the created directory's path. A
        // null return fails SetUp before any image is written.
        std::string pattern = (std::filesystem::temp_directory_path() / "tb-boot-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }

    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        NetFixture::TearDown();
    }

    // An image file whose byte i is i * 7 + (i >> 8), with the given version.
    std::string write_image(std::size_t size, tb_boot_version version) {
        // Example: byte 1000 is 7000 + 3 = 7003, stored as 7003 mod 256 = 91. The version bytes
        // then overwrite the pattern at tb_boot_version_offset, but only where the file is long
        // enough to hold them.
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
        for (std::size_t i = 0; i < version.size() && tb_boot_version_offset + i < size; ++i)
            bytes[tb_boot_version_offset + i] = version[i];
        // Every call writes the same file name, so a later image replaces an earlier one.
        const std::string path = (directory / "firmware.bin").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    tb_boot_server_state *start_with_image(tb_boot_version version = {image_type, 2, 4, 9}) {
        // The file is exactly tb_boot_image_size bytes, so no padding comes into play.
        return start_boot_server(write_image(tb_boot_image_size, version));
    }

    // A device answer cut or padded to length bytes.
    static packet_bytes device_answer(tb_boot_version version,
                                      std::size_t length = tb_msg_device_answer::base_size,
                                      std::uint32_t address = peer_address) {
        tb_msg_device_answer answer;
        answer.address = address;
        answer.version = version;
        // The packet is built at full size and then resized. The length field is rewritten to the
        // new size so the header agrees with the cut or padded packet, and boot_request does the
        // same.
        packet_bytes packet =
            tb_test::peer_packet(answer, tb_id_broadcast(), tb_test::peer_device(), 7);
        packet.resize(length);
        put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(length));
        return packet;
    }

    // A boot loader's request, cut or padded to size bytes.
    static packet_bytes boot_request(std::uint32_t offset, std::uint16_t length,
                                     std::uint16_t type = image_type,
                                     std::size_t size = tb_msg_boot_request::size,
                                     std::uint32_t address = peer_address) {
        packet_bytes packet =
            tb_test::peer_packet(tb_msg_boot_request{address, type, length, offset},
                                 tb_id_broadcast(), tb_test::peer_device());
        packet.resize(size);
        put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(size));
        return packet;
    }

    static tb_msg_boot_answer decoded_answer(const packet_bytes &packet) {
        const auto answer = tb_msg_boot_answer::decode(packet);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(tb_msg_boot_answer{});
    }

    // Hands a packet to the tasks as the network does, and keeps what the
    // boot server sends at once, outside the transmit ring.
    void deliver(const packet_bytes &packet) {
        // tb_task_exec runs the handlers before returning, so anything the server sends directly
        // is already in the LAN stub when take_sent is called. Both the local and the remote port
        // must be tb_network_port.
        tb_task_exec(tb_packet{packet});
        for (auto &datagram : tb_test::lan.take_sent()) {
            EXPECT_EQ(datagram.local_port, tb_network_port);
            EXPECT_EQ(datagram.port, tb_network_port);
            sent.push_back(std::move(datagram));
        }
    }

    // Direct boot packets carry the broadcast id as destination, this device's own id and nonce as
    // source, and sequence 0. The header length field equals the datagram size.
    static void expect_direct_header(const packet_bytes &packet, std::uint16_t opcode,
                                     std::size_t length) {
        ASSERT_EQ(packet.size(), length);
        EXPECT_TRUE(std::equal(tb_packet_magic.begin(), tb_packet_magic.end(), packet.begin()));
        EXPECT_EQ(get_id(packet, tb_off_destination), tb_id_broadcast());
        EXPECT_EQ(get_id(packet, tb_off_source), tb_device_own_id());
        EXPECT_EQ(get_u32be(packet, tb_off_nonce), tb_device_own_nonce());
        EXPECT_EQ(get_u32be(packet, tb_off_sequence), 0u);
        EXPECT_EQ(get_u16be(packet, tb_off_length), length);
        EXPECT_EQ(get_u16be(packet, tb_off_opcode), opcode);
    }

    std::filesystem::path directory;
    std::vector<tb_test::sent_datagram> sent;
};

TEST_F(BootServerTest, LoadsTheImageWithItsCrcAndVersion) {
    tb_boot_server_state *state = start_with_image({image_type, 2, 4, 9});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->version, (tb_boot_version{image_type, 2, 4, 9}));
    EXPECT_EQ(state->image[1000], static_cast<std::uint8_t>(1000 * 7 + (1000 >> 8)));
    // The CRC covers 458750 bytes from 0x10000, ending exactly at 0x7FFFE, where the server stores
    // it big-endian.
    const std::uint16_t crc = compute_crc(std::span(state->image).subspan(0x10000, 458750));
    EXPECT_EQ(get_u16be(state->image, 0x7FFFE), crc);
}

TEST_F(BootServerTest, ShortOrMissingFileIsPaddedWithErasedBytes) {
    // A 0x20000-byte file fills only the first 0x20000 bytes, and everything after it reads as
    // 0xFF. A missing file gives an all-0xFF image and version instead of a null state.
    tb_boot_server_state *state = start_boot_server(write_image(0x20000, {image_type, 1, 2, 3}));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->version, (tb_boot_version{image_type, 1, 2, 3}));
    EXPECT_EQ(state->image[0x1FFFF], static_cast<std::uint8_t>(0x1FFFF * 7 + (0x1FFFF >> 8)));
    EXPECT_EQ(state->image[0x20000], 0xFF);
    EXPECT_EQ(state->image[0x7FFFD], 0xFF);

    tb_boot_server_state *missing = start_boot_server((directory / "absent.bin").string());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->version, (tb_boot_version{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(std::all_of(missing->image.begin(), missing->image.begin() + 0x7FFFE,
                            [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(BootServerTest, OutdatedDeviceOfTheImageTypeGetsABootCommand) {
    ASSERT_NE(start_with_image({image_type, 2, 4, 9}), nullptr);
    // 2.4.8 is one patch behind 2.4.9, so a 38-byte boot command with command value 2 goes to the
    // device's address. Nothing enters the transmit ring.
    deliver(device_answer({image_type, 2, 4, 8}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, peer_address);
    expect_direct_header(sent[0].bytes, tb_op_boot_command, 38);
    const auto command = tb_msg_boot_command::decode(sent[0].bytes);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->command, 2);
    EXPECT_TRUE(take().empty()) << "boot packets bypass the transmit ring";
}

TEST_F(BootServerTest, DeviceAnswersThatGetNoBootCommand) {
    ASSERT_NE(start_with_image({image_type, 2, 4, 9}), nullptr);
    const packet_bytes no_address =
        device_answer({image_type, 2, 4, 8}, tb_msg_device_answer::base_size, 0);
    // The rows are an up-to-date device, a foreign type, a 43-byte packet that ends before the
    // version, and an answer with address 0. None yields a command.
    const std::vector<packet_bytes> answers = {
        device_answer({image_type, 2, 4, 9}),     // up to date
        device_answer({0x22, 2, 4, 8}),           // another type
        device_answer({image_type, 2, 4, 8}, 43), // too short to hold the version
        no_address,
    };
    for (const auto &answer : answers)
        deliver(answer);
    EXPECT_TRUE(sent.empty());
}

TEST_F(BootServerTest, BootPacketsGoOnlyToDevicesOfTheServersSubnet) {
    // The server is 10.213.0.1/24.
    ASSERT_NE(start_with_image({image_type, 2, 4, 9}), nullptr);
    struct address_case {
        const char *what;
        std::uint32_t address;
        bool sent;
    } cases[] = {
        {"a device of the subnet", 0x0AD500FE, true},
        {"another subnet", 0x08080808, false},
        {"the subnet's broadcast address", 0x0AD500FF, false},
        {"its network address", 0x0AD50000, false},
        {"the server's own", 0x0AD50001, false},
        {"the protocol's group", 0xEC0D0842, false},
        {"the limited broadcast address", 0xFFFFFFFF, false},
    };
    // Each address gets an outdated device answer and a full block request. A device of the subnet
    // receives both replies, and every other address receives neither.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        deliver(device_answer({image_type, 2, 4, 8}, tb_msg_device_answer::base_size, c.address));
        deliver(boot_request(0, 1024, image_type, tb_msg_boot_request::size, c.address));
        ASSERT_EQ(sent.size(), c.sent ? 2u : 0u);
        for (const auto &datagram : sent)
            EXPECT_EQ(datagram.address, c.address);
        // Cleared per row so each row's count starts at zero.
        sent.clear();
    }
}

TEST_F(BootServerTest, BlockRequestIsAnsweredWithThoseImageBytes) {
    tb_boot_server_state *state = start_with_image();
    ASSERT_NE(state, nullptr);
    deliver(boot_request(1024, 1024));
    ASSERT_EQ(sent.size(), 1u);
    const packet_bytes &answer = sent[0].bytes;
    EXPECT_EQ(sent[0].address, peer_address);
    // 1072 is 1024 data bytes plus 48 bytes of header and fields before the data.
    expect_direct_header(answer, tb_op_boot_answer, 1072);
    const tb_msg_boot_answer block = decoded_answer(answer);
    // The answer names the server's own configured address, not the requester's.
    EXPECT_EQ(block.address, tb_socket_config().address);
    EXPECT_EQ(block.type, image_type);
    EXPECT_EQ(block.length, 1024);
    EXPECT_EQ(block.offset, 1024u);
    EXPECT_TRUE(std::equal(block.data.begin(), block.data.end(), state->image.begin() + 1024));
}

TEST_F(BootServerTest, BlocksAtTheEdgesOfTheImage) {
    tb_boot_server_state *state = start_with_image();
    ASSERT_NE(state, nullptr);
    // tb_boot_image_size - 1024 is the last full block, whose final bytes are the stored CRC.
    deliver(boot_request(tb_boot_image_size - 1024, 1024)); // the last block, with the CRC
    deliver(boot_request(5, 1));
    ASSERT_EQ(sent.size(), 2u);
    const tb_msg_boot_answer last = decoded_answer(sent[0].bytes);
    EXPECT_TRUE(std::equal(last.data.begin(), last.data.end(), state->image.end() - 1024));
    const tb_msg_boot_answer one = decoded_answer(sent[1].bytes);
    EXPECT_EQ(one.data[0], state->image[5]);
    // The data array always has a full block's room. A 1-byte request fills the first byte and
    // leaves the rest zero.
    EXPECT_TRUE(
        std::all_of(one.data.begin() + 1, one.data.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BootServerTest, RequestsThatAreNotAnswered) {
    ASSERT_NE(start_with_image(), nullptr);
    // Lengths must be 1 to 1024 and the block must end within the image. 0xFFFFFC00 + 1024 is
    // 0x100000000, which is 0 in 32 bits, yet it is still refused. Type 0x0121 is refused although
    // its low byte is 0x21.
    const std::vector<packet_bytes> requests = {
        boot_request(0, 0),    // empty block
        boot_request(0, 1025), // longer than a block
        boot_request(0, 0xFFFF),
        boot_request(tb_boot_image_size - 1023, 1024), // reaches past the image
        boot_request(tb_boot_image_size, 1),
        boot_request(0xFFFFFC00, 1024),             // offset + length wraps in 32 bits
        boot_request(0, 1024, 0x22),                // another type
        boot_request(0, 1024, 0x0100 | image_type), // type is 16 bits wide
        boot_request(0, 1024, image_type, tb_msg_boot_request::size - 1), // truncated request
        boot_request(0, 1024, image_type, tb_msg_boot_request::size, 0),  // nowhere to answer
    };
    for (const auto &request : requests)
        deliver(request);
    EXPECT_TRUE(sent.empty());
}

TEST_F(BootServerTest, ErasedImageAnswersNothing) {
    // The absent file makes the image version all 0xFF. Even a device or request of type 0xFF gets
    // no reply.
    ASSERT_NE(start_boot_server((directory / "absent.bin").string()), nullptr);
    deliver(device_answer({0xFF, 1, 0, 0}));
    deliver(boot_request(0, 1024, 0xFF));
    EXPECT_TRUE(sent.empty());
}

TEST_F(BootServerTest, LongerRequestAndAnswerPacketsStillWork) {
    // Fields are read at their offsets; extra bytes after them do not matter.
    ASSERT_NE(start_with_image({image_type, 2, 4, 9}), nullptr);
    // A 60-byte request and a device answer 16 bytes past base_size. The request is delivered
    // first, so sent[0] is the block answer.
    deliver(boot_request(0, 16, image_type, 60));
    deliver(device_answer({image_type, 2, 4, 8}, tb_msg_device_answer::base_size + 16));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(get_u16be(sent[0].bytes, tb_off_opcode), tb_op_boot_answer);
    EXPECT_EQ(get_u16be(sent[1].bytes, tb_off_opcode), tb_op_boot_command);
}

} // namespace
