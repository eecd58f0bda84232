/*
 * Google Test cases for the service registry: registering local service classes, text setters and
 * getters, remote services learned from a device answer and filled from a service answer, joins
 * and leaves, mask matching, sorted lists, volumes, event procedures and manifest stamps. Each
 * test drives the NetFixture. Packets go in through receive, time moves with run_ms, and outgoing
 * packets, including syslog lines, are drained with take, optionally filtered by opcode. Event
 * procedures run on ticks, not inside the call that made a change, so tests advance a few
 * milliseconds before counting events. Many tests call take() after setup so that later counts
 * only see what the step under test sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "net/net_fixture.hpp"
#include "net/tb_service.hpp"

namespace {

using tb_test::packet_bytes;

// Nonce the simulated peer puts in its packets; tests send peer_nonce + 1 to model the peer
// restarting, which makes its listed services be fetched again.
constexpr std::uint32_t peer_nonce = 0x55667788;

// One call of a service-event procedure, as seen by the recorder below.
struct event_call {
    // Id of the record the procedure was called for.
    tb_id id;
    // Event bits passed to that call; several changes in one tick arrive OR-ed into one value.
    std::uint32_t bits;
};

// Event procedure for tb_service_add_proc; context must point to a std::vector<event_call>. Each
// call appends one entry, so a test clears the vector, runs a tick and counts entries to see how
// many calls a change caused.
void record_event(void *context, tb_service_record &record, std::uint32_t bits) {
    static_cast<std::vector<event_call> *>(context)->push_back({record.id, bits});
}

class ServiceTest : public tb_test::NetFixture {
  protected:
    // Device id of the simulated peer; it is the source of most received packets.
    tb_id peer = tb_test::peer_device();

    // Builds a service id owned by device: bytes 1 to 6 of the device id become the MAC, combined
    // with the class and index. Passing another device makes ids that a device answer from peer
    // must not accept.
    static tb_id peer_service(std::uint8_t service_class, std::uint8_t index,
                              tb_id device = tb_test::peer_device()) {
        std::array<std::uint8_t, 6> mac{};
        std::copy_n(device.bytes.begin() + 1, 6, mac.begin());
        return tb_id_make_id(mac, service_class, index);
    }

    // A device answer listing ids; claimed replaces the count the sender writes.
    static packet_bytes device_answer(tb_id source, const std::vector<tb_id> &ids,
                                      std::uint32_t nonce = peer_nonce, std::int64_t claimed = -1) {
        // Default-constructed answer; the ids are copied into its fixed array unchecked, so
        // callers pass no more ids than that array holds.
        tb_msg_device_answer answer;
        std::copy(ids.begin(), ids.end(), answer.ids.begin());
        answer.id_count = ids.size();
        // Broadcast from source, carrying the given nonce, as a real device answer would be.
        auto packet = tb_test::peer_packet(answer, tb_id_broadcast(), source, 0, nonce);
        // Overwriting the encoded count lets a test send a count that disagrees with the ids
        // present, such as 256 or 257; the default of -1 keeps the true count.
        if (claimed >= 0)
            put_u32be(packet, tb_msg_device_answer::off_count, static_cast<std::uint32_t>(claimed));
        return packet;
    }

    // Hands a device answer's list straight to the registry.
    static void set_list(const packet_bytes &packet) {
        // Wrapping the bytes gives access to the header's source and nonce, which the registry
        // needs beside the decoded list.
        const tb_packet p{packet};
        // Feeds the registry directly instead of going through receive; an undecodable packet
        // changes nothing.
        if (const auto answer = tb_msg_device_answer::decode(p.bytes))
            tb_service_set_device_answer(p.source(), p.nonce(), *answer);
    }

    // Shortcut for the peer announcing that it owns the given ids.
    static void list_services(tb_id source, const std::vector<tb_id> &ids,
                              std::uint32_t nonce = peer_nonce) {
        set_list(device_answer(source, ids, nonce));
    }

    // Every text defaults to empty, so a test sets only the fields it cares about with designated
    // initializers.
    struct answer_texts {
        std::string type{}, name{}, info{}, mask{}, zone{}, alias{}, magic{}, flag{}, cover{},
            stream{};
    };

    // A service answer as the owning device would send it; stamp 0 stands for no published
    // manifest.
    static packet_bytes service_answer(tb_id service, tb_id joined, const answer_texts &t,
                                       std::uint32_t nonce = peer_nonce, std::uint32_t stamp = 0) {
        const tb_msg_service_answer answer{service, joined,  stamp,   t.type,  t.name,
                                           t.info,  t.mask,  t.zone,  t.alias, t.magic,
                                           t.flag,  t.cover, t.stream};
        // The source is the device part of the service id, so the answer appears to come from the
        // service's owner.
        return tb_test::peer_packet(answer, tb_id_broadcast(), tb_id_get_device_id(service), 0,
                                    nonce);
    }

    // Join broadcast from the peer device, telling receivers that service is now joined to joined.
    static packet_bytes join_packet(tb_id service, tb_id joined) {
        return tb_test::peer_packet(tb_msg_service_join{service, joined}, tb_id_broadcast(),
                                    tb_test::peer_device());
    }

    // Leave broadcast from the peer device for the given id.
    static packet_bytes leave_packet(tb_id service) {
        return tb_test::peer_packet(tb_msg_service_leave{service}, tb_id_broadcast(),
                                    tb_test::peer_device());
    }

    // A packet cut short by one byte, its length field saying so.
    static packet_bytes cut_by_one(packet_bytes packet) {
        // Removing the last byte and rewriting the length keeps the header consistent, so a
        // rejection can only come from the message being too short for its fields.
        packet.pop_back();
        put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(packet.size()));
        return packet;
    }

    // Decodes a sent service answer; on failure it records a non-fatal failure and returns a
    // default answer, so the caller's comparisons fail instead of reading an empty optional.
    static tb_msg_service_answer decoded_answer(const packet_bytes &packet) {
        const auto answer = tb_msg_service_answer::decode(packet);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(tb_msg_service_answer{});
    }

    // Drains every syslog packet queued so far, so each call sees only lines logged since the
    // previous take.
    static std::vector<std::string> syslog_lines() {
        std::vector<std::string> lines;
        for (const auto &packet : take(tb_op_syslog))
            lines.push_back(syslog_text(packet));
        return lines;
    }

    static bool logged(const std::vector<std::string> &lines, const std::string &text) {
        // Substring match, so log lines may carry ids or other text around the expected phrase.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    // Runs enough ticks for every record to be visited once.
    static void visit_all() { run_ms(3 * 1100); }
};

// Three registrations get indexes 0, 1 and 2 and magics "user.1" to "user.3", each on the own
// device and marked local.
TEST_F(ServiceTest, RegisterClassTakesTheNextFreeIndexWithItsMagic) {
    for (int i = 0; i < 3; ++i) {
        const tb_id id = tb_service_register_class(tb_class_user, "user");
        EXPECT_EQ(tb_id_get_service_index(id), i);
        EXPECT_TRUE(tb_id_compare_device(id, tb_device_own_id()));
        std::array<char, tb_service_magic_size> magic{};
        tb_service_get_magic(id, magic);
        EXPECT_EQ(tb_text(magic), "user." + std::to_string(i + 1));
        ASSERT_NE(tb_service_get_data(id), nullptr);
        EXPECT_TRUE(tb_service_get_data(id)->local);
    }
    // Freeing index 1 leaves a hole: the next registration refills 1, and the one after continues
    // at 3 because 0 and 2 are still taken.
    tb_service_unregister_id(tb_service_make_id(tb_class_user, 1));
    EXPECT_EQ(tb_id_get_service_index(tb_service_register_class(tb_class_user, "user")), 1);
    EXPECT_EQ(tb_id_get_service_index(tb_service_register_class(tb_class_user, "user")), 3);
}

// Thirty-six knx services fill the class; the 37th gets an unknown id and a log line. A
// 40-character magic is stored as its first 31 characters.
TEST_F(ServiceTest, RegisterClassRefusesAThirtySeventhServiceAndCutsLongMagics) {
    const std::string long_name(40, 'k');
    for (int i = 0; i < 36; ++i)
        tb_service_register_class(tb_class_knx, long_name);
    (void)take();
    EXPECT_TRUE(tb_id_is_unknown(tb_service_register_class(tb_class_knx, long_name)));
    EXPECT_TRUE(logged(syslog_lines(), "unable to register new service class"));
    const auto *record = tb_service_get_data(tb_service_make_id(tb_class_knx, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(tb_text(record->magic), std::string(31, 'k'));
}

// Unregistering an id with no record only logs a warning.
TEST_F(ServiceTest, UnregisterUnknownIdWarns) {
    tb_service_unregister_id(tb_service_make_id(tb_class_proxy, 3));
    EXPECT_TRUE(logged(syslog_lines(), "trying to unregister unknown service"));
}

// One row per text setter: label for traces and expected log text, setter, stored field size and
// the event bit a change must raise.
struct setter_case {
    const char *what;
    bool (*set)(tb_id, std::string_view);
    std::size_t field_size;
    std::uint32_t bit;
};

// Both setter tests walk this table, so every text setter is held to the same rules.
const setter_case setter_cases[] = {
    {"type", tb_service_set_type, tb_service_type_size, tb_event_type},
    {"name", tb_service_set_name, tb_service_name_size, tb_event_name},
    {"info", tb_service_set_info, tb_service_info_size, tb_event_info},
    {"mask", tb_service_set_mask, tb_service_mask_size, tb_event_mask},
    {"alias", tb_service_set_alias, tb_service_alias_size, tb_event_alias},
    {"password", tb_service_set_password, tb_service_password_size, tb_event_password},
    {"stream", tb_service_set_stream, tb_service_stream_size, tb_event_stream},
    {"cover", tb_service_set_cover, tb_service_cover_size, tb_event_cover},
    {"zone", tb_service_set_zone, tb_service_zone_size, tb_event_zone},
};

// For each setter: text of field_size + 10 characters is accepted and marks the record dirty;
// sending it again is no change; a text of field_size - 1 characters equals what was stored, so it
// is no change either. After one tick exactly one event call carries the field's bit.
TEST_F(ServiceTest, SettersReportChangesOnceAndCutToTheField) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    std::vector<event_call> events;
    tb_service_add_proc(record_event, &events, id);
    // Lets the pending added event for the new record fire so it can be cleared before the setters
    // run.
    run_ms(3);
    events.clear();
    for (const auto &c : setter_cases) {
        SCOPED_TRACE(c.what);
        const std::string long_text(c.field_size + 10, 'x');
        EXPECT_TRUE(c.set(id, long_text));
        EXPECT_TRUE(tb_service_get_data(id)->dirty);
        EXPECT_FALSE(c.set(id, long_text)) << "the same value is no change";
        EXPECT_FALSE(c.set(id, std::string(c.field_size - 1, 'x')))
            << "stored cut to field size minus one";
        run_ms(3);
        // Three set calls in one tick, only one of them a change, give a single procedure call.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].bits & c.bit, c.bit);
        events.clear();
    }
}

// Setters return false and log for both a remote service listed by the peer and an id with no
// record; the magic of a local service can't be changed after registration.
TEST_F(ServiceTest, SettersRefuseRemoteAndUnknownServices) {
    const tb_id remote = peer_service(tb_class_room, 0);
    list_services(peer, {remote});
    const tb_id unknown = tb_service_make_id(tb_class_timer, 7);
    (void)take();
    for (const auto &c : setter_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.set(remote, "x"));
        EXPECT_FALSE(c.set(unknown, "x"));
        // Drained once per case, so each row checks its own two log lines.
        const auto lines = syslog_lines();
        EXPECT_TRUE(logged(lines, std::string("trying to set ") + c.what + " of external service"));
        EXPECT_TRUE(logged(lines, std::string("trying to set ") + c.what + " of unknown service"));
    }
    EXPECT_FALSE(tb_service_set_flag(remote, 0, true));
    EXPECT_TRUE(logged(syslog_lines(), "trying to set flag of external service"));
    EXPECT_FALSE(tb_service_set_magic(tb_service_register_class(tb_class_user, "user"), "x"));
    EXPECT_TRUE(logged(syslog_lines(), "trying to change magic of service"));
}

// The flag is 15 characters of '0' and '1'; setting position 3 turns the fourth character to '1'.
// Positions outside 0 to 14 are refused by the setter and read as false, and setting a flag to its
// current value returns false.
TEST_F(ServiceTest, FlagsFillFifteenPositionsAndIgnoreOthers) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    EXPECT_TRUE(tb_service_set_flag(id, 3, true));
    EXPECT_EQ(tb_text(tb_service_get_data(id)->flag), "000100000000000");
    EXPECT_TRUE(tb_service_get_flag(id, 3));
    EXPECT_FALSE(tb_service_get_flag(id, 2));
    EXPECT_FALSE(tb_service_set_flag(id, 3, true));
    EXPECT_FALSE(tb_service_set_flag(id, 15, true));
    EXPECT_FALSE(tb_service_set_flag(id, -1, true));
    EXPECT_FALSE(tb_service_get_flag(id, 15));
    EXPECT_TRUE(tb_service_set_flag(id, 3, false));
    EXPECT_EQ(tb_text(tb_service_get_data(id)->flag), "000000000000000");
}

// Getters write fallback texts: "type not set" for a local record without type, "unknown type" and
// "Unknown Service" for ids without a record, and the id text as the name while none is set.
TEST_F(ServiceTest, GettersFallBackForUnknownIdsAndEmptyTexts) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    const tb_id missing = tb_service_make_id(tb_class_user, 9);
    std::array<char, tb_service_type_size> type{};
    std::array<char, tb_service_name_size> name{};
    std::array<char, tb_service_alias_size> alias{};
    std::array<char, tb_service_magic_size> magic{};
    std::array<char, tb_service_stream_size> stream{};
    std::array<char, tb_service_info_size> info{};

    tb_service_get_type(id, type);
    EXPECT_EQ(tb_text(type), "type not set");
    tb_service_get_type(missing, type);
    EXPECT_EQ(tb_text(type), "unknown type");
    tb_service_get_name(missing, name, false);
    EXPECT_EQ(tb_text(name), "Unknown Service");
    tb_service_get_name(id, name, false);
    EXPECT_EQ(tb_text(name), tb_id_text(id));
    // In the short form "01:Kitchen" reads as "Kitchen", while the full form keeps the prefix;
    // "Kitchen:left" is returned whole.
    tb_service_set_name(id, "01:Kitchen");
    tb_service_get_name(id, name, false);
    EXPECT_EQ(tb_text(name), "Kitchen");
    tb_service_get_name(id, name, true);
    EXPECT_EQ(tb_text(name), "01:Kitchen");
    tb_service_set_name(id, "Kitchen:left");
    tb_service_get_name(id, name, false);
    EXPECT_EQ(tb_text(name), "Kitchen:left");

    // Alias falls back to "unknown" for the unknown id and to the id text for a missing or
    // alias-less service; stream falls back to "unknown", and info of a missing id is empty.
    tb_service_get_alias(tb_id_unknown(), alias);
    EXPECT_EQ(tb_text(alias), "unknown");
    tb_service_get_alias(missing, alias);
    EXPECT_EQ(tb_text(alias), tb_id_text(missing));
    tb_service_get_alias(id, alias);
    EXPECT_EQ(tb_text(alias), tb_id_text(id));
    tb_service_get_magic(tb_id_unknown(), magic);
    EXPECT_EQ(tb_text(magic), "unknown");
    tb_service_get_stream(id, stream);
    EXPECT_EQ(tb_text(stream), "unknown");
    tb_service_get_info(missing, info);
    EXPECT_EQ(tb_text(info), "");
    EXPECT_TRUE(tb_id_is_unknown(tb_service_get_join_id(missing)));
}

// A relative cover is prefixed with the own device URL, an absolute one is returned as stored, and
// a missing service yields empty text.
TEST_F(ServiceTest, CoverIsAbsoluteOrJoinedToTheWebBaseUrlWithoutOverrun) {
    const tb_id id = tb_service_register_class(tb_class_source, "server");
    std::array<char, tb_service_cover_url_size> cover{};
    tb_service_get_cover(tb_service_make_id(tb_class_source, 9), cover);
    EXPECT_EQ(tb_text(cover), "");

    tb_service_set_cover(id, "img/radio.png");
    tb_service_get_cover(id, cover);
    EXPECT_EQ(tb_text(cover), std::string(tb_device_own_url()) + "img/radio.png");

    tb_service_set_cover(id, "http://example.invalid/a.jpg");
    tb_service_get_cover(id, cover);
    EXPECT_EQ(tb_text(cover), "http://example.invalid/a.jpg");

    // A 300-character cover is stored as its first 255 characters, and the joined URL still fits
    // into the cover URL buffer.
    const std::string long_cover(300, 'c');
    tb_service_set_cover(id, long_cover);
    tb_service_get_cover(id, cover);
    EXPECT_EQ(tb_text(cover), std::string(tb_device_own_url()) + std::string(255, 'c'));
}

// Setting texts marks the local record dirty; the next visit of all records broadcasts one service
// answer with them, and clears the mark so nothing is sent again.
TEST_F(ServiceTest, DirtyLocalRecordIsAnnouncedOnceWithItsTexts) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    tb_service_set_name(id, "Anna");
    tb_service_set_alias(id, "anna");
    tb_service_set_password(id, "secret");
    visit_all();
    auto answers = take(tb_op_service_answer);
    ASSERT_EQ(answers.size(), 1u);
    const auto &a = answers[0];
    // Service answers are checked to have this fixed total length.
    EXPECT_EQ(a.size(), 812u);
    EXPECT_EQ(get_id(a, tb_off_destination), tb_id_broadcast());
    const auto decoded = decoded_answer(a);
    EXPECT_EQ(decoded.service, id);
    EXPECT_EQ(decoded.name, "Anna");
    EXPECT_EQ(decoded.alias, "anna");
    EXPECT_EQ(decoded.magic, "user.1");
    // Searches the raw datagram so the password can't hide in any field.
    EXPECT_EQ(std::string(a.begin(), a.end()).find("secret"), std::string::npos)
        << "password never announced";

    // Setting the same name is no change, so the record stays clean and no second announcement
    // follows.
    EXPECT_FALSE(tb_service_set_name(id, "Anna"));
    visit_all();
    EXPECT_TRUE(take(tb_op_service_answer).empty());
}

// A service request addressed to a local record is answered to the asker alone; one addressed to a
// remote service gets no answer from this device.
TEST_F(ServiceTest, ServiceRequestForALocalRecordIsAnsweredToTheAsker) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    const tb_id remote = peer_service(tb_class_room, 0);
    list_services(peer, {remote});
    // Visiting first lets the dirty announcement of the new user go out, and take discards it.
    visit_all();
    (void)take();
    receive(tb_test::peer_packet(tb_msg_service_request{}, id, peer));
    receive(tb_test::peer_packet(tb_msg_service_request{}, remote, peer));
    const auto answers = take(tb_op_service_answer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(get_id(answers[0], tb_off_destination), peer);
    EXPECT_EQ(decoded_answer(answers[0]).service, id);
}

// A service listed by the peer is fetched with a request sent to the service id itself, and is
// fetched again on later visits until an answer arrives.
TEST_F(ServiceTest, ListedRemoteServiceIsFetchedOnceAndFilledFromItsAnswer) {
    const tb_id room = peer_service(tb_class_room, 0);
    std::vector<event_call> events;
    // Registered for the broadcast id, the procedure hears about every record.
    tb_service_add_proc(record_event, &events, tb_id_broadcast());
    list_services(peer, {room});
    visit_all();
    auto requests = take(tb_op_service_request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(get_id(requests[0], tb_off_destination), room);
    list_services(peer, {room});
    visit_all();
    EXPECT_EQ(take(tb_op_service_request).size(), 1u) << "fetched again until answered";

    events.clear();
    // Registering a user raises an added event; one tick then clear leaves only the answer's
    // events.
    const tb_id user = tb_service_register_class(tb_class_user, "user");
    run_ms(3);
    events.clear();
    answer_texts t{.type = "AMP.01.room",
                   .name = "02:Kitchen",
                   .mask = "0011",
                   .zone = "0100",
                   .alias = "kitchen",
                   .magic = "room.1",
                   .flag = "100000000000000",
                   .cover = "img/k.png",
                   .stream = "radio"};
    receive(service_answer(room, user, t, peer_nonce, 0xABCD));
    // Receiving the answer only records changes; procedures run on the next tick.
    ASSERT_TRUE(events.empty()) << "reported in the tick after the answer";
    run_ms(3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, room);
    // Every field the answer changed raises its bit; info is absent because both the answer and
    // the record leave it empty.
    EXPECT_EQ(events[0].bits, tb_event_joined | tb_event_type | tb_event_name | tb_event_mask |
                                  tb_event_zone | tb_event_alias | tb_event_magic | tb_event_flag |
                                  tb_event_cover | tb_event_stream);
    const auto *record = tb_service_get_data(room);
    EXPECT_EQ(tb_text(record->name), "02:Kitchen");
    EXPECT_EQ(record->joined, user);
    EXPECT_EQ(record->announced_stamp, 0xABCDu);
    EXPECT_FALSE(record->dirty);

    // With the answer stored, relisting under the same nonce fetches nothing; a new nonce means
    // the owner restarted and the service is fetched again.
    list_services(peer, {room});
    visit_all();
    EXPECT_TRUE(take(tb_op_service_request).empty()) << "same nonce: nothing to fetch";
    list_services(peer, {room}, peer_nonce + 1);
    visit_all();
    EXPECT_EQ(take(tb_op_service_request).size(), 1u) << "restarted owner is fetched again";
}

// Texts arriving without a terminating NUL are cut to 15 characters. Stream is the last field, so
// its unterminated bytes run up to the packet end. An answer one byte short is dropped whole,
// leaving the name empty.
TEST_F(ServiceTest, ServiceAnswerTextsAreCutAndShortAnswersDropped) {
    const tb_id room = peer_service(tb_class_room, 0);
    list_services(peer, {room});
    auto packet = service_answer(room, tb_id_unknown(), {.name = "Hall"});
    using answer = tb_msg_service_answer;
    // Writes raw bytes over a field in the encoded packet, bypassing the encoder's own
    // termination.
    const auto fill = [&](std::size_t off, std::size_t size, char c) {
        std::fill_n(packet.begin() + static_cast<std::ptrdiff_t>(off), size, c);
    };
    fill(answer::off_type, answer::type_size, 'T');     // type without NUL
    fill(answer::off_stream, answer::stream_size, 'S'); // stream without NUL, last field
    receive(cut_by_one(packet));
    EXPECT_EQ(tb_text(tb_service_get_data(room)->name), "");
    receive(packet);
    const auto *record = tb_service_get_data(room);
    EXPECT_EQ(tb_text(record->name), "Hall");
    EXPECT_EQ(tb_text(record->type), std::string(15, 'T'));
    EXPECT_EQ(tb_text(record->stream), std::string(15, 'S'));
}

// An answer fills only records that a device answer created; for an unlisted id no record appears.
TEST_F(ServiceTest, AnswerForUnlistedServiceIsIgnored) {
    const tb_id room = peer_service(tb_class_room, 4);
    receive(service_answer(room, tb_id_unknown(), {.name = "Ghost"}));
    EXPECT_EQ(tb_service_get_data(room), nullptr);
}

// An answer about a local record never replaces its texts. Under a new nonce it takes the join and
// stores the nonce; a second answer under that nonce leaves the join alone.
TEST_F(ServiceTest, AnswerAboutALocalRecordOnlyTakesItsJoinOnANewNonce) {
    const tb_id user = tb_service_register_class(tb_class_user, "user");
    const tb_id source = tb_service_register_class(tb_class_source, "server");
    tb_service_set_name(user, "Mine");
    receive(service_answer(user, source, {.name = "Theirs"}, 7));
    const auto *record = tb_service_get_data(user);
    EXPECT_EQ(tb_text(record->name), "Mine");
    EXPECT_EQ(record->joined, source);
    EXPECT_EQ(record->announced_nonce, 7u);
    receive(service_answer(user, tb_id_unknown(), {.name = "Theirs"}, 7));
    EXPECT_EQ(record->joined, source) << "same nonce: joins come from join packets only";
}

TEST_F(ServiceTest, DeviceAnswerListRotatesThroughMoreThanFitInOneDatagram) {
    // Ordered by raw id bytes; a lambda inside decltype needs C++20.
    std::set<tb_id, decltype([](tb_id a, tb_id b) { return a.bytes < b.bytes; })> local;
    for (std::uint8_t c : {tb_class_room, tb_class_user, tb_class_source, tb_class_proxy})
        for (int i = 0; i < 36; ++i)
            local.insert(tb_service_register_class(c, "c"));
    // Four classes of 36 each give 144 local services, more than one device answer carries.
    ASSERT_EQ(local.size(), 144u);

    std::array<tb_id, tb_msg_device_answer::max_ids> ids{};
    decltype(local) seen;
    // Each call starts where the previous left off, so two full answers together cover all 144.
    for (int answer = 0; answer < 2; ++answer) {
        const auto count = tb_service_get_device_answer(ids);
        ASSERT_EQ(count, ids.size());
        for (std::size_t k = 0; k < count; ++k)
            seen.insert(ids[k]);
    }
    EXPECT_EQ(seen, local) << "two answers announce all 144";

    // A buffer smaller than the list is filled to its capacity.
    std::array<tb_id, 3> small{};
    EXPECT_EQ(tb_service_get_device_answer(small), 3u);
}

// When every local service fits, each call returns the same list in table order, and the peer's
// listed room is left out.
TEST_F(ServiceTest, DeviceAnswerListWithFewServicesIsInTableOrder) {
    const tb_id a = tb_service_register_class(tb_class_user, "user");
    const tb_id b = tb_service_register_class(tb_class_source, "server");
    list_services(peer, {peer_service(tb_class_room, 0)});
    std::array<tb_id, tb_msg_device_answer::max_ids> ids{};
    for (int answer = 0; answer < 2; ++answer) {
        ASSERT_EQ(tb_service_get_device_answer(ids), 2u);
        EXPECT_EQ(ids[0], a);
        EXPECT_EQ(ids[1], b);
    }
}

// From a device answer, ids of another device and ids of class none or broadcast are rejected; the
// peer's room and user ids get records.
TEST_F(ServiceTest, ReceivedDeviceAnswerListIsBoundedAndFiltered) {
    const tb_id other = tb_test::peer_device(0x77);
    const std::vector<tb_id> ids = {
        peer_service(tb_class_room, 0),
        peer_service(tb_class_room, 1, other), // another device's id
        peer_service(tb_class_none, 2),
        peer_service(tb_class_broadcast, 3),
        peer_service(tb_class_user, 4),
    };
    list_services(peer, ids);
    EXPECT_NE(tb_service_get_data(ids[0]), nullptr);
    EXPECT_EQ(tb_service_get_data(ids[1]), nullptr);
    EXPECT_EQ(tb_service_get_data(ids[2]), nullptr);
    EXPECT_EQ(tb_service_get_data(ids[3]), nullptr);
    EXPECT_NE(tb_service_get_data(ids[4]), nullptr);

    // A count claiming more ids than were received takes those present, up
    // to a count of 256; a higher count ignores the list.
    const tb_id third = peer_service(tb_class_room, 9);
    // A claimed count of 256 is accepted even though only one id is present, and that id gets a
    // record.
    set_list(device_answer(peer, {third}, peer_nonce, 256));
    EXPECT_NE(tb_service_get_data(third), nullptr);

    const tb_id ignored = peer_service(tb_class_room, 10);
    // A claimed count of 257 makes the whole list be ignored.
    set_list(device_answer(peer, {ignored}, peer_nonce, 257));
    EXPECT_EQ(tb_service_get_data(ignored), nullptr) << "a count above 256 ignores the list";
}

// Thirty devices listing 36 rooms each offer 1080 services; once the table is full further adds
// are logged and skipped. A later registration still returns an id, but no record exists for it.
TEST_F(ServiceTest, FullTableLogsAndGoesOn) {
    std::vector<tb_id> ids;
    for (int d = 0; d < 30; ++d) {
        const tb_id device = tb_test::peer_device(static_cast<std::uint8_t>(d + 1));
        ids.clear();
        for (std::uint8_t i = 0; i < 36; ++i)
            ids.push_back(peer_service(tb_class_room, i, device));
        list_services(device, ids);
    }
    EXPECT_TRUE(logged(syslog_lines(), "unable to add new service"));
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    EXPECT_FALSE(tb_id_is_unknown(id)) << "the id is returned without a record";
    EXPECT_EQ(tb_service_get_data(id), nullptr);
    EXPECT_TRUE(logged(syslog_lines(), "unable to register new service"));
}

// A join needs records for both ids; it is stored and broadcast with a nonzero sequence. Joining
// with an id that has no record logs and keeps the previous join, and a short join packet is
// dropped.
TEST_F(ServiceTest, JoinNeedsBothRecordsAndIsBroadcast) {
    const tb_id room = peer_service(tb_class_room, 0);
    list_services(peer, {room});
    const tb_id user = tb_service_register_class(tb_class_user, "user");
    (void)take();
    tb_service_join(room, user);
    EXPECT_EQ(tb_service_get_join_id(room), user);
    const auto joins = take(tb_op_service_join);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].size(), 52u);
    EXPECT_EQ(get_id(joins[0], tb_off_destination), tb_id_broadcast());
    EXPECT_NE(get_u32be(joins[0], tb_off_sequence), 0u) << "repeated";
    const auto join = tb_msg_service_join::decode(joins[0]);
    ASSERT_TRUE(join.has_value());
    EXPECT_EQ(join->service, room);
    EXPECT_EQ(join->joined, user);

    tb_service_join(room, tb_service_make_id(tb_class_user, 5));
    EXPECT_EQ(tb_service_get_join_id(room), user);
    EXPECT_TRUE(logged(syslog_lines(), "trying to join with unknown service"));

    receive(cut_by_one(join_packet(room, tb_id_unknown())));
    EXPECT_EQ(tb_service_get_join_id(room), user) << "short join dropped";
}

// The class of the leaving id picks which joins are cleared. A room clears only its own join. A
// user clears rooms joined to it, here r0 and r3. A source clears rooms joined to it and rooms
// whose user is joined to it, here r2 plus r0 and r3 through u0, while u0 keeps s0. Broadcast
// clears every room; a proxy id clears none.
TEST_F(ServiceTest, LeaveIsAppliedByTheClassOfTheLeavingId) {
    // R0 -> U0 -> S0, R1 -> U1, R2 -> S0, R3 -> U0
    const tb_id r[4] = {peer_service(tb_class_room, 0), peer_service(tb_class_room, 1),
                        peer_service(tb_class_room, 2), peer_service(tb_class_room, 3)};
    list_services(peer, {r[0], r[1], r[2], r[3]});
    const tb_id u0 = tb_service_register_class(tb_class_user, "user");
    const tb_id u1 = tb_service_register_class(tb_class_user, "user");
    const tb_id s0 = tb_service_register_class(tb_class_source, "server");
    const std::pair<tb_id, tb_id> joins[] = {
        {r[0], u0}, {r[1], u1}, {r[2], s0}, {r[3], u0}, {u0, s0}};
    // Cases clear joins, so every case first reapplies all joins.
    const auto setup = [&] {
        for (const auto &[a, b] : joins)
            receive(join_packet(a, b));
    };
    struct leave_case {
        const char *name;
        tb_id leaving;
        std::array<bool, 4> cleared;
    };
    const leave_case cases[] = {
        {"room", r[1], {false, true, false, false}},
        {"user", u0, {true, false, false, true}},
        {"source", s0, {true, false, true, true}},
        {"broadcast", tb_id_broadcast(), {true, true, true, true}},
        {"proxy", tb_service_make_id(tb_class_proxy, 0), {false, false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setup();
        receive(leave_packet(c.leaving));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(tb_id_is_unknown(tb_service_get_join_id(r[i])),
                      c.cleared[static_cast<std::size_t>(i)])
                << i;
        EXPECT_EQ(tb_service_get_join_id(u0), s0) << "users keep their source";
    }

    setup();
    // A leave one byte short is dropped; tb_service_leave then applies the leave locally and
    // broadcasts one leave packet.
    receive(cut_by_one(leave_packet(u0)));
    EXPECT_EQ(tb_service_get_join_id(r[0]), u0) << "short leave dropped";
    tb_service_leave(u0);
    EXPECT_TRUE(tb_id_is_unknown(tb_service_get_join_id(r[0])));
    const auto leaves = take(tb_op_service_leave);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].size(), 44u);
    const auto leave = tb_msg_service_leave::decode(leaves[0]);
    ASSERT_TRUE(leave.has_value());
    EXPECT_EQ(leave->service, u0);
}

// A repeated join raises one joined event; a leave for another user index changes no join and
// raises none.
TEST_F(ServiceTest, JoinChangesReachEventProceduresOnlyWhenTheyChange) {
    const tb_id room = peer_service(tb_class_room, 0);
    list_services(peer, {room});
    const tb_id user = tb_service_register_class(tb_class_user, "user");
    std::vector<event_call> events;
    tb_service_add_proc(record_event, &events, room);
    run_ms(3);
    events.clear();
    receive(join_packet(room, user));
    receive(join_packet(room, user));
    run_ms(3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bits, tb_event_joined);
    receive(leave_packet(tb_service_make_id(tb_class_user, 1)));
    run_ms(3);
    EXPECT_EQ(events.size(), 1u);
}

// Sample outcomes: "0010" matches "0011" but "0100" does not; "2" matches "3" but not "1"; "0001"
// fails against the shorter "001"; an empty candidate fails. A null record on either side always
// matches.
TEST(ServiceMask, MatchesWhereTheReferenceReachesTheCandidate) {
    struct mask_case {
        const char *candidate;
        const char *reference;
        bool match;
    };
    const mask_case cases[] = {
        {"0010", "0011", true}, {"0100", "0011", false}, {"2", "1", false}, {"2", "3", true},
        {"0001", "001", false}, {"", "111", false},      {"1", "1", true},
    };
    // Reused for every case; tb_copy_text overwrites only the mask.
    tb_service_record candidate;
    tb_service_record reference;
    for (const auto &c : cases) {
        tb_copy_text(candidate.mask, c.candidate);
        tb_copy_text(reference.mask, c.reference);
        EXPECT_EQ(tb_service_mask(&candidate, &reference), c.match)
            << c.candidate << " vs " << c.reference;
    }
    EXPECT_TRUE(tb_service_mask(nullptr, &reference));
    EXPECT_TRUE(tb_service_mask(&candidate, nullptr));
}

// Names with a leading number come first, ordered by its value, so "2:Kitchen" precedes "10:Bath";
// plain names follow in name order, duplicates kept. Out-of-range positions return the unknown id.
TEST_F(ServiceTest, SortListOrdersByNumberThenNameThenDevice) {
    const char *names[] = {"10:Bath", "Attic", "2:Kitchen", "Attic"};
    tb_id ids[4];
    for (int i = 0; i < 4; ++i) {
        ids[i] = tb_service_register_class(tb_class_user, "user");
        tb_service_set_name(ids[i], names[i]);
    }
    const tb_id remote = peer_service(tb_class_room, 0);
    list_services(peer, {remote});
    tb_service_list list;
    // The filter keeps user-class records only, so the peer's room is left out; the context is
    // unused.
    tb_service_sort_list(
        list,
        [](void *, const tb_service_record &r) {
            return tb_id_get_service_class(r.id) == tb_class_user;
        },
        nullptr);
    ASSERT_EQ(list.count, 4);
    std::vector<std::string> sorted;
    for (int i = 0; i < list.count; ++i)
        sorted.emplace_back(tb_text(list.records[static_cast<std::size_t>(i)]->name));
    EXPECT_EQ(sorted, (std::vector<std::string>{"2:Kitchen", "10:Bath", "Attic", "Attic"}));
    EXPECT_EQ(tb_service_get_sorted_id(list, 0), ids[2]);
    EXPECT_TRUE(tb_id_is_unknown(tb_service_get_sorted_id(list, 4)));
    EXPECT_TRUE(tb_id_is_unknown(tb_service_get_sorted_id(list, -1)));

    // Without a filter all five records, including the remote room, are listed.
    tb_service_sort_list(list, nullptr, nullptr);
    EXPECT_EQ(list.count, 5);
}

// The names are chosen so number order and byte order disagree; sorting must still return ten
// distinct records.
TEST_F(ServiceTest, SortListSurvivesNamesWithoutAConsistentOrder) {
    // Leading numbers and byte order disagree here; sorting must still stay
    // within the list and keep every record.
    const char *names[] = {"05", "0abc", "1x", "3", "003", "", "9:z", "10", "0", ":"};
    for (const char *name : names)
        tb_service_set_name(tb_service_register_class(tb_class_timer, "timer"), name);
    tb_service_list list;
    tb_service_sort_list(list, nullptr, nullptr);
    ASSERT_EQ(list.count, 10);
    std::set<const tb_service_record *> distinct(list.records.begin(), list.records.begin() + 10);
    EXPECT_EQ(distinct.size(), 10u);
}

// For a user the master volume is its loudest joined room: u0 has r0 at 20 and r1 at 35, giving
// {35, 0}. For a source the rooms of its joined users count: s0 reaches r2 through u1, giving {50,
// 2}. With r2 at 0 the source has no volume, returns false and yields a zero volume; a room id
// yields false.
TEST_F(ServiceTest, MasterVolumeIsTheLoudestRoomOfTheUserOrOfTheSourcesUsers) {
    const tb_id r[3] = {peer_service(tb_class_room, 0), peer_service(tb_class_room, 1),
                        peer_service(tb_class_room, 2)};
    list_services(peer, {r[0], r[1], r[2]});
    const tb_id u0 = tb_service_register_class(tb_class_user, "user");
    const tb_id u1 = tb_service_register_class(tb_class_user, "user");
    const tb_id s0 = tb_service_register_class(tb_class_source, "server");
    tb_service_join(r[0], u0);
    tb_service_join(r[1], u0);
    tb_service_join(r[2], u1);
    tb_service_join(u1, s0);
    tb_service_set_volume(r[0], {20, 1});
    tb_service_set_volume(r[1], {35, 0});
    tb_service_set_volume(r[2], {50, 2});

    tb_volume volume;
    EXPECT_TRUE(tb_service_get_master_volume(u0, volume));
    EXPECT_EQ(volume, (tb_volume{35, 0}));
    EXPECT_TRUE(tb_service_get_master_volume(s0, volume));
    EXPECT_EQ(volume, (tb_volume{50, 2}));
    tb_service_set_volume(r[2], {0, 2});
    EXPECT_FALSE(tb_service_get_master_volume(s0, volume));
    EXPECT_EQ(volume, tb_volume{});
    EXPECT_FALSE(tb_service_get_master_volume(r[0], volume));
}

// Volume can be set on a remote record; setting the same value or an id without record returns
// false, and reading a missing id gives a zero volume. The change raises only the volume bit and
// sends no request.
TEST_F(ServiceTest, VolumeIsStoredOnAnyRecordWithoutAnnouncing) {
    const tb_id room = peer_service(tb_class_room, 0);
    list_services(peer, {room});
    std::vector<event_call> events;
    tb_service_add_proc(record_event, &events, room);
    visit_all();
    (void)take();
    events.clear();
    EXPECT_TRUE(tb_service_set_volume(room, {12, 1}));
    EXPECT_FALSE(tb_service_set_volume(room, {12, 1}));
    EXPECT_FALSE(tb_service_set_volume(peer_service(tb_class_room, 5), {1, 1}));
    tb_volume volume;
    tb_service_get_volume(room, volume);
    EXPECT_EQ(volume, (tb_volume{12, 1}));
    tb_service_get_volume(peer_service(tb_class_room, 5), volume);
    EXPECT_EQ(volume, tb_volume{});
    visit_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bits, tb_event_volume);
    EXPECT_TRUE(take(tb_op_service_request).empty());
}

// Removes every record it is told about; used to check that removals made
// inside a procedure are reported in a later tick.
struct remover {
    std::vector<event_call> calls;
    // Id to unregister on the next call; it is reset to unknown after one removal, so only one
    // record is removed per assignment.
    tb_id victim{};
};

// Logs every call, then unregisters the pending victim from inside the procedure.
void remove_victim(void *context, tb_service_record &record, std::uint32_t bits) {
    auto *r = static_cast<remover *>(context);
    r->calls.push_back({record.id, bits});
    if (!tb_id_is_unknown(r->victim)) {
        tb_service_unregister_id(r->victim);
        r->victim = tb_id_unknown();
    }
}

// Two registrations give two added calls. Renaming a makes the next tick call for a, during which
// b is removed; the call for b comes only in the following tick, and by then b has no record.
TEST_F(ServiceTest, EventProceduresSeeRemovalsAndChangesMadeDuringTheCallLater) {
    const tb_id a = tb_service_register_class(tb_class_user, "user");
    const tb_id b = tb_service_register_class(tb_class_user, "user");
    remover r;
    tb_service_add_proc(remove_victim, &r, tb_id_broadcast());
    run_ms(3);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].bits, tb_event_added);
    r.calls.clear();

    r.victim = b;
    tb_service_set_name(a, "A");
    run_ms(3);
    ASSERT_EQ(r.calls.size(), 1u) << "b's removal is not reported in the same tick";
    EXPECT_EQ(r.calls[0].id, a);
    run_ms(3);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].id, b);
    EXPECT_EQ(r.calls[1].bits, tb_event_added);
    EXPECT_EQ(tb_service_get_data(b), nullptr);
}

// Removing a device drops the records it owns; tb_service_get_next starting from nullptr walks the
// rest and ends with nullptr.
TEST_F(ServiceTest, RemoveDeviceDropsOnlyThatDevicesServices) {
    const tb_id other = tb_test::peer_device(0x77);
    const tb_id mine = peer_service(tb_class_room, 0);
    const tb_id theirs = peer_service(tb_class_room, 0, other);
    list_services(peer, {mine});
    list_services(other, {theirs});
    tb_service_remove_device(peer);
    EXPECT_EQ(tb_service_get_data(mine), nullptr);
    EXPECT_NE(tb_service_get_data(theirs), nullptr);
    EXPECT_EQ(tb_service_get_next(nullptr), tb_service_get_data(theirs));
    EXPECT_EQ(tb_service_get_next(tb_service_get_data(theirs)), nullptr);
}

// After unregistering, the next registration reuses the same record slot, but starts with an empty
// name and without the old committed manifest, so writing the old document again counts as an
// update.
TEST_F(ServiceTest, ReusedSlotStartsWithoutThePreviousServicesDocuments) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    const tb_service_record *record = tb_service_get_data(id);
    tb_service_set_name(id, "Old");
    tb_manifest_local_commit(id, "{\"old\":1}");
    ASSERT_TRUE(tb_manifest_write_update(id, "{\"old\":1}"));
    tb_service_unregister_id(id);

    const tb_id again = tb_service_register_class(tb_class_user, "user");
    ASSERT_EQ(tb_service_get_data(again), record);
    std::string_view document;
    EXPECT_FALSE(tb_manifest_read_commit(again, document));
    EXPECT_TRUE(tb_manifest_write_update(again, "{\"old\":1}")) << "nothing published yet";
    EXPECT_EQ(tb_text(record->name), "");
}

// Service answers carry the stamp of the published manifest, 0 before any is published.
TEST_F(ServiceTest, AnswerCarriesTheStampOfThePublishedManifest) {
    const tb_id id = tb_service_register_class(tb_class_user, "user");
    const auto answered_stamp = [&] {
        receive(tb_test::peer_packet(tb_msg_service_request{}, id, peer));
        const auto answers = take(tb_op_service_answer);
        // Returns all ones when no answer came, so a missing answer can't pass for stamp 0.
        return answers.empty() ? 0xFFFFFFFF : decoded_answer(answers.back()).stamp;
    };
    EXPECT_EQ(answered_stamp(), 0u) << "nothing published";

    ASSERT_TRUE(tb_manifest_write_update(id, "{}"));
    // Enough time for the pending manifest update to be sent, so its stamp is published.
    run_ms(150);
    const auto updates = take(tb_op_manifest_update);
    ASSERT_EQ(updates.size(), 1u);
    const std::uint32_t stamp = tb_msg_manifest_update::decode(updates[0])->stamp;
    EXPECT_NE(stamp, 0u);
    EXPECT_EQ(answered_stamp(), stamp);
}

} // namespace
