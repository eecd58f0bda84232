/*
 * Tests how the action-base task, run for users, a room and a source served on the server, handles
 * action texts: the system, name, room, user and stream modules, and forwarding along the join
 * graph. Each test hands an action to a service through act(), which sends it as a peer's packet
 * and collects what the server sends in the next 30 ms. Packets the server addresses to itself are
 * fed back so that its own services act on them too. Results are read from the join registry
 * (joined), from forwarded actions (actions) and from reply status answers (answer).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/tb_action_base.hpp"
#include "net/manifest_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"

namespace {

using tb_test::packet_bytes;
using tb_test::sent_packets;

// Field order follows the action's four ids as decoded: ids[0] to ids[3].
struct action_packet {
    tb_id target, sender, room, user;
    std::string text;
};

// One decoded status answer: the id it is about, its kind and its whole text, prefix included.
struct reply {
    tb_id about;
    std::uint32_t kind = 0;
    std::string text;
};

// Served services on the server: two users, one room and one source with an
// action base each; a peer device with two rooms and two sources.
class ActionBaseTest : public tb_test::ManifestFixture {
  protected:
    // The first four are registered on the server, each with an action-base task; the peer ids are
    // made from the peer device's class and index.
    tb_id user{}, user2{}, room{}, source{};
    tb_id peer{}, peer_room{}, peer_room2{}, s1{}, s2{};
    tb_id console{};

    void SetUp() override {
        ManifestFixture::SetUp();
        user = serve(tb_class_user, "user");
        user2 = serve(tb_class_user, "user");
        room = serve(tb_class_room, "room");
        source = serve(tb_class_source, "server");
        // The default sender of act(), matched by the forwarding tests as the sender that
        // forwarded actions keep.
        console = tb_service_make_id(tb_class_console, 0);
        peer = tb_test::peer_device();
        peer_room = tb_test::peer_service_id(tb_class_room, 0);
        peer_room2 = tb_test::peer_service_id(tb_class_room, 1);
        s1 = tb_test::peer_service_id(tb_class_source, 0);
        s2 = tb_test::peer_service_id(tb_class_source, 1);
        // The peer's two rooms and two sources are announced before any test runs, so the server's
        // registry holds them when select and refer check what an id is.
        tb_test::list_peer_services(peer, {peer_room, peer_room2, s1, s2});
        // Running 30 ms lets the registrations and the peer list settle; take() then discards that
        // output so each test starts from an empty send log.
        run_ms(30);
        (void)take();
    }

    static tb_id serve(std::uint8_t service_class, std::string_view name) {
        const tb_id id = tb_service_register_class(service_class, name);
        // Without the task, actions sent to the id would get no handling from the action base.
        tb_task_add(tb_action_base_task, id);
        return id;
    }

    // A join as a peer's packet announces it.
    void peer_join(tb_id id, tb_id joined) {
        // The join goes to the broadcast id as if the peer had sent it, so the server learns of
        // joins it did not make itself.
        receive(tb_test::peer_packet(tb_msg_service_join{id, joined}, tb_id_broadcast(), peer));
        run_ms(6); // the registry reports the change
    }

    // Hands an action to the server as a peer's packet and returns what the
    // server sent in reply; the server's own packets are looped back.
    sent_packets act(tb_id target, std::string_view text, tb_id room_id = tb_id_unknown(),
                     tb_id user_id = tb_id_unknown(), tb_id sender = tb_id_unknown()) {
        // tb_id_unknown() marks "no sender given"; the console then stands in as sender.
        if (tb_id_is_unknown(sender))
            sender = console;
        // The packet is addressed to the target and comes from the peer device, as a remote
        // console's action would.
        receive(tb_test::peer_packet(tb_msg_action{{target, sender, room_id, user_id}, text},
                                     target, peer));
        sent_packets sent = take_sent();
        // Forwards between local services must be received again to take effect. For example, a
        // room joined to the local user forwards "user:volume:plus" to it, and only after that
        // loop does the user send "room:volume:relative:plus" back to the room.
        for (const auto &p : sent.all)
            if (tb_test::loops_back(p))
                receive(p);
        // Further packets from the following 30 ms are appended, so the result also holds replies
        // and forwards caused by looped-back packets.
        sent.append(pump(30));
        return sent;
    }

    static std::vector<action_packet> actions(const sent_packets &sent) {
        std::vector<action_packet> out;
        // Packets that fail to decode are skipped rather than failing the test here.
        for (const auto &p : sent.with(tb_op_action))
            if (const auto action = tb_msg_action::decode(p))
                out.push_back({action->ids[0], action->ids[1], action->ids[2], action->ids[3],
                               std::string(action->text)});
        return out;
    }

    static std::vector<reply> replies(const sent_packets &sent) {
        std::vector<reply> out;
        for (const auto &p : sent.with(tb_op_status_answer))
            if (const auto status = tb_msg_status_answer::decode(p))
                out.push_back({status->id, status->kind, std::string(status->text)});
        return out;
    }

    // The answer of the action layer about target: "ok", "warning:…" or
    // "error:…"; empty when there was none.
    static std::string answer(const sent_packets &sent, tb_id target) {
        // Only replies about target count, and the first one with a "]:" marker wins. Replies of
        // other kinds or about other ids are ignored.
        for (const auto &r : replies(sent)) {
            if (r.kind != tb_status_kind_reply || r.about != target)
                continue;
            // A text such as "…]:warning:service does not match" yields "warning:service does not
            // match"; replies without "]:" are skipped.
            const std::size_t end = r.text.find("]:");
            if (end != std::string::npos)
                return r.text.substr(end + 2);
        }
        return {};
    }

    // The "#" form is how the action texts below name a service as an argument.
    static std::string id_text(tb_id id) { return "#" + tb_id_text(id); }
    // Reads the registry, so a join counts whether an action or a peer packet made it; unknown
    // means not joined.
    static tb_id joined(tb_id id) { return tb_service_get_join_id(id); }
};

// The two rooms are switched off with a single leave packet sent to broadcast, not one per room,
// while a user's join is left alone.
TEST_F(ActionBaseTest, SystemOffSwitchesEveryRoomOff) {
    peer_join(peer_room, user);
    peer_join(peer_room2, s1);
    peer_join(user, s1);
    const auto sent = act(user2, "system:off");
    EXPECT_EQ(answer(sent, user2), "ok");
    EXPECT_TRUE(tb_id_is_unknown(joined(peer_room)));
    EXPECT_TRUE(tb_id_is_unknown(joined(peer_room2)));
    ASSERT_EQ(sent.with(tb_op_service_leave).size(), 1u);
    const auto leave = tb_msg_service_leave::decode(sent.with(tb_op_service_leave)[0]);
    ASSERT_TRUE(leave.has_value());
    EXPECT_EQ(leave->service, tb_id_broadcast());
    EXPECT_EQ(joined(user), s1) << "users stay with their source";
}

TEST_F(ActionBaseTest, UnhandledModulesAndVerbsAreLeftToTheActionLayer) {
    // Each text names either a module the base does not handle or a verb it does not know, so the
    // action layer answers "command not found".
    for (const char *text : {"debug:x", "system:on", "name:other", "user:dance"}) {
        const auto sent = act(user, text);
        EXPECT_EQ(answer(sent, user), "error:command not found") << text;
    }
}

TEST_F(ActionBaseTest, NameSetAndGet) {
    // The escaped colon keeps "07:Kitchen" one token. name:get then answers with the name after
    // the "07:" prefix, as a bare reply rather than ok.
    EXPECT_EQ(answer(act(user, "name:set:07\\:Kitchen"), user), "ok");
    std::array<char, tb_service_name_size> name{};
    tb_service_get_name(user, name, true);
    EXPECT_EQ(tb_text(name), "07:Kitchen");

    const auto sent = act(user, "name:get");
    const auto all = replies(sent);
    ASSERT_EQ(all.size(), 1u) << "handled without ok, warning or error";
    EXPECT_EQ(all[0].kind, tb_status_kind_reply);
    EXPECT_EQ(all[0].about, user);
    EXPECT_EQ(all[0].text, "$" + tb_id_text(user) + ":name=Kitchen");
}

TEST_F(ActionBaseTest, RoomVerbs) {
    const struct {
        const char *text;
        std::string expected;
    } refused[] = {
        {"room:on", "error:don't know what service to select"},
        {"room:select", "error:service cannot be selected"},
        {"room:refer", "error:service cannot be referenced"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(answer(act(room, c.text), room), c.expected) << c.text;
    // A room may not select a room, nor refer a source; the checks go by the class of the id.
    EXPECT_EQ(answer(act(room, "room:select:" + id_text(peer_room)), room),
              "error:service cannot be selected");
    EXPECT_EQ(answer(act(room, "room:refer:" + id_text(s1)), room),
              "error:service cannot be referenced");
    EXPECT_TRUE(tb_id_is_unknown(joined(room)));

    EXPECT_EQ(answer(act(room, "room:select:" + id_text(s1)), room), "ok");
    EXPECT_EQ(joined(room), s1);
    EXPECT_EQ(answer(act(room, "room:select:" + id_text(user)), room), "ok");
    EXPECT_EQ(joined(room), user);

    peer_join(peer_room, s2);
    // Refer copies the other room's current join, here s2, rather than joining the room itself.
    EXPECT_EQ(answer(act(room, "room:refer:" + id_text(peer_room)), room), "ok");
    EXPECT_EQ(joined(room), s2) << "the room plays what the other plays";
}

TEST_F(ActionBaseTest, RoomOnAfterOffJoinsTheLastService) {
    act(room, "room:select:" + id_text(s1));
    // An off whose id differs from the current join only warns and keeps the join; the matching
    // off clears it but is still remembered for "room:on".
    EXPECT_EQ(answer(act(room, "room:off:" + id_text(s2)), room), "warning:service does not match");
    EXPECT_EQ(joined(room), s1);
    EXPECT_EQ(answer(act(room, "room:off:" + id_text(s1)), room), "ok");
    EXPECT_TRUE(tb_id_is_unknown(joined(room)));
    EXPECT_EQ(answer(act(room, "room:on"), room), "ok");
    EXPECT_EQ(joined(room), s1);

    // A join made elsewhere becomes the last service too.
    peer_join(room, s2);
    act(room, "room:off");
    act(room, "room:on");
    EXPECT_EQ(joined(room), s2);
}

TEST_F(ActionBaseTest, RevertSwitchesBetweenTheLastTwoTargets) {
    act(user, "user:select:" + id_text(s1));
    act(user, "user:select:" + id_text(s2));
    // After s1 then s2, revert returns to s1. An id argument must name the current join:
    // "revert:#s1" works while joined to s1 and only warns once the user is on s2.
    EXPECT_EQ(answer(act(user, "user:revert"), user), "ok");
    EXPECT_EQ(joined(user), s1);
    EXPECT_EQ(answer(act(user, "user:revert:" + id_text(s1)), user), "ok");
    EXPECT_EQ(joined(user), s2);
    EXPECT_EQ(answer(act(user, "user:revert:" + id_text(s1)), user),
              "warning:service does not match");
    EXPECT_EQ(joined(user), s2);
}

TEST_F(ActionBaseTest, UserSelectAndRefer) {
    // A user can select neither a room nor another user, and cannot refer straight to a source.
    EXPECT_EQ(answer(act(user, "user:select:" + id_text(peer_room)), user),
              "error:service cannot be selected");
    EXPECT_EQ(answer(act(user, "user:select:" + id_text(user2)), user),
              "error:service cannot be selected");
    EXPECT_EQ(answer(act(user, "user:refer:" + id_text(s1)), user),
              "error:service cannot be referenced");

    // The room plays for user2, user2 listens to s2: the user joins s2.
    peer_join(user2, s2);
    // The chain peer_room to user2 to s2 is followed to its end, so the user joins s2 and not
    // user2.
    peer_join(peer_room, user2);
    EXPECT_EQ(answer(act(user, "user:refer:" + id_text(peer_room)), user), "ok");
    EXPECT_EQ(joined(user), s2);
    peer_join(peer_room2, s1);
    EXPECT_EQ(answer(act(user, "user:refer:" + id_text(peer_room2)), user), "ok");
    EXPECT_EQ(joined(user), s1);
}

// Refer through a user that is itself joined to a room is refused, so a user never ends up joined
// to a room.
TEST_F(ActionBaseTest, UserReferNeverJoinsTheUserToARoom) {
    // user2 cross-joined to a room by a stray join packet.
    peer_join(user2, peer_room);
    EXPECT_EQ(answer(act(user, "user:refer:" + id_text(user2)), user),
              "error:service cannot be referenced");
    EXPECT_TRUE(tb_id_is_unknown(joined(user)));
}

TEST_F(ActionBaseTest, UserVolumeReachesEveryJoinedRoom) {
    EXPECT_EQ(answer(act(user, "user:volume:plus"), user), "warning:no matching room found");

    peer_join(peer_room, user);
    peer_join(peer_room2, user);
    // Only joins from room-class ids count as the user's rooms; user2's join to the user is
    // ignored.
    peer_join(user2, user); // a stray join of another class is no room
    const struct {
        std::string text;
        std::string sent;
    } cases[] = {
        {"user:volume:plus", "room:volume:relative:plus"},
        {"user:volume:minus", "room:volume:relative:minus"},
        {"user:volume:set:-5.00", "room:volume:relative:set:-5.00"},
    };
    for (const auto &c : cases) {
        // The given sender s1 stays the sender of each forwarded room action, and the user id is
        // set to the forwarding user.
        const auto sent = act(user, c.text, tb_id_unknown(), tb_id_unknown(), s1);
        const auto out = actions(sent);
        ASSERT_EQ(out.size(), 2u) << c.text;
        EXPECT_EQ(out[0].target, peer_room);
        EXPECT_EQ(out[1].target, peer_room2);
        for (const auto &a : out) {
            EXPECT_EQ(a.text, c.sent);
            EXPECT_EQ(a.sender, s1);
            EXPECT_EQ(a.user, user);
        }
        EXPECT_EQ(answer(sent, user), "") << "handled without a reply";
    }
}

TEST_F(ActionBaseTest, UserVolumeValueStaysOneToken) {
    peer_join(peer_room, user);
    // The escaped separators survive forwarding: the value tokenizes as one token, "5;system:off",
    // and not as a second action.
    const auto out = actions(act(user, "user:volume:set:5\\;system\\:off"));
    ASSERT_EQ(out.size(), 1u);
    std::array<char, 1024> buffer{};
    tb_action_tokens tokens;
    ASSERT_EQ(tb_action_tokenize(out[0].text, buffer, tokens), 5u) << out[0].text;
    EXPECT_EQ(tokens[4], "5;system:off");
}

TEST_F(ActionBaseTest, ForwardingFollowsTheJoinGraph) {
    // A user passes other modules to its source.
    EXPECT_EQ(answer(act(user, "source:next"), user), "warning:cannot forward action");
    peer_join(user, s1);
    // The room id given with the action is kept, and the user field becomes the forwarding user.
    auto out = actions(act(user, "source:next", peer_room, tb_id_unknown()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, s1);
    EXPECT_EQ(out[0].sender, console);
    EXPECT_EQ(out[0].room, peer_room);
    EXPECT_EQ(out[0].user, user);
    EXPECT_EQ(out[0].text, "source:next");

    // A room passes other modules, and "user" while it plays for a user.
    act(room, "room:select:" + id_text(user));
    const auto sent = act(room, "user:volume:plus");
    out = actions(sent);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].target, user);
    EXPECT_EQ(out[0].room, room);
    EXPECT_EQ(out[0].text, "user:volume:plus");
    EXPECT_EQ(out[1].target, room);
    EXPECT_EQ(out[1].text, "room:volume:relative:plus");
}

TEST_F(ActionBaseTest, UserPassesRoomActionsToItsRooms) {
    EXPECT_EQ(answer(act(user, "room:mute:on"), user), "warning:no matching room found");
    peer_join(peer_room, user);
    const auto out = actions(act(user, "room:mute:on", peer_room2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, peer_room);
    EXPECT_EQ(out[0].room, peer_room2);
    EXPECT_EQ(out[0].user, user);
    EXPECT_EQ(out[0].text, "room:mute:on");
}

// The forwarded action's room field becomes the forwarding room when a room forwards, and the user
// field the forwarding user when a user forwards; otherwise the ids sent with the action pass
// through unchanged.
TEST_F(ActionBaseTest, OtherModulesReachTheJoinedUserOrSource) {
    // A forward to the local user comes back to it and stops there: the
    // user is joined to nothing.
    const struct { tb_id served, joined_to; } cases[] = {{room, s1}, {room, user}, {user, s2}};
    for (const auto &c : cases) {
        peer_join(c.served, c.joined_to);
        const auto sent = act(c.served, "source:next", peer_room2, user2);
        EXPECT_EQ(answer(sent, c.served), "") << "no warning from the forwarding service";
        const auto out = actions(sent);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].target, c.joined_to);
        EXPECT_EQ(out[0].sender, console);
        EXPECT_EQ(out[0].room, c.served == room ? room : peer_room2);
        EXPECT_EQ(out[0].user, c.served == user ? user : user2);
        EXPECT_EQ(out[0].text, "source:next");
    }
}

// Joins to a room, a user or a service of another class are not followed, so each served service
// warns and no action reaches the stray id.
TEST_F(ActionBaseTest, CrossJoinsAreNotForwardedAround) {
    // Stray joins: a user to a room, a room to a room, a user to a user,
    // a room to a service of another class.
    const tb_id knx = tb_service_register_class(tb_class_knx, "knx");
    struct {
        tb_id served, stray;
    } cases[] = {{user, peer_room}, {room, peer_room}, {user, user2}, {room, knx}, {user, knx}};
    for (const auto &c : cases) {
        peer_join(c.served, c.stray);
        ASSERT_EQ(joined(c.served), c.stray);
        const auto sent = act(c.served, "source:next");
        EXPECT_EQ(answer(sent, c.served), "warning:cannot forward action");
        EXPECT_TRUE(actions(sent).empty() || actions(sent)[0].target != c.stray);
    }
}

// A stream action joins the sender's room and user to the source. When both are given, the room
// joins the user and the user joins the source; an id of the wrong class, such as s1 given as the
// room, is not joined.
TEST_F(ActionBaseTest, StreamActionsJoinTheSendersRoomAndUser) {
    act(source, "stream:radio", peer_room, tb_id_unknown());
    EXPECT_EQ(joined(peer_room), source);
    act(source, "stream:radio", peer_room2, user);
    EXPECT_EQ(joined(user), source);
    EXPECT_EQ(joined(peer_room2), user);
    act(source, "stream:radio", tb_id_unknown(), user2);
    EXPECT_EQ(joined(user2), source);
    // Ids of the wrong class are not joined.
    act(source, "stream:radio", s1, tb_id_unknown());
    EXPECT_TRUE(tb_id_is_unknown(joined(s1)));
}

} // namespace
