/*
 * Tests the server's device table and its announcements by driving the core with a fake clock,
 * feeding it packets with receive() and checking what it queues to send. DeviceTest runs the core
 * in 3 ms ticks. It stamps every queued packet with the elapsed time of the tick that produced it,
 * so timing checks compare those stamps. sent_with() filters the collected packets and then clears
 * them, so each call sees only what came after the previous one. device_answer() builds a peer's
 * announcement from answer_fields, whose chained setters each change one field.
 * FullDeviceTableTest fills the table with announcing peers to test what happens beyond its
 * capacity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "net/net_fixture.hpp"
#include "net/tb_service.hpp"

namespace {

using tb_test::fake_now;
using tb_test::make_packet;
using tb_test::packet_bytes;
using tb_test::peer_device;

// The server's configured address: the tests expect it in the own entry, in the announced url and
// among the addresses that are refused from peers.
constexpr std::uint32_t own_address = 0x0AD50001; // 10.213.0.1
// Default address of a simulated peer; it is a host address of the server's subnet other than its
// own, so it is stored.
constexpr std::uint32_t peer_address = 0x0AD50002;

// One queued packet with the time it was collected; opcode and destination are read from fixed
// header offsets of the raw bytes.
struct sent_packet {
    std::uint32_t at; // ms since the test's start
    packet_bytes bytes;

    std::uint16_t opcode() const { return get_u16be(bytes, tb_off_opcode); }
    tb_id destination() const { return get_id(bytes, tb_off_destination); }
};

// Defaults describe a peer at peer_address named kitchen-amp with no services. Each setter returns
// *this, so answer_fields{}.list({room}).boot(2) changes only what a test checks.
struct answer_fields {
    std::uint32_t address = peer_address;
    std::string name = "kitchen-amp";
    std::string url;
    std::string locale;
    std::vector<tb_id> ids;
    // Sent as the packet's nonce; the server stores it per device, and a new value makes it
    // announce itself early.
    std::uint32_t nonce = 0x55667788;

    answer_fields &list(std::vector<tb_id> v) {
        ids = std::move(v);
        return *this;
    }
    answer_fields &boot(std::uint32_t v) {
        nonce = v;
        return *this;
    }
    answer_fields &from(std::uint32_t v) {
        address = v;
        return *this;
    }
    answer_fields &web(std::string v) {
        url = std::move(v);
        return *this;
    }
    answer_fields &lang(std::string v) {
        locale = std::move(v);
        return *this;
    }
};

using answer_msg = tb_msg_device_answer;

packet_bytes device_answer(tb_id source, const answer_fields &f) {
    answer_msg answer;
    answer.address = f.address;
    answer.version = {1, 2, 3, 4};
    answer.name = f.name;
    answer.time.valid = 1;
    answer.url = f.url;
    answer.locale = f.locale;
    // std::copy does no bounds check, so f.ids must fit in answer.ids; the largest list used here
    // has 30 ids.
    std::copy(f.ids.begin(), f.ids.end(), answer.ids.begin());
    // id_count is the real list length; tests that want a false count patch the packet afterwards.
    answer.id_count = f.ids.size();
    return tb_test::peer_packet(answer, tb_id_broadcast(), source, 0, f.nonce);
}

// A failed decode is recorded as a test failure, but a default message is returned so the caller's
// checks still run.
answer_msg decoded_answer(const packet_bytes &p) {
    const auto answer = answer_msg::decode(p);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(answer_msg{});
}

// Derives a service id from a device id by overwriting byte 0 with the class and byte 7 with the
// index; the other six bytes stay the device's, and lookups such as tb_device_get_data resolve
// such ids to the owning device.
tb_id service_of(tb_id device, std::uint8_t service_class, std::uint8_t index) {
    device.bytes[0] = service_class;
    device.bytes[7] = index;
    return device;
}

class DeviceTest : public tb_test::NetFixture {
  protected:
    // start is taken after the fixture's own setup, so elapsed() counts from the first tick a test
    // runs.
    void SetUp() override {
        NetFixture::SetUp();
        start = fake_now;
        own = tb_device_own_id();
    }

    std::uint32_t elapsed() const { return fake_now - start; }

    // Runs ms of 3 ms ticks and keeps every packet sent on the way, stamped
    // with the tick that queued it.
    void run(std::uint32_t ms) {
        // ms is rounded up to whole ticks: run(1000) runs 334 ticks and advances 1002 ms.
        for (std::uint32_t t = 0; t < ms; t += 3) {
            fake_now += 3;
            tb_core_task(fake_now);
            // Draining after each tick stamps a packet with the end of its tick, so the first
            // tick's announcement has at == 3.
            for (auto &p : take())
                sent.push_back({elapsed(), std::move(p)});
        }
    }

    // Packets of one opcode sent since the last call.
    std::vector<sent_packet> sent_with(std::uint16_t opcode) {
        std::vector<sent_packet> matching;
        // Packets queued outside run(), for example in answer to receive(), are stamped with the
        // current time.
        for (auto &p : take())
            sent.push_back({elapsed(), std::move(p)});
        for (auto &p : sent)
            if (p.opcode() == opcode)
                matching.push_back(p);
        // Clears packets of every opcode, so anything collected but not asked for is dropped too.
        sent.clear();
        return matching;
    }

    // Runs until the server announces itself; returns the time it took.
    std::uint32_t run_until_announcement(std::uint32_t limit_ms) {
        const std::uint32_t from = elapsed();
        (void)sent_with(tb_op_device_answer);
        for (std::uint32_t t = 0; t < limit_ms; t += 3) {
            run(3);
            for (const auto &p : sent)
                if (p.opcode() == tb_op_device_answer && p.destination() == tb_id_broadcast()) {
                    const std::uint32_t at = p.at;
                    sent.clear();
                    // Relative to the call: starting at 1002 with the announcement in the tick
                    // that ends at 1905 gives 903, the bound the tests use for 900 ms plus one
                    // tick.
                    return at - from;
                }
        }
        // Past the limit, so tests that expect a late or missing announcement check for a value
        // greater than their bound.
        return limit_ms + 1;
    }

    std::uint32_t start = 0;
    std::vector<sent_packet> sent;
    tb_id own{};
    const tb_id peer = peer_device(0x42);
};

// The first tick announces with nonce 0x11223344 and a nonzero sequence. With no ids the packet is
// 356 bytes, and its length field says the same.
TEST_F(DeviceTest, AnnouncesItselfInTheFirstTickThenEveryTenSeconds) {
    run(3);
    auto answers = sent_with(tb_op_device_answer);
    ASSERT_EQ(answers.size(), 1u);
    const packet_bytes &p = answers[0].bytes;
    EXPECT_EQ(answers[0].destination(), tb_id_broadcast());
    EXPECT_EQ(get_id(p, tb_off_source), own);
    EXPECT_EQ(get_u32be(p, tb_off_nonce), 0x11223344u);
    EXPECT_NE(get_u32be(p, tb_off_sequence), 0u);
    EXPECT_EQ(p.size(), 356u);
    EXPECT_EQ(get_u16be(p, tb_off_length), 356u);
    const answer_msg a = decoded_answer(p);
    EXPECT_EQ(a.address, own_address);
    EXPECT_EQ(a.version, (std::array<std::uint8_t, 4>{138, 2, 4, 9}));
    EXPECT_EQ(a.name, tb_id_text(own));
    EXPECT_EQ(a.time.valid, 1u);
    EXPECT_GE(a.time.year, 2022u);
    EXPECT_EQ(a.url, "http://10.213.0.1/tamber/");
    EXPECT_EQ(a.locale, "");
    // Own services are announced separately; none are registered in this test.
    EXPECT_EQ(a.count, 0u);

    // run(30020) ends at elapsed 30024, so the fourth announcement, due by 3 + 3 × 10003 = 30012,
    // is included, while a fifth, due no earlier than 40003, is not.
    run(30020);
    std::vector<std::uint32_t> times{answers[0].at};
    for (const auto &later : sent_with(tb_op_device_answer))
        times.push_back(later.at);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[0], 3u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 10000u);
        EXPECT_LE(times[i] - times[i - 1], 10003u); // the next 3 ms tick
    }
}

TEST_F(DeviceTest, RenamingAnnouncesTheNewNameWithinNineHundredMs) {
    // Gets past the first-tick announcement so that each rename's early announcement is measured
    // on its own.
    run(1000);
    for (const char *name : {"tamber-nas", "tamber-nas-2", "a", "cellar"}) {
        // Each rename, including one to a single character, must bring a broadcast within 903 ms
        // and be read back unchanged.
        tb_device_set_name(own, name);
        EXPECT_LE(run_until_announcement(10000), 903u) << name;
        std::array<char, 32> stored{};
        tb_device_get_name(own, stored);
        EXPECT_EQ(tb_text(stored), name);
    }
    // The same name again changes nothing: the regular period goes on.
    run(1000);
    tb_device_set_name(own, "cellar");
    // The last rename announced within about 903 ms and a further 1002 ms have passed, so the
    // regular period leaves more than 10000 − 1905 = 8095 ms.
    EXPECT_GT(run_until_announcement(10000), 8000u);
}

TEST_F(DeviceTest, NameIsCutToThirtyOneCharacters) {
    const std::string long_name(40, 'n');
    tb_device_set_name(own, long_name);
    std::array<char, 32> stored{};
    tb_device_get_name(own, stored);
    // A 32-byte field holds 31 characters and the terminator.
    EXPECT_EQ(tb_text(stored), long_name.substr(0, 31));
    run(1000);
    const auto answers = sent_with(tb_op_device_answer);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(decoded_answer(answers.back().bytes).name, long_name.substr(0, 31));
}

TEST_F(DeviceTest, NamesOfOtherDevicesAreNotSet) {
    // Registers the peer as an external device with the name kitchen-amp; take() discards whatever
    // that queued.
    receive(device_answer(peer, {}));
    (void)take();
    struct name_case {
        tb_id id;
        std::string message;
    } cases[] = {
        {peer, "trying to set name of external device"},
        {peer_device(0x77), "trying to set name of unknown device"},
    };
    for (const auto &c : cases) {
        tb_device_set_name(c.id, "hijacked");
        const auto logs = take(tb_op_syslog);
        ASSERT_EQ(logs.size(), 1u) << c.message;
        // Each refused rename logs one error line: own id, the target id, then the function and
        // the reason.
        EXPECT_EQ(syslog_text(logs[0]), "E #" + tb_id_text(own) + " #" + tb_id_text(c.id) +
                                            " tb_device_set_name:" + c.message);
    }
    std::array<char, 32> name{};
    tb_device_get_name(peer, name);
    // Neither refused call changed the stored name.
    EXPECT_EQ(tb_text(name), "kitchen-amp");
}

TEST_F(DeviceTest, GetNameOfUnknownDeviceIsItsIdText) {
    std::array<char, 32> name{};
    tb_device_get_name(peer_device(0x99), name);
    // A device that is not in the table reads back its id text as its name.
    EXPECT_EQ(tb_text(name), tb_id_text(peer_device(0x99)));
}

TEST_F(DeviceTest, AnswersDeviceRequestsOfOtherDevices) {
    // Lets the first-tick announcement go out, and drops it, so later counts hold only replies.
    run(30);
    (void)sent_with(tb_op_device_answer);

    receive(tb_test::peer_packet(tb_msg_device_request{}, own, peer, 0));
    auto answers = sent_with(tb_op_device_answer);
    ASSERT_EQ(answers.size(), 1u);
    // A request addressed to the server is answered directly to the sender, not broadcast.
    EXPECT_EQ(answers[0].destination(), peer);

    // The source here is the server's own id, and the test expects no answer.
    receive(tb_test::peer_packet(tb_msg_device_request{}, tb_id_broadcast(), own, 0));
    EXPECT_TRUE(sent_with(tb_op_device_answer).empty());

    // Three copies of a repeated request are handled once; an unrepeated
    // request received twice is handled twice.
    const packet_bytes repeated = tb_test::peer_packet(tb_msg_device_request{}, own, peer, 41);
    for (int copy = 0; copy < 3; ++copy)
        receive(repeated);
    // Three copies of the repeated request bring one answer, while the unrepeated request received
    // twice brings two.
    EXPECT_EQ(sent_with(tb_op_device_answer).size(), 1u);
    const packet_bytes unrepeated = tb_test::peer_packet(tb_msg_device_request{}, own, peer, 0);
    receive(unrepeated);
    receive(unrepeated);
    EXPECT_EQ(sent_with(tb_op_device_answer).size(), 2u);
}

TEST_F(DeviceTest, DeviceAnswerRegistersTheDeviceAndItsServices) {
    const tb_id room = service_of(peer, tb_class_room, 0);
    const tb_id room2 = service_of(peer, tb_class_room, 1);
    // The answer lists two room services of the peer.
    receive(device_answer(peer, answer_fields{}.list({room, room2})));

    // Index 5 is not in the list, yet the lookup still finds the peer's entry, because service ids
    // resolve to their device.
    const tb_device_entry *entry = tb_device_get_data(service_of(peer, tb_class_room, 5));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, peer);
    EXPECT_EQ(entry->address, peer_address);
    EXPECT_EQ(entry->nonce, 0x55667788u);
    EXPECT_EQ(entry->version, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(tb_text(entry->name), "kitchen-amp");
    EXPECT_EQ(tb_device_get_ip_addr(room), peer_address);
    for (tb_id id : {room, room2}) {
        const tb_service_record *record = tb_service_get_data(id);
        ASSERT_NE(record, nullptr);
        // local is 0: these records belong to a remote device.
        EXPECT_EQ(record->local, 0u);
    }
    // Remote services are fetched.
    run(30);
    // One service request per registered remote service, sent during the following ticks.
    EXPECT_EQ(sent_with(tb_op_service_request).size(), 2u);
}

TEST_F(DeviceTest, PacketFromUnknownDeviceRegistersItWithoutAddress) {
    // A request is enough to create an entry for its unknown sender, but the entry has no address
    // until an answer gives one.
    receive(tb_test::peer_packet(tb_msg_device_request{}, own, peer, 9));
    const tb_device_entry *entry = tb_device_get_data(peer);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->address, 0u);
    EXPECT_EQ(tb_device_get_ip_addr(peer), 0u);
    receive(device_answer(peer, {}));
    EXPECT_EQ(tb_device_get_ip_addr(peer), peer_address);
}

// The cases are received in turn from the same peer. Only the last two, host addresses of the
// subnet other than the server's own, are stored.
TEST_F(DeviceTest, AddressThatIsNoPeerAddressOfTheSubnetIsNotUsed) {
    struct address_case {
        std::uint32_t claimed;
        std::uint32_t stored;
    } cases[] = {
        {0xEC0D0842, 0}, // the protocol's group
        {0xFFFFFFFF, 0},          {0x00000000, 0},
        {0xE0000001, 0},          {0x0AD50000, 0}, // the subnet's network address
        {0x0AD500FF, 0},                           // its broadcast address
        {0x0AD50001, 0},                           // the server's own
        {0xC0A80105, 0},                           // another subnet
        {0x0AD50002, 0x0AD50002}, {0x0AD500FE, 0x0AD500FE},
    };
    for (const auto &c : cases) {
        receive(device_answer(peer, answer_fields{}.from(c.claimed)));
        EXPECT_EQ(tb_device_get_ip_addr(peer), c.stored) << std::hex << c.claimed;
    }
}

// Two seconds in, the regular announcement is still far away, so an announcement within 903 ms
// shows that the peer's first answer brought it forward.
TEST_F(DeviceTest, NewBootNonceBringsTheAnnouncementForward) {
    run(2000);
    receive(device_answer(peer, answer_fields{}.boot(1)));
    EXPECT_LE(run_until_announcement(10000), 903u);

    run(1000);
    // The same nonce again starts nothing early; the next regular announcement is more than 5000
    // ms away.
    receive(device_answer(peer, answer_fields{}.boot(1))); // known nonce: nothing early
    EXPECT_GT(run_until_announcement(10000), 5000u);

    run(1000);
    // A changed nonce counts as a restart, and the server announces early again.
    receive(device_answer(peer, answer_fields{}.boot(2))); // the peer restarted
    EXPECT_LE(run_until_announcement(10000), 903u);
}

// The peer never answers again. The test collects the requests sent to it and the time at which
// its entry disappears.
TEST_F(DeviceTest, SilentDeviceIsAskedThreeTimesThenForgottenWithItsServices) {
    const tb_id room = service_of(peer, tb_class_room, 0);
    receive(device_answer(peer, answer_fields{}.list({room})));
    const std::uint32_t answered = elapsed();
    ASSERT_NE(tb_service_get_data(room), nullptr);

    std::vector<std::uint32_t> requests;
    std::uint32_t forgotten = 0;
    // The 2000 steps of 9 ms give an 18 s budget, enough for the expected forgetting at about
    // 15–16 s.
    for (int step = 0; step < 2000 && forgotten == 0; ++step) {
        run(9);
        for (const auto &p : sent_with(tb_op_device_request)) {
            EXPECT_EQ(p.destination(), peer);
            requests.push_back(p.at - answered);
        }
        // Checked after each 9 ms step, so forgotten can be late by up to one step.
        if (!tb_device_get_data(peer))
            forgotten = elapsed() - answered;
    }
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The requests come about 12, 13 and 14 s after the answer; the 1020 ms margin covers tick
        // and step rounding.
        EXPECT_GE(requests[i], 12000 + 1000 * i) << i;
        EXPECT_LE(requests[i], 13020 + 1000 * i) << i;
    }
    EXPECT_GE(forgotten, 15000u);
    EXPECT_LE(forgotten, 16020u);
    // Forgetting a device also removes its services and its address.
    EXPECT_EQ(tb_service_get_data(room), nullptr);
    EXPECT_EQ(tb_device_get_ip_addr(peer), 0u);

    // A new answer registers it again.
    receive(device_answer(peer, answer_fields{}.list({room})));
    EXPECT_NE(tb_device_get_data(peer), nullptr);
    EXPECT_NE(tb_service_get_data(room), nullptr);
}

TEST_F(DeviceTest, AnswerAfterARequestKeepsTheDevice) {
    receive(device_answer(peer, {}));
    // 12600 ms passes the first request, at about 12 s, but not the second, at about 13 s.
    run(12600);
    EXPECT_EQ(sent_with(tb_op_device_request).size(), 1u);
    // The fresh answer restarts aging, so no request is due in the next 10 s and the entry stays.
    receive(device_answer(peer, {}));
    run(10000);
    EXPECT_NE(tb_device_get_data(peer), nullptr);
    EXPECT_TRUE(sent_with(tb_op_device_request).empty());
}

TEST_F(DeviceTest, ServiceListIsReadOnlyAsFarAsItWasReceived) {
    // A large answer first leaves ids of this peer in the receive buffer.
    std::vector<tb_id> many;
    for (std::uint8_t i = 0; i < 30; ++i)
        many.push_back(service_of(peer, tb_class_room, i));
    // The 30 ids are the peer's room services 0–29.
    packet_bytes big = device_answer(peer, answer_fields{}.list(many));
    // Sent by another device so that these ids are not taken.
    put_id(big, tb_off_source, peer_device(0x44));
    receive(big);
    ASSERT_EQ(tb_service_get_data(many[0]), nullptr);

    // Now a short answer that claims 30 ids but carries 2.
    packet_bytes shorter = device_answer(peer, answer_fields{}.list({many[0], many[1]}));
    // The count field now claims 30 ids, but the packet is only long enough for 2.
    put_u32be(shorter, answer_msg::off_count, 30);
    receive(shorter);
    // Only ids inside the received packet are registered; the bytes of the earlier large answer
    // are not read as ids 2–29.
    EXPECT_NE(tb_service_get_data(many[0]), nullptr);
    EXPECT_NE(tb_service_get_data(many[1]), nullptr);
    for (std::size_t i = 2; i < many.size(); ++i)
        EXPECT_EQ(tb_service_get_data(many[i]), nullptr) << i;
}

TEST_F(DeviceTest, MalformedAnswersAndListsAreHarmless) {
    const tb_id room = service_of(peer, tb_class_room, 0);
    packet_bytes truncated = device_answer(peer, answer_fields{}.list({room}));
    // One byte short of the fixed part; the length field is patched to match, and the answer is
    // refused without creating an entry.
    truncated.resize(answer_msg::base_size - 1);
    put_u16be(truncated, tb_off_length, answer_msg::base_size - 1);
    receive(truncated);
    EXPECT_EQ(tb_device_get_data(peer), nullptr);

    packet_bytes huge_count = device_answer(peer, answer_fields{}.list({room}));
    // An impossible count does not reject the answer; the device is still registered.
    put_u32be(huge_count, answer_msg::off_count, 0xFFFFFFFF);
    receive(huge_count);
    EXPECT_NE(tb_device_get_data(peer), nullptr);

    // Ids that are not the sender's own services create no record.
    tb_id other_device_room = service_of(peer_device(0x50), tb_class_room, 0);
    const tb_id classless = service_of(peer, tb_class_none, 3);
    const tb_id broadcast_class = service_of(peer, tb_class_broadcast, 3);
    const tb_id room3 = service_of(peer, tb_class_room, 3);
    // Of these four ids, only the room id carrying the sender's own device bytes and a real class
    // gets a record.
    receive(device_answer(
        peer, answer_fields{}.list({other_device_room, classless, broadcast_class, room3})));
    EXPECT_EQ(tb_service_get_data(other_device_room), nullptr);
    EXPECT_EQ(tb_service_get_data(classless), nullptr);
    EXPECT_EQ(tb_service_get_data(broadcast_class), nullptr);
    EXPECT_NE(tb_service_get_data(room3), nullptr);

    // Unterminated texts are cut to their fields.
    packet_bytes unterminated = device_answer(peer, {});
    const auto fill = [&](std::size_t off, std::size_t size, char c) {
        std::fill_n(unterminated.begin() + static_cast<std::ptrdiff_t>(off), size, c);
    };
    // Fills the name and locale fields completely, leaving no terminator.
    fill(answer_msg::off_name, answer_msg::name_size, 'x');
    fill(answer_msg::off_locale, answer_msg::locale_size, 'y');
    receive(unterminated);
    // The texts read back as 31 name characters and 7 locale characters.
    EXPECT_EQ(tb_text(tb_device_get_data(peer)->name), std::string(31, 'x'));
    // No locale is configured here, so the peer's locale is adopted.
    EXPECT_EQ(tb_device_own_locale(), std::string(7, 'y'));

    // Answers from no real device are ignored.
    for (tb_id source : {tb_id_unknown(), tb_id_broadcast()}) {
        receive(
            device_answer(source, answer_fields{}.list({service_of(source, tb_class_room, 1)})));
        EXPECT_EQ(tb_service_get_data(service_of(source, tb_class_room, 1)), nullptr);
    }
    EXPECT_EQ(tb_device_get_data(tb_id_unknown()), nullptr);
}

TEST_F(DeviceTest, LocaleIsAdoptedWhenNoneIsConfigured) {
    // No locale is configured, so the peer's "de" is taken, while the configured url stays.
    receive(device_answer(peer, answer_fields{}.web("http://10.213.0.9/").lang("de")));
    EXPECT_EQ(tb_device_own_locale(), "de");
    EXPECT_EQ(tb_device_own_url(), "http://10.213.0.1/tamber/"); // configured, kept
    // A later non-empty locale replaces it; an empty one leaves "en" as it is.
    receive(device_answer(peer, answer_fields{}.lang("en")));
    EXPECT_EQ(tb_device_own_locale(), "en");
    receive(device_answer(peer, answer_fields{}.lang("")));
    EXPECT_EQ(tb_device_own_locale(), "en");
}

TEST_F(DeviceTest, ConfiguredLocaleAndUrlAreKept) {
    // Starts the core again from a record with an empty url and the locale fr.
    tb_device_record record = tb_test::test_device_record();
    record.url = {};
    tb_copy_text(record.locale, "fr");
    tb_network_config config;
    config.address = own_address;
    tb_core_init(config, record);
    receive(device_answer(peer, answer_fields{}.web("http://10.213.0.9/").lang("de")));
    EXPECT_EQ(tb_device_own_locale(), "fr");
    // The empty url is taken from the peer, while the configured locale is kept.
    EXPECT_EQ(tb_device_own_url(), "http://10.213.0.9/");
}

// With the table full: the server and 63 devices that keep announcing
// themselves. peer_device(1) would be the server itself.
class FullDeviceTableTest : public DeviceTest {
  protected:
    // Together with the own entry, peers 2 to tb_device_capacity fill every slot, and walking the
    // table must count exactly its capacity.
    void SetUp() override {
        DeviceTest::SetUp();
        announce_tracked();
        int used = 0;
        for (tb_device_entry *e = tb_device_get_next(nullptr); e; e = tb_device_get_next(e))
            ++used;
        ASSERT_EQ(used, tb_device_capacity);
        (void)take();
    }

    // Answers of the 63 tracked devices, but for the one left out.
    void announce_tracked(int left_out = 0) {
        // Starts at 2 so that peer 1, which would be the server's own id, is never sent.
        for (int i = 2; i <= tb_device_capacity; ++i)
            if (i != left_out)
                receive(device_answer(peer_device(static_cast<std::uint8_t>(i)), {}));
    }

    // Runs ms in steps of 1 s, the tracked devices announcing every 10 s;
    // returns after how long the service record of id was gone (ms + 1 if
    // never; the unknown id waits for nothing).
    std::uint32_t run_until_gone(tb_id id, std::uint32_t ms, int left_out = 0) {
        // At each 10 s mark the tracked devices answer again, so they never age out; left_out lets
        // one of them fall silent.
        for (std::uint32_t t = 0; t < ms; t += 1000) {
            if (t % 10000 == 0)
                announce_tracked(left_out);
            run_ms(1000);
            // Checked once per second, so the result is a multiple of 1000 ms.
            if (!tb_id_is_unknown(id) && !tb_service_get_data(id))
                return t + 1000;
        }
        return ms + 1;
    }

    const tb_id extra = peer_device(0xEE);
    const tb_id extra_room = service_of(peer_device(0xEE), tb_class_room, 0);
};

TEST_F(FullDeviceTableTest, DeviceBeyondItIsNotTrackedButItsServicesAreRegistered) {
    // The table is full: the device gets no entry, and one error is logged that names the server
    // as both ids.
    receive(device_answer(extra, answer_fields{}.list({extra_room})));
    EXPECT_EQ(tb_device_get_data(extra), nullptr);
    const auto logs = take(tb_op_syslog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(syslog_text(logs[0]), "E #" + tb_id_text(own) + " #" + tb_id_text(own) +
                                        " handle_device_answer:unable to add new device");

    const tb_service_record *record = tb_service_get_data(extra_room);
    ASSERT_NE(record, nullptr);
    // Its service is still registered as remote and fetched like any other.
    EXPECT_FALSE(record->local);
    run(3 * 100);
    EXPECT_EQ(sent_with(tb_op_service_request).size(), 1u) << "fetched like any other";

    // Its packets are taken: its service answer fills the record.
    tb_msg_service_answer answer;
    answer.service = extra_room;
    answer.name = "Attic";
    // Its service answer is handled too, and fills in the record's name.
    receive(tb_test::peer_packet(answer, tb_id_broadcast(), extra, 7));
    EXPECT_EQ(tb_text(record->name), "Attic");
}

// Untracked devices announce every 10 s: the table-full error comes once
// per period, however many of them there are.
TEST_F(FullDeviceTableTest, TableFullErrorIsLoggedOncePerPeriod) {
    // Counts only the table-full errors among the syslog packets queued since the last take.
    const auto errors = [&] {
        std::size_t n = 0;
        for (const auto &log : take(tb_op_syslog))
            n += syslog_text(log).ends_with("handle_device_answer:unable to add new device");
        return n;
    };
    // Sixteen untracked devices answering at once bring a single error.
    for (std::uint8_t d = 0xE0; d < 0xF0; ++d)
        receive(device_answer(peer_device(d), {}));
    EXPECT_EQ(errors(), 1u);
    // Nine seconds later a new answer logs nothing; after a further 1100 ms, past 10 s, it does.
    run_ms(9000);
    receive(device_answer(peer_device(0xE0), {}));
    EXPECT_EQ(errors(), 0u);
    run_ms(1100);
    receive(device_answer(peer_device(0xE1), {}));
    EXPECT_EQ(errors(), 1u);
}

TEST_F(FullDeviceTableTest, ServicesOfAnUntrackedDeviceGoWhenItStopsAnnouncing) {
    // Kept while it announces every 10 s.
    for (int i = 0; i < 6; ++i) {
        // After each of six answers, a full 10 s passes with the record still present;
        // run_until_gone returns ms + 1 for that.
        receive(device_answer(extra, answer_fields{}.list({extra_room})));
        ASSERT_EQ(run_until_gone(extra_room, 10000), 10001u) << "announcement " << i;
    }
    receive(device_answer(extra, answer_fields{}.list({extra_room})));
    // After the seventh answer the record disappears between 35 and 37 s later.
    const std::uint32_t gone = run_until_gone(extra_room, 60000);
    EXPECT_GE(gone, 35000u);
    EXPECT_LE(gone, 37000u);
    EXPECT_EQ(tb_device_get_data(extra), nullptr);
}

TEST_F(FullDeviceTableTest, UntrackedDeviceIsTrackedOnceASlotFrees) {
    receive(device_answer(extra, answer_fields{}.list({extra_room})));
    ASSERT_EQ(tb_device_get_data(extra), nullptr);
    // Device 2 falls silent and is forgotten after about 16 s.
    run_until_gone(tb_id_unknown(), 20000, 2);
    ASSERT_EQ(tb_device_get_data(peer_device(2)), nullptr);

    // The next answer from the extra device now takes the free slot and stores its address.
    receive(device_answer(extra, answer_fields{}.list({extra_room})));
    const tb_device_entry *entry = tb_device_get_data(extra);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->address, peer_address);
    // From now on it ages like every tracked device: asked after 12 s of
    // silence, forgotten with its services at about 16 s.
    (void)sent_with(tb_op_device_request);
    const std::uint32_t gone = run_until_gone(extra_room, 30000, 2);
    EXPECT_GE(gone, 15000u);
    EXPECT_LE(gone, 17000u);
    std::size_t asked = 0;
    for (const auto &p : sent_with(tb_op_device_request))
        asked += p.destination() == extra;
    // Three requests before it is forgotten, the same as for any tracked device.
    EXPECT_EQ(asked, 3u);
}

TEST_F(FullDeviceTableTest, WarningsAboutPacketsOfUntrackedDevicesAreBounded) {
    // The id is cut from a fixed position: "E #" (3 characters), the server's 14-character id text
    // and " #" (2 characters) come first, and the sender's id text follows.
    const std::string warning = "update_sequence:packet received from unknown device";
    const auto warnings_about = [&](const std::vector<sent_packet> &logs) {
        std::vector<std::string> ids;
        for (const auto &p : logs) {
            const std::string text = syslog_text(p.bytes);
            if (text.ends_with(warning))
                ids.push_back(text.substr(3 + 14 + 2, 14));
        }
        return ids;
    };
    const auto busy = [&](tb_id device, std::uint32_t first, int n) {
        for (int k = 0; k < n; ++k)
            receive(make_packet(4, tb_id_broadcast(), device, 36,
                                first + static_cast<std::uint32_t>(k)));
    };

    // 200 packets from one untracked device bring a single warning that names it.
    busy(extra, 1, 200);
    EXPECT_EQ(warnings_about(sent_with(tb_op_syslog)), std::vector<std::string>{tb_id_text(extra)})
        << "one warning for a busy device";
    run_ms(9000);
    // Within 10 s of that warning, more packets bring none; just after 10 s, one more.
    busy(extra, 300, 10);
    EXPECT_TRUE(warnings_about(sent_with(tb_op_syslog)).empty());
    run_ms(1100);
    busy(extra, 400, 10);
    EXPECT_EQ(warnings_about(sent_with(tb_op_syslog)).size(), 1u) << "again 10 s later";

    // Many untracked devices at once: a bounded number of warnings.
    for (std::uint8_t d = 0x80; d < 0xA0; ++d)
        busy(peer_device(d), 1, 5);
    const auto many = warnings_about(sent_with(tb_op_syslog));
    EXPECT_GE(many.size(), 1u);
    EXPECT_LE(many.size(), 16u);
}

TEST_F(DeviceTest, OwnEntryComesFirstAndIsNeverAged) {
    // The table walk starts with the own entry, marked local and holding the configured address.
    const tb_device_entry *first = tb_device_get_next(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, own);
    EXPECT_EQ(first->local, 1u);
    EXPECT_EQ(first->address, own_address);
    run(20000);
    // After 20 s it is still first, and no request was ever sent for it.
    EXPECT_EQ(tb_device_get_next(nullptr), first);
    EXPECT_TRUE(sent_with(tb_op_device_request).empty());
}

TEST_F(DeviceTest, ManyLocalServicesAreAnnouncedInTurn) {
    std::set<std::string> local;
    const std::pair<tb_service_class, const char *> classes[] = {{tb_class_user, "user"},
                                                                 {tb_class_source, "source"},
                                                                 {tb_class_proxy, "proxy"},
                                                                 {tb_class_timer, "timer"}};
    // 36 ids each from the first three classes and 22 from the last gives exactly 130 local
    // services.
    for (const auto &[service_class, name] : classes)
        for (int i = 0; i < 36 && local.size() < 130; ++i)
            local.insert(tb_id_text(tb_service_register_class(service_class, name)));
    ASSERT_EQ(local.size(), 130u);

    // Announcements go out at 3 ms and about 10003 ms; both fall inside these runs.
    run(3);
    run(10010);
    const auto answers = sent_with(tb_op_device_answer);
    ASSERT_EQ(answers.size(), 2u);
    std::set<std::string> announced;
    for (const auto &a : answers) {
        const answer_msg decoded = decoded_answer(a.bytes);
        // Each announcement carries at most 120 ids and 8 bytes per id on top of 356, and stays
        // within the packet size limit.
        EXPECT_LE(decoded.count, 120u);
        EXPECT_LE(a.bytes.size(), tb_packet_max_size);
        EXPECT_EQ(a.bytes.size(), 356 + 8 * decoded.count);
        for (std::size_t i = 0; i < decoded.id_count; ++i)
            announced.insert(tb_id_text(decoded.ids[i]));
    }
    // Together the two announcements cover every local service, with none missing and none extra.
    EXPECT_EQ(announced, local);
}

} // namespace
