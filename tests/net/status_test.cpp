/*
 * Drives the status module through NetFixture. Outgoing status strings are built with
 * tb_status_start, tb_status_printf and tb_status_send, then pulled back out of the fixture's
 * transmit queue and decoded. Incoming requests and answers are fed in with receive. Recorder
 * objects registered through tb_status_add_proc capture each callback. SetUp registers one user
 * service aliased "anna" and drains startup traffic, so each test sees only its own packets.
 * Flagged procedures need run_ms to be called, while received answers reach procedures during
 * receive itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/net_fixture.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"

namespace {

using tb_test::packet_bytes;

// One callback as a recorder saw it. has_text keeps a null text pointer apart from an empty
// string, since text holds "" in both cases.
struct status_call {
    tb_id id;
    bool has_text;
    std::string text;
    std::uint32_t flags;
};

struct recorder {
    std::vector<status_call> calls;
    // Matches the callback signature tb_status_add_proc takes, with context being the recorder
    // given at registration. The text is copied into a std::string, so the record does not depend
    // on the pointer after the callback returns.
    static void proc(void *context, tb_id id, const char *text, std::uint32_t flags) {
        static_cast<recorder *>(context)->calls.push_back(
            {id, text != nullptr, text ? text : "", flags});
    }
};

// The header fields a test checks next to the decoded answer: destination id, sequence number and
// the length field.
struct sent_status {
    tb_id destination;
    std::uint32_t sequence;
    std::size_t length;
    tb_msg_status_answer answer;
};

// Destination, sequence and length are read straight from the header offsets. If the answer does
// not decode, the EXPECT records a failure and a default answer is returned so the test can go on.
sent_status decode_status(const packet_bytes &p) {
    const auto answer = tb_msg_status_answer::decode(p);
    EXPECT_TRUE(answer.has_value());
    return {get_id(p, tb_off_destination), get_u32be(p, tb_off_sequence),
            get_u16be(p, tb_off_length), answer.value_or(tb_msg_status_answer{})};
}

class StatusTest : public tb_test::NetFixture {
  protected:
    // The alias "anna" becomes the head of this service's status strings. After 30 ms of ticks,
    // everything sent so far is discarded so tests count only their own packets.
    void SetUp() override {
        NetFixture::SetUp();
        user = tb_service_register_class(tb_class_user, "user");
        tb_service_set_alias(user, "anna");
        run_ms(30);
        (void)take();
    }

    // Decoded answers view into the packets, which are kept here.
    std::vector<sent_status> take_status() {
        // Each call replaces the kept packets, so answers from an earlier take_status must not be
        // used after the next one.
        taken = take(tb_op_status_answer);
        std::vector<sent_status> out;
        for (const auto &p : taken)
            out.push_back(decode_status(p));
        return out;
    }

    // A status answer as another device sends it.
    static packet_bytes answer(tb_id about, std::uint32_t kind, std::string_view text,
                               std::uint16_t volume = 0, std::uint16_t flag = 0) {
        // The answer appears to come from tb_test::peer_device and is addressed to the broadcast
        // id. Volume and flag default to 0.
        return tb_test::peer_packet(tb_msg_status_answer{about, kind, volume, flag, text},
                                    tb_id_broadcast(), tb_test::peer_device());
    }

    std::vector<packet_bytes> taken;
    tb_id user{};
};

TEST_F(StatusTest, FieldsAreEscapedAndSentUnrepeatedToEveryDevice) {
    tb_status_start(user);
    // The head is "$" plus the alias, and each printf adds ':' and then its field. Inside a field
    // ':' is escaped as "\:" and '\' as "\\", so a:b\c becomes a\:b\\c.
    tb_status_printf("%s", "a:b\\c");
    tb_status_printf("n=%d", 5);
    EXPECT_TRUE(tb_status_send(nullptr, tb_status_kind_status));

    const auto sent = take_status();
    ASSERT_EQ(sent.size(), 1u);
    // Worked: "$anna" (5) + ":a\:b\\c" (8) + ":n=5" (4) is 17 characters, so the length field
    // checked below is 53 + 17 = 70.
    const std::string expected = "$anna:a\\:b\\\\c:n=5";
    EXPECT_EQ(sent[0].answer.text, expected);
    EXPECT_EQ(sent[0].destination, tb_id_broadcast());
    EXPECT_EQ(sent[0].sequence, 0u);
    EXPECT_EQ(sent[0].length, 53 + expected.size());
    EXPECT_EQ(sent[0].answer.id, user);
    EXPECT_EQ(sent[0].answer.kind, 0u);
    EXPECT_EQ(sent[0].answer.volume, 0u);
    EXPECT_EQ(sent[0].answer.volume_flag, 0u);
}

TEST_F(StatusTest, HeadIsTheIdTextWithoutAliasAndUnknownForTheUnknownId) {
    const tb_id bare = tb_service_make_id(tb_class_room, 7);
    tb_status_start(bare);
    // Without an alias the head is "$" followed by tb_id_text of the id. The unknown id is written
    // as "$unknown".
    EXPECT_EQ(tb_status_text(), "$" + tb_id_text(bare));
    tb_status_start(tb_id_unknown());
    EXPECT_EQ(tb_status_text(), "$unknown");
}

TEST_F(StatusTest, VolumeAndFlagTravelWithTheAnswer) {
    // Volume is set before tb_status_start and still travels with the answer. The flag 258 (0x102)
    // arrives as 2, so only its low 8 bits are carried. Kind reply goes out as 1, kind status as
    // 0.
    tb_status_volume(300, 258);
    tb_status_start(user);
    tb_status_send(nullptr, tb_status_kind_reply);
    const auto sent = take_status();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].answer.kind, 1u);
    EXPECT_EQ(sent[0].answer.volume, 300u);
    EXPECT_EQ(sent[0].answer.volume_flag, 2u);
}

TEST_F(StatusTest, CacheSuppressesAnUnchangedStringUntilCleared) {
    tb_status_cache cache{};
    const auto publish = [&](const char *state) {
        tb_status_start(user);
        tb_status_printf("%s", state);
        // The cache holds the last string sent through it. send returns false and sends nothing
        // when the new string equals that string, and tb_status_clear forgets it so the same
        // string goes out again.
        return tb_status_send(&cache, 0);
    };
    EXPECT_TRUE(publish("play"));
    EXPECT_FALSE(publish("play"));
    EXPECT_TRUE(publish("stop"));
    tb_status_clear(&cache);
    EXPECT_TRUE(publish("stop"));

    const auto sent = take_status();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].answer.text, "$anna:play");
    EXPECT_EQ(sent[1].answer.text, "$anna:stop");
    EXPECT_EQ(sent[2].answer.text, "$anna:stop");
}

// The builder keeps at most 1022 characters. A separator and its escaped field are added
// separately, so a field that does not fit is dropped while its ':' stays. The next field adds its
// own ':', leaving "::" before the 16 c's.
TEST_F(StatusTest, StringEndsWithTheLastPieceThatFitted) {
    tb_status_start(user); // "$anna": 5 characters
    const std::string filler(998, 'a');
    tb_status_printf("%s", filler.c_str());               // 1004
    tb_status_printf("%s", std::string(18, 'b').c_str()); // ":" fits, the text would make 1023
    EXPECT_EQ(tb_status_text().size(), 1005u);
    EXPECT_EQ(tb_status_text().back(), ':');
    tb_status_printf("%s", std::string(16, 'c').c_str()); // 1006 + 16: exactly 1022
    EXPECT_EQ(tb_status_text().size(), 1022u);
    EXPECT_TRUE(tb_status_text().ends_with(":" + std::string(16, 'c')));

    tb_status_start(user);
    tb_status_printf("%s", std::string(1016, 'd').c_str()); // 5 + 1 + 1016 = 1022
    EXPECT_EQ(tb_status_text().size(), 1022u);
    tb_status_printf("x"); // nothing more fits
    EXPECT_EQ(tb_status_text().size(), 1022u);
    tb_status_send(nullptr, 0);
    const auto sent = take_status();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].answer.text.size(), 1022u);
    // 53 bytes before the text plus 1022 characters of text gives a length field of 1075.
    EXPECT_EQ(sent[0].length, 53u + 1022);
}

// An escaped field is measured whole. 1023 colons become 2046 characters and are dropped, leaving
// only the separator. 500 backslashes become 1000 characters and fit after "$anna:".
TEST_F(StatusTest, EscapingThatDoublesALongFieldNeverOverruns) {
    tb_status_start(user);
    tb_status_printf("%s", std::string(1023, ':').c_str()); // escapes to 2046 characters
    EXPECT_EQ(tb_status_text(), "$anna:");

    tb_status_start(user);
    tb_status_printf("%s", std::string(500, '\\').c_str()); // 1000 escaped characters fit
    EXPECT_EQ(tb_status_text().size(), 6u + 1000u);
}

// A request to user calls only procedures registered for that id and for the broadcast id, with
// flags publish | requested (3) and a null text. A broadcast request reaches every procedure.
// tb_status_update(second, false) flags only second's procedure, with publish alone.
TEST_F(StatusTest, RequestsFlagTheMatchingProceduresAndBroadcastWatchers) {
    recorder own, other, watcher;
    const tb_id second = tb_service_make_id(tb_class_user, 1);
    tb_status_add_proc(recorder::proc, &own, user);
    tb_status_add_proc(recorder::proc, &other, second);
    tb_status_add_proc(recorder::proc, &watcher, tb_id_broadcast());

    receive(tb_test::peer_packet(tb_msg_status_request{}, user, tb_test::peer_device(), 1));
    run_ms(30);
    ASSERT_EQ(own.calls.size(), 1u);
    EXPECT_EQ(own.calls[0].flags, tb_status_publish | tb_status_requested);
    EXPECT_FALSE(own.calls[0].has_text);
    EXPECT_EQ(own.calls[0].id, user);
    EXPECT_TRUE(other.calls.empty());
    ASSERT_EQ(watcher.calls.size(), 1u);
    EXPECT_EQ(watcher.calls[0].id, tb_id_broadcast());

    receive(tb_test::peer_packet(tb_msg_status_request{}, tb_id_broadcast(), tb_test::peer_device(),
                                 2));
    run_ms(30);
    EXPECT_EQ(own.calls.size(), 2u);
    ASSERT_EQ(other.calls.size(), 1u);
    EXPECT_EQ(other.calls[0].flags, 3u);
    EXPECT_EQ(watcher.calls.size(), 2u);

    tb_status_update(second, false);
    run_ms(30);
    ASSERT_EQ(other.calls.size(), 2u);
    EXPECT_EQ(other.calls[1].flags, tb_status_publish);
    EXPECT_EQ(own.calls.size(), 2u);
}

// The procedure raises its own flag again during its first call. Clearing the flag for that
// delivery does not swallow the new one, so it runs exactly twice within 30 ms.
TEST_F(StatusTest, FlagsAreDeliveredOnceAndMayBeRaisedAgainFromTheProcedure) {
    struct self_flagging {
        tb_id id;
        int calls = 0;
        static void proc(void *context, tb_id, const char *, std::uint32_t) {
            auto *self = static_cast<self_flagging *>(context);
            if (++self->calls == 1)
                tb_status_update(self->id, false);
        }
    } state{user};
    tb_status_add_proc(self_flagging::proc, &state, user);
    tb_status_update(user, true);
    run_ms(30);
    EXPECT_EQ(state.calls, 2);
}

// A change waits for the procedures flagged before it, one per tick in the
// table's cyclic order, not for a round of every registered procedure.
TEST_F(StatusTest, FlaggedProceduresRunOnePerTickInTableOrderWhateverTheTableSize) {
    std::vector<tb_id> order;
    const auto note = [](void *context, tb_id id, const char *, std::uint32_t) {
        static_cast<std::vector<tb_id> *>(context)->push_back(id);
    };
    std::vector<tb_id> ids;
    // Ids 50 to 249 of the user class, none flagged yet, so 30 ms of ticks call nothing.
    for (int i = 0; i < 200; ++i) {
        ids.push_back(tb_service_make_id(tb_class_user, 50 + i));
        tb_status_add_proc(note, &order, ids.back());
    }
    run_ms(30);
    ASSERT_TRUE(order.empty());

    tb_status_update(ids[150], false);
    // One 3 ms step delivers exactly one flagged procedure here.
    run_ms(3);
    ASSERT_EQ(order, std::vector<tb_id>{ids[150]});

    // Behind the cursor first, then from the table's start: cyclic order.
    for (int i : {10, 160, 180})
        tb_status_update(ids[static_cast<std::size_t>(i)], false);
    run_ms(3);
    EXPECT_EQ(order.size(), 2u);
    run_ms(6);
    // The cursor sits just past 150, so 160 is served first and 180 next. Then the cursor wraps to
    // the table's start for 10. No procedure is called twice, as the final size check confirms.
    EXPECT_EQ(order, (std::vector<tb_id>{ids[150], ids[160], ids[180], ids[10]}));
    run_ms(30);
    EXPECT_EQ(order.size(), 4u);
}

TEST_F(StatusTest, RequestQueuesARepeatedHeaderOnlyPacket) {
    // A status request is a bare header addressed to the service, queued with a nonzero sequence
    // number.
    tb_status_request(user);
    const auto sent = take(tb_op_status_request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), tb_packet_header_size);
    EXPECT_EQ(get_id(sent[0], tb_off_destination), user);
    EXPECT_NE(get_u32be(sent[0], tb_off_sequence), 0u);
}

// Kind 0 is delivered as tb_status_answer and kind 1 as tb_status_reply. Procedures for the
// answered id and broadcast watchers get the text, while those for other ids get nothing.
TEST_F(StatusTest, AnswersReachWatchersWithKindFlagAndStoreTheVolume) {
    recorder own, watcher, other;
    tb_status_add_proc(recorder::proc, &own, user);
    tb_status_add_proc(recorder::proc, &watcher, tb_id_broadcast());
    tb_status_add_proc(recorder::proc, &other, tb_service_make_id(tb_class_user, 1));

    receive(answer(user, 0, "$anna:play", 30, 2));
    receive(answer(user, 1, "$anna:$x:[a]:ok"));
    ASSERT_EQ(own.calls.size(), 2u);
    EXPECT_EQ(own.calls[0].flags, tb_status_answer);
    EXPECT_EQ(own.calls[0].text, "$anna:play");
    EXPECT_EQ(own.calls[0].id, user);
    EXPECT_EQ(own.calls[1].flags, tb_status_reply);
    EXPECT_EQ(watcher.calls.size(), 2u);
    EXPECT_EQ(watcher.calls[0].id, user);
    EXPECT_TRUE(other.calls.empty());

    // The answered service's volume is stored from every answer. The second answer's zeros
    // overwrite the first's 30 and 2 until the third answer sets them again.
    tb_volume volume;
    tb_service_get_volume(user, volume);
    EXPECT_EQ(volume.volume, 0); // the second answer carried 0 and 0
    receive(answer(user, 0, "$anna:play", 30, 2));
    tb_service_get_volume(user, volume);
    EXPECT_EQ(volume.volume, 30);
    EXPECT_EQ(volume.flag, 2);
}

TEST_F(StatusTest, MalformedAnswersAreBoundedOrDropped) {
    recorder watcher;
    tb_status_add_proc(recorder::proc, &watcher, tb_id_broadcast());

    // Shorter than id, kind, volume, flag and a NUL: dropped.
    auto short_packet = answer(user, 0, "");
    // One byte under base_size, with the length field patched to match, so the packet is
    // consistent but too short.
    short_packet.resize(tb_msg_status_answer::base_size - 1);
    put_u16be(short_packet, tb_off_length, static_cast<std::uint16_t>(short_packet.size()));
    receive(short_packet);
    EXPECT_TRUE(watcher.calls.empty());

    // No NUL: the text ends with the datagram.
    auto open_text = answer(user, 0, "abcdefgh");
    // pop_back removes the NUL, so the text runs to the end of the datagram.
    open_text.pop_back();
    put_u16be(open_text, tb_off_length, static_cast<std::uint16_t>(open_text.size()));
    receive(open_text);
    ASSERT_EQ(watcher.calls.size(), 1u);
    EXPECT_EQ(watcher.calls[0].text, "abcdefgh");

    // A full datagram of text without NUL: cut to 1023 characters.
    auto huge = answer(user, 0, "");
    // Filled with 'z' from the text offset to tb_packet_max_size, so no NUL exists and the text is
    // capped at text_max.
    huge.resize(tb_packet_max_size);
    std::fill(huge.begin() + tb_msg_status_answer::off_text, huge.end(), 'z');
    put_u16be(huge, tb_off_length, static_cast<std::uint16_t>(huge.size()));
    receive(huge);
    ASSERT_EQ(watcher.calls.size(), 2u);
    EXPECT_EQ(watcher.calls[1].text, std::string(tb_msg_status_answer::text_max, 'z'));
}

// Every slot holds the same recorder, and one more registration is refused with a syslog packet
// containing "F #" and the function's message. The refused procedure never runs, and the answer
// reaches the sink once per slot.
TEST_F(StatusTest, TableFullIsReportedAndTheProcedureIgnored) {
    recorder sink;
    for (int i = 0; i < tb_status_capacity; ++i)
        tb_status_add_proc(recorder::proc, &sink, user);
    (void)take();
    recorder late;
    tb_status_add_proc(recorder::proc, &late, user);
    const auto logs = take(tb_op_syslog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(syslog_text(logs[0]).find("F #"), std::string::npos);
    EXPECT_NE(syslog_text(logs[0]).find("tb_status_add_proc:unable to add new handler"),
              std::string::npos);
    receive(answer(user, 0, "x"));
    EXPECT_TRUE(late.calls.empty());
    EXPECT_EQ(sink.calls.size(), static_cast<std::size_t>(tb_status_capacity));
}

} // namespace
