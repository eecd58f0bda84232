/*
 * Tests of the action layer, in two parts. The grammar helpers split text into pieces at unescaped
 * semicolons and commands into at most eight colon-separated tokens. The rest drives sending,
 * receiving, replying and forwarding through the network test fixture. The fixture registers a
 * local user aliased "anna" and a room aliased "kitchen" and drains their announcements. Its
 * helpers decode the captured action and status-answer packets into plain structs so the tests
 * compare destinations, ids and texts. Procedures registered with tb_action_add_proc record their
 * calls into vectors handed in as the context pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/net_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"

namespace {

using tb_test::packet_bytes;

// ---------------------------------------------------------------------------
// The grammar alone: pieces and tokens.

std::vector<std::string> split(std::string_view text) {
    // Each piece the callback receives is copied into an owned string.
    std::vector<std::string> pieces;
    tb_action_split(text, [&](std::string_view piece) { pieces.emplace_back(piece); });
    return pieces;
}

// The buffer size bounds the total bytes of all tokens including their terminators, which the
// cut-to-buffer test relies on.
std::vector<std::string> tokenize(std::string_view command, std::size_t buffer_size = 1024) {
    std::vector<char> buffer(buffer_size);
    tb_action_tokens tokens;
    const std::size_t n = tb_action_tokenize(command, buffer, tokens);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Reads the byte just past each view, which must be the NUL the tokenizer wrote into the
        // buffer.
        EXPECT_EQ(tokens[i].data()[tokens[i].size()], '\0') << "token " << i << " not terminated";
        out.emplace_back(tokens[i]);
    }
    // Slots beyond the returned count must stay empty, not hold leftovers from earlier tokens.
    for (std::size_t i = n; i < tokens.size(); ++i)
        EXPECT_TRUE(tokens[i].empty());
    return out;
}

// Only "\;" loses its backslash here. "\:" and "\\" pass through unchanged for the tokenizer to
// interpret. A trailing ";" yields a final empty piece, a lone trailing backslash is dropped, and
// empty text still yields one empty piece.
TEST(ActionGrammar, SplitsPiecesAtUnescapedSemicolons) {
    const struct {
        std::string_view text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"user:select:@server.?;stream:radio", {"user:select:@server.?", "stream:radio"}},
        {"a\\;b;c", {"a;b", "c"}},
        {"a\\:b;c", {"a\\:b", "c"}},
        {"a\\\\;b", {"a\\\\", "b"}},
        {"a;", {"a", ""}},
        {"a\\", {"a"}},
        {"", {""}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.text), c.pieces) << c.text;
}

// The 1500-character piece is cut to tb_action_text_max, and the rest up to the semicolon is
// discarded, so "b" still arrives as the second piece.
TEST(ActionGrammar, CutsPiecesLongerThanTheBuffer) {
    const std::string text = std::string(1500, 'a') + ";b";
    const auto pieces = split(text);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string(tb_action_text_max, 'a'));
    EXPECT_EQ(pieces[1], "b");
}

// A backslash makes the next character literal. Tokens after the eighth are dropped, so "9:10" is
// lost.
TEST(ActionGrammar, TokensHonourBackslashesAndStopAtEight) {
    const struct {
        std::string_view command;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a\\:b:c", {"a:b", "c"}},
        {"room:volume:set:12", {"room", "volume", "set", "12"}},
        {"a\\\\b", {"a\\b"}},
        {"x:", {"x", ""}},
        {"x\\", {"x"}},
        {"", {}},
        {"1:2:3:4:5:6:7:8:9:10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokenize(c.command), c.tokens) << c.command;
}

// Each token needs its characters plus a NUL. With 4 bytes, "abc" fills the buffer. With 6,
// "ab\0cd\0" fills it and "ef" has no room. With 1 byte only an empty token fits.
TEST(ActionGrammar, TokensAreCutToTheBufferAndStayTerminated) {
    EXPECT_EQ(tokenize("abcdef:gh", 4), std::vector<std::string>{"abc"});
    EXPECT_EQ(tokenize("ab:cd:ef", 6), (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(tokenize("abc", 1), std::vector<std::string>{""});
}

// ---------------------------------------------------------------------------
// Sending, receiving and replies through the LAN core.

struct sent_action {
    // The tests expect this to be the packet's length field, not the vector's size.
    tb_id destination;
    std::uint32_t sequence;
    std::size_t length;
    tb_action_ids ids;
    std::string text;
};

// A decoded status answer: the id it concerns, its kind and its text.
struct reply {
    tb_id about;
    std::uint32_t kind;
    std::string text;
};

// One procedure call as recorded: the four ids and the tokens as owned strings.
struct action_call {
    tb_action_ids ids;
    std::vector<std::string> tokens;
};

class ActionTest : public tb_test::NetFixture {
  protected:
    // run_ms lets the registrations' announcements go out, and take then discards them, so each
    // test starts with an empty capture.
    void SetUp() override {
        NetFixture::SetUp();
        user = tb_service_register_class(tb_class_user, "user");
        tb_service_set_alias(user, "anna");
        kitchen = tb_service_register_class(tb_class_room, "room");
        tb_service_set_alias(kitchen, "kitchen");
        run_ms(30);
        (void)take();
    }

    // Skips every packet whose opcode is not an action, and each action packet must decode.
    static std::vector<sent_action> take_actions(const std::vector<packet_bytes> &packets) {
        std::vector<sent_action> out;
        for (const auto &p : packets) {
            if (get_u16be(p, tb_off_opcode) != tb_op_action)
                continue;
            const auto action = tb_msg_action::decode(p);
            EXPECT_TRUE(action.has_value());
            if (action)
                out.push_back({get_id(p, tb_off_destination), get_u32be(p, tb_off_sequence),
                               get_u16be(p, tb_off_length), action->ids,
                               std::string(action->text)});
        }
        return out;
    }

    static std::vector<reply> take_replies(const std::vector<packet_bytes> &packets) {
        std::vector<reply> out;
        for (const auto &p : packets) {
            if (get_u16be(p, tb_off_opcode) != tb_op_status_answer)
                continue;
            const auto answer = tb_msg_status_answer::decode(p);
            EXPECT_TRUE(answer.has_value());
            if (answer)
                out.push_back({answer->id, answer->kind, std::string(answer->text)});
        }
        return out;
    }

    // An action packet as a peer sends it.
    packet_bytes action(tb_id target, tb_id sender, std::string_view text) {
        // The ids are target, sender and two unknowns. The incremented sequence gives every
        // injected packet a fresh number.
        const tb_msg_action msg{{target, sender, tb_id_unknown(), tb_id_unknown()}, text};
        return tb_test::peer_packet(msg, target, tb_test::peer_device(), ++sequence);
    }

    // A remote service learnt the way the registry learns it: listed in its
    // device's answer, then described by a service answer.
    void add_remote(tb_id device, tb_id id, std::string_view magic, std::string_view alias = "",
                    std::string_view mask = "", std::string_view zone = "") {
        // The id is kept so that each device listing names every remote service added so far, not
        // only the newest.
        remote_ids.push_back(id);
        tb_msg_device_answer listing;
        listing.address = 0x0AD50002;
        std::copy(remote_ids.begin(), remote_ids.end(), listing.ids.begin());
        listing.id_count = remote_ids.size();
        receive(tb_test::peer_packet(listing, tb_id_broadcast(), device, ++sequence));

        tb_msg_service_answer service;
        service.service = id;
        service.mask = mask;
        service.zone = zone;
        service.alias = alias;
        service.magic = magic;
        receive(tb_test::peer_packet(service, tb_id_broadcast(), device, ++sequence));
        ASSERT_NE(tb_service_get_data(id), nullptr);
        (void)take();
    }

    // Matches the procedure signature. The context is the caller's vector of calls.
    static void record(void *context, std::span<const tb_id, 4> ids,
                       const tb_action_tokens &tokens) {
        auto *calls = static_cast<std::vector<action_call> *>(context);
        action_call call{{ids[0], ids[1], ids[2], ids[3]}, {}};
        for (const auto &token : tokens)
            call.tokens.emplace_back(token);
        calls->push_back(call);
    }

    std::string alias_head(tb_id id) {
        std::array<char, tb_service_alias_size> alias{};
        tb_service_get_alias(id, alias);
        return std::string("$") + alias.data();
    }

    tb_id user{};
    tb_id kitchen{};
    std::uint32_t sequence = 100;
    std::vector<tb_id> remote_ids;
};

// Without a target, every piece goes to the given id, with the ids set to {user, user, unknown,
// unknown}. The length field grows by one per text byte over 69, so "stream:radio" gives 81.
TEST_F(ActionTest, TwoPiecesWithoutTargetGoToTheGivenId) {
    tb_action_send(user, "user:select:@server.?;stream:radio");
    const auto sent = take_actions(take());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "user:select:@server.?");
    EXPECT_EQ(sent[1].text, "stream:radio");
    for (const auto &a : sent) {
        EXPECT_EQ(a.destination, user);
        EXPECT_EQ(a.ids, (tb_action_ids{user, user, tb_id_unknown(), tb_id_unknown()}));
        EXPECT_NE(a.sequence, 0u);
        EXPECT_EQ(a.length, 69 + a.text.size());
    }
}

// A "$alias" or "#id" prefix replaces only the first id and stays in force for later pieces that
// have no prefix. "mute:on" still goes to the kitchen, and "again" goes to room_id.
TEST_F(ActionTest, AliasAndIdTargetsReplaceOnlyTheTarget) {
    const tb_id room_id = tb_service_make_id(tb_class_room, 3);
    const tb_action_ids ids{user, user, kitchen, user};
    tb_action_send_ex(ids,
                      "$kitchen:volume:up;mute:on;#" + tb_id_text(room_id) + ":room:off;again");
    const auto sent = take_actions(take());
    ASSERT_EQ(sent.size(), 4u);
    const std::pair<tb_id, std::string> expected[] = {
        {kitchen, "volume:up"}, {kitchen, "mute:on"}, {room_id, "room:off"}, {room_id, "again"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].destination, expected[i].first) << i;
        EXPECT_EQ(sent[i].ids, (tb_action_ids{expected[i].first, user, kitchen, user})) << i;
        EXPECT_EQ(sent[i].text, expected[i].second) << i;
    }
}

// Of "a;;b;" only "a" and "b" are sent, since empty pieces and the trailing empty piece are
// skipped.
TEST_F(ActionTest, EmptyPiecesWithoutTargetAreSkipped) {
    tb_action_send(user, "a;;b;");
    const auto sent = take_actions(take());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "a");
    EXPECT_EQ(sent[1].text, "b");
}

// The text stops at the NUL, so ";d" never counts and the length is 69 + 3.
TEST_F(ActionTest, TextEndsAtAnEmbeddedNul) {
    tb_action_send(user, std::string_view("a:b\0c;d", 7));
    const auto sent = take_actions(take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "a:b");
    EXPECT_EQ(sent[0].length, 69u + 3);
}

// A reply has the form "$about:$sender alias:[escaped piece]:level:message", with kind 1. An
// unresolved alias makes the about part "$unknown".
TEST_F(ActionTest, UnknownAliasRepliesUnknownDestinationWithoutPacket) {
    tb_action_send(user, "$nosuch:x");
    const auto packets = take();
    EXPECT_TRUE(take_actions(packets).empty());
    const auto replies = take_replies(packets);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].about, tb_id_unknown());
    EXPECT_EQ(replies[0].kind, 1u);
    EXPECT_EQ(replies[0].text, "$unknown:$anna:[x]:error:unknown destination");
}

// A device id names no service. The piece "a\:b" is escaped again inside the brackets, doubling
// both of its special characters.
TEST_F(ActionTest, BareDeviceIdIsNoDestination) {
    const tb_id device = tb_test::peer_device();
    tb_action_send(user, "#" + tb_id_text(device) + ":a\\:b");
    const auto packets = take();
    EXPECT_TRUE(take_actions(packets).empty());
    const auto replies = take_replies(packets);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].about, device);
    EXPECT_EQ(replies[0].text,
              "$" + tb_id_text(device) + ":$anna:[a\\\\\\:b]:error:unknown destination");
}

// Zone texts are kitchen "01", hall "0", bath "11" and attic "10". "@zone.2" picks those with '1'
// at the second character (kitchen, bath), and "@zone.1" picks those with '1' at the first (bath,
// attic). Zero or a negative number picks every member.
TEST_F(ActionTest, ZoneTargetsEveryMemberInRegistryOrder) {
    const tb_id hall = tb_service_register_class(tb_class_room, "room");
    const tb_id bath = tb_service_register_class(tb_class_room, "room");
    const tb_id attic = tb_service_register_class(tb_class_room, "room");
    tb_service_set_zone(kitchen, "01");
    tb_service_set_zone(hall, "0");
    tb_service_set_zone(bath, "11");
    tb_service_set_zone(attic, "10");
    run_ms(30);
    (void)take();

    const auto targets = [&](std::string_view text) {
        tb_action_send(user, text);
        std::vector<tb_id> out;
        for (const auto &a : take_actions(take()))
            out.push_back(a.destination);
        return out;
    };
    EXPECT_EQ(targets("@zone.2:room:off"), (std::vector<tb_id>{kitchen, bath}));
    EXPECT_EQ(targets("@zone.1:room:off"), (std::vector<tb_id>{bath, attic}));
    EXPECT_EQ(targets("@zone.0:room:off"), (std::vector<tb_id>{kitchen, hall, bath, attic}));
    EXPECT_EQ(targets("@zone.-4:room:off"), (std::vector<tb_id>{kitchen, hall, bath, attic}));
    // The zone stays the target of pieces that follow without one.
    EXPECT_EQ(targets("@zone.2:room:off;mute:on"),
              (std::vector<tb_id>{kitchen, bath, kitchen, bath}));
    // A target after a zone ends it.
    EXPECT_EQ(targets("@zone.2:a;$anna:b;c"), (std::vector<tb_id>{kitchen, bath, user, user}));
}

// The only zone text is "01", two characters long, so positions 3, 31 and a huge number all find
// no member, and the reply is a warning about the sender.
TEST_F(ActionTest, ZoneWithoutMembersRepliesAWarning) {
    tb_service_set_zone(kitchen, "01");
    run_ms(30);
    (void)take();
    // Position 3 lies beyond every zone text: no member, no read past it.
    for (const char *text :
         {"@zone.3:room:off", "@zone.31:room:off", "@zone.99999999999999:room:off"}) {
        tb_action_send(user, text);
        const auto packets = take();
        EXPECT_TRUE(take_actions(packets).empty()) << text;
        const auto replies = take_replies(packets);
        ASSERT_EQ(replies.size(), 1u) << text;
        EXPECT_EQ(replies[0].about, user);
        EXPECT_EQ(replies[0].kind, 1u);
        EXPECT_EQ(replies[0].text, "$anna:$anna:[room\\:off]:warning:no zone member found");
    }
}

// Both remote services sit on the device whose last byte is 0x42. When the sender is the remote
// room, "@user" resolves to the remote user. Any other sender, or an unknown one, falls back to
// the local user.
TEST_F(ActionTest, MagicNamesPreferTheSendersDevice) {
    const tb_id peer = tb_test::peer_device(0x42);
    const tb_id remote_user =
        tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, tb_class_user, 0);
    add_remote(peer, remote_user, "user.1");
    const tb_id remote_room =
        tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x42}, tb_class_room, 0);
    add_remote(peer, remote_room, "room.1");
    const tb_id stranger =
        tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0x77}, tb_class_room, 0);

    EXPECT_EQ(tb_action_get_id_ex(tb_action_ids{kitchen, remote_room, {}, {}}, "@user"),
              remote_user);
    EXPECT_EQ(tb_action_get_id_ex(tb_action_ids{kitchen, kitchen, {}, {}}, "@user"), user);
    EXPECT_EQ(tb_action_get_id_ex(tb_action_ids{kitchen, kitchen, {}, {}}, "@user.1"), user);
    // No "user.1" on the sender's device: the first on any device.
    EXPECT_EQ(tb_action_get_id_ex(tb_action_ids{kitchen, stranger, {}, {}}, "@user"), user);
    EXPECT_EQ(tb_action_get_id_ex(tb_action_ids{kitchen, tb_id_unknown(), {}, {}}, "@user"), user);
    EXPECT_EQ(tb_action_get_id_ex(tb_action_ids{kitchen, kitchen, {}, {}}, "@user.2"),
              tb_id_unknown());

    tb_action_send_ex(tb_action_ids{kitchen, remote_room, kitchen, tb_id_unknown()},
                      "@user:user:select");
    const auto sent = take_actions(take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, remote_user);
    EXPECT_EQ(sent[0].ids, (tb_action_ids{remote_user, remote_room, kitchen, tb_id_unknown()}));
}

// A ".?" wildcard takes the first matching service whose mask shares a set bit with the
// reference's mask. User "01" gets second, "11" gets first, and "00" gets nothing. With an unknown
// reference every mask matches.
TEST_F(ActionTest, WildcardLookupsFollowTheReferenceMask) {
    const tb_id first = tb_service_register_class(tb_class_source, "server");
    const tb_id second = tb_service_register_class(tb_class_source, "server");
    tb_service_set_mask(first, "10");
    tb_service_set_mask(second, "01");
    tb_service_set_alias(first, "src.a");
    tb_service_set_alias(second, "src.b");
    tb_service_set_mask(user, "01");
    run_ms(30);

    EXPECT_EQ(tb_magic_get_id("server.?", user, user), second);
    EXPECT_EQ(tb_alias_get_id("src.?", user), second);
    tb_service_set_mask(user, "11");
    EXPECT_EQ(tb_magic_get_id("server.?", user, user), first);
    EXPECT_EQ(tb_alias_get_id("src.?", user), first);
    tb_service_set_mask(user, "00");
    EXPECT_EQ(tb_magic_get_id("server.?", user, user), tb_id_unknown());
    // Without a reference record every mask matches.
    EXPECT_EQ(tb_alias_get_id("src.?", tb_id_unknown()), first);
    EXPECT_EQ(tb_alias_get_id("src.b", tb_id_unknown()), second);
    EXPECT_EQ(tb_alias_get_id("", tb_id_unknown()), tb_id_unknown());
}

// A magic name gets ".<number>" appended and is then cut to 31 characters, so 29 characters keep
// ".1" and 30 keep only the dot. A bare-name lookup still finds both, but a 40-character name
// finds neither.
TEST_F(ActionTest, MagicNameGetsItsNumberFirstAndIsThenCut) {
    const std::string name29(29, 'n');
    const std::string name30(30, 'm');
    const tb_id a = tb_service_register_class(tb_class_proxy, name29); // magic: 29 + ".1"
    const tb_id b = tb_service_register_class(tb_class_timer, name30); // magic: 30 + "." (cut)
    EXPECT_EQ(tb_magic_get_id(name29, tb_id_unknown(), tb_id_unknown()), a);
    EXPECT_EQ(tb_magic_get_id(name30, tb_id_unknown(), tb_id_unknown()), b);
    EXPECT_EQ(tb_magic_get_id(std::string(40, 'm'), tb_id_unknown(), tb_id_unknown()),
              tb_id_unknown());
    EXPECT_EQ(tb_action_get_id(user, "@" + name29), a);
}

// Only "$alias", "#id" and "@magic" name a target. A bare word or empty text gives unknown, and
// "#" text goes through tb_id_sscan.
TEST_F(ActionTest, TargetTextsOtherThanTheThreeKindsNameNothing) {
    EXPECT_EQ(tb_action_get_id(user, "kitchen"), tb_id_unknown());
    EXPECT_EQ(tb_action_get_id(user, ""), tb_id_unknown());
    EXPECT_EQ(tb_action_get_id(user, "$kitchen"), kitchen);
    EXPECT_EQ(tb_action_get_id(user, "#" + tb_id_text(kitchen)), kitchen);
    EXPECT_EQ(tb_action_get_id(user, "#R"), tb_id_sscan("R"));
}

// Since the length is 69 plus the text size, this shows tb_action_text_max is 1023.
TEST_F(ActionTest, LongPiecesAreCutToTheTextLimit) {
    tb_action_send(user, std::string(1500, 'a'));
    const auto sent = take_actions(take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, std::string(tb_action_text_max, 'a'));
    EXPECT_EQ(sent[0].length, 69u + 1023);
}

// Only the kitchen's procedures run. Tokens stop at eight and "5\:x" keeps its colon, and
// tb_action_ok from the third procedure produces the single ok reply. The bracketed text is the
// received text escaped.
TEST_F(ActionTest, ReceivedActionsReachTheProceduresOfTheirTarget) {
    std::vector<action_call> calls, others;
    tb_action_add_proc(record, &calls, kitchen);
    tb_action_add_proc(record, &others, user);
    tb_action_add_proc(
        [](void *, std::span<const tb_id, 4>, const tb_action_tokens &) { tb_action_ok(); },
        nullptr, kitchen);

    const tb_id sender = tb_service_make_id(tb_class_menu, 4);
    receive(action(kitchen, sender, "1:2:3:4:5\\:x:6:7:8:9:10"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(others.empty());
    EXPECT_EQ(calls[0].ids, (tb_action_ids{kitchen, sender, tb_id_unknown(), tb_id_unknown()}));
    EXPECT_EQ(calls[0].tokens,
              (std::vector<std::string>{"1", "2", "3", "4", "5:x", "6", "7", "8"}));

    const auto replies = take_replies(take());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].about, kitchen);
    EXPECT_EQ(replies[0].kind, 1u);
    EXPECT_EQ(replies[0].text, "$kitchen:$" + tb_id_text(sender) +
                                   ":[1\\:2\\:3\\:4\\:5\\\\\\:x\\:6\\:7\\:8\\:9\\:10]:ok");
}

// With no procedure marking the action handled, a direct target gets "command not found". A
// broadcast gets no reply though its procedure still runs, and an empty text calls nothing.
TEST_F(ActionTest, UnhandledActionsGetCommandNotFoundExceptOnBroadcast) {
    std::vector<action_call> watcher;
    tb_action_add_proc(record, &watcher, tb_id_broadcast());
    tb_action_add_proc(record, &watcher, kitchen);

    receive(action(kitchen, user, "room:off"));
    auto replies = take_replies(take());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, "$kitchen:$anna:[room\\:off]:error:command not found");

    receive(action(tb_id_broadcast(), user, "room:off"));
    EXPECT_TRUE(take_replies(take()).empty());
    EXPECT_EQ(watcher.size(), 2u);

    // An empty text has no token: no call, no reply.
    receive(action(kitchen, user, ""));
    EXPECT_TRUE(take_replies(take()).empty());
    EXPECT_EQ(watcher.size(), 2u);
}

// Messages go out unchanged, never treated as format strings. The raw text "e:a\\b\:c" gives the
// message token "a\b:c", which the reply escapes to "a\\b\:c".
TEST_F(ActionTest, RepliesCarryMessagesVerbatim) {
    const auto warn = [](void *, std::span<const tb_id, 4>, const tb_action_tokens &tokens) {
        if (tokens[0] == "w")
            tb_action_warning(tokens[1]);
        else
            tb_action_error(tokens[1]);
    };
    tb_action_add_proc(warn, nullptr, kitchen);
    receive(action(kitchen, user, "w:%s%n%x"));
    receive(action(kitchen, user, "e:a\\\\b\\:c"));
    const auto replies = take_replies(take());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, "$kitchen:$anna:[w\\:%s%n%x]:warning:%s%n%x");
    EXPECT_EQ(replies[1].text, "$kitchen:$anna:[e\\:a\\\\\\\\b\\\\\\:c]:error:a\\\\b\\:c");
}

// The short packet is dropped before any call. Text without a NUL ends with the datagram, and a
// packet-sized text is cut to tb_action_text_max. The handling procedure suppresses every reply.
TEST_F(ActionTest, MalformedActionPacketsAreBoundedOrDropped) {
    std::vector<action_call> calls;
    tb_action_add_proc(record, &calls, kitchen);
    const auto proc_handles = [](void *, std::span<const tb_id, 4>, const tb_action_tokens &) {
        tb_action_handled();
    };
    tb_action_add_proc(proc_handles, nullptr, kitchen);

    auto too_short = action(kitchen, user, "");
    too_short.resize(tb_msg_action::base_size - 1);
    put_u16be(too_short, tb_off_length, static_cast<std::uint16_t>(too_short.size()));
    receive(too_short);
    EXPECT_TRUE(calls.empty());

    auto open_text = action(kitchen, user, "abc:de");
    open_text.pop_back(); // no NUL: the text ends with the datagram
    put_u16be(open_text, tb_off_length, static_cast<std::uint16_t>(open_text.size()));
    receive(open_text);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tokens[0], "abc");
    EXPECT_EQ(calls[0].tokens[1], "de");

    auto huge = action(kitchen, user, "");
    huge.resize(tb_packet_max_size);
    std::fill(huge.begin() + tb_msg_action::off_text, huge.end(), 'q');
    put_u16be(huge, tb_off_length, static_cast<std::uint16_t>(huge.size()));
    receive(huge);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].tokens[0], std::string(tb_action_text_max, 'q'));
    EXPECT_EQ(tb_action_text().size(), tb_action_text_max);
    EXPECT_TRUE(take_replies(take()).empty());
}

// Forwarding resends the received text unchanged with the given ids. When forward_to names the
// same service as both target and sender it only logs an "action feedback" error. A broadcast
// destination leaves nothing captured at all.
TEST_F(ActionTest, ForwardResendsTheReceivedTextUnlessItWouldLoop) {
    static tb_action_ids forward_to;
    const auto forward = [](void *, std::span<const tb_id, 4>, const tb_action_tokens &) {
        tb_action_forward(forward_to);
    };
    tb_action_add_proc(forward, nullptr, kitchen);
    // The user is one of the server's own services: the forwarded action
    // reaches it locally, once.
    static std::vector<std::string> at_user;
    at_user.clear();
    tb_action_add_proc(
        [](void *, std::span<const tb_id, 4>, const tb_action_tokens &) {
            at_user.emplace_back(tb_action_text());
            (void)tb_action_handled();
        },
        nullptr, user);

    forward_to = {user, kitchen, kitchen, user};
    receive(action(kitchen, user, "#X;y\\:z"));
    auto packets = take();
    EXPECT_TRUE(take_replies(packets).empty());
    EXPECT_EQ(at_user, std::vector<std::string>{"#X;y\\:z"});
    auto sent = take_actions(packets);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, user);
    EXPECT_EQ(sent[0].ids, forward_to);
    EXPECT_EQ(sent[0].text, "#X;y\\:z");

    forward_to = {user, user, kitchen, user};
    receive(action(kitchen, user, "a"));
    packets = take();
    ASSERT_EQ(packets.size(), 1u); // the log only: no packet, no reply
    ASSERT_EQ(get_u16be(packets[0], tb_off_opcode), tb_op_syslog);
    EXPECT_TRUE(syslog_text(packets[0]).starts_with("E "));
    EXPECT_NE(syslog_text(packets[0]).find("tb_action_forward:action feedback"), std::string::npos);

    forward_to = {tb_id_broadcast(), kitchen, kitchen, user};
    receive(action(kitchen, user, "a"));
    EXPECT_TRUE(take().empty());
}

// tb_action_handled returns the flag as it was before setting it, so two calls see false, then
// true. The action counts as handled, so no reply is sent.
TEST_F(ActionTest, HandledReportsThePreviousFlag) {
    static std::vector<bool> seen;
    seen.clear();
    tb_action_add_proc(
        [](void *, std::span<const tb_id, 4>, const tb_action_tokens &) {
            seen.push_back(tb_action_handled());
            seen.push_back(tb_action_handled());
        },
        nullptr, kitchen);
    receive(action(kitchen, user, "a"));
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    EXPECT_TRUE(take_replies(take()).empty());
}

// Every ':' and '\' is doubled, so 1023 colons become 2046. Longer input is cut to fit the buffer,
// and only at whole pairs, leaving an even length.
TEST_F(ActionTest, EscapeDoublesSpecialCharactersWithinItsBuffer) {
    EXPECT_EQ(tb_action_escape("a:b\\c"), "a\\:b\\\\c");
    EXPECT_EQ(tb_action_escape(""), "");
    const std::string colons(1023, ':');
    EXPECT_EQ(tb_action_escape(colons).size(), 2046u);
    const std::string many(5000, ':');
    const auto escaped = tb_action_escape(many);
    EXPECT_LE(escaped.size(), 2 * (tb_action_text_max + 1));
    EXPECT_EQ(escaped.size() % 2, 0u); // never half an escape
}

// Once tb_action_capacity entries are taken, another add only logs, and its procedure never
// receives an action.
TEST_F(ActionTest, TableFullIsReported) {
    std::vector<action_call> calls;
    for (int i = 0; i < tb_action_capacity; ++i)
        tb_action_add_proc(record, &calls, user);
    (void)take();
    std::vector<action_call> late;
    tb_action_add_proc(record, &late, kitchen);
    const auto logs = take(tb_op_syslog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(syslog_text(logs[0]).find("tb_action_add_proc:unable to add new handler"),
              std::string::npos);
    receive(action(kitchen, user, "a"));
    EXPECT_TRUE(late.empty());
}

} // namespace
