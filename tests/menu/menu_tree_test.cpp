// The menu tree of one client slot over the LAN core without a network:
// users, rooms and sources registered on the server, the guest's lists
// watched as the menu server watches them, and the guest's "menu:..."
// actions arriving as action packets; the server's own packets come back
// to it as multicast loopback would bring them.

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "control/tb_action_base.hpp"
#include "core/json.hpp"
#include "menu/menu_tree.hpp"
#include "menu/tb_menu_server.hpp"
#include "net/manifest_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_msg_action.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_msg_service.hpp"
#include "net/tb_msg_status.hpp"
#include "net/tb_service.hpp"

namespace {

using tb_test::sent_packets;

// Exercises the menu tree of a server guest slot. Local users and sources are registered with
// serve, rooms arrive as a peer device's service lists and answers, and add_tree builds slot 0's
// tree and sends keep requests for its five windows. Guest actions go in through
// tb_action_send_ex, and settle pumps 30 ms after each step so the lists, rebuilt from the service
// table, can be read back through rows and texts. Guest fields such as user_id, room_id,
// browser_id and playing_id are read directly to see what an action selected.
constexpr std::string_view all_positions = "1000000000";

// The fields of a list item, whatever its kind.
struct row {
    // kind selects which fields read_item fills; the rest keep their defaults.
    std::uint32_t kind = 0;
    std::string text, info, action, image, icon, icon_action, popup_action;
    std::int32_t state = 0;
    std::int32_t pos = -1; // sliders
};

// Copies the fields of whichever union member the kind names. Rockers are read through the button
// member, passwords give their caption as text, and any other kind gives only the kind.
row read_item(const tb_menu_item &item) {
    row r;
    r.kind = item.kind;
    const auto &f = item.fields;
    switch (item.kind) {
    case tb_menu_kind_action:
        r.text = tb_text(f.action.text);
        r.info = tb_text(f.action.info);
        r.action = tb_text(f.action.action);
        r.image = tb_text(f.action.image);
        r.state = f.action.state;
        r.icon = tb_text(f.action.icon);
        r.icon_action = tb_text(f.action.icon_action);
        r.popup_action = tb_text(f.action.popup_action);
        break;
    case tb_menu_kind_text:
        r.text = tb_text(f.text.text);
        break;
    // Only sliders set pos. The volume test compares it with the room's reported volume.
    case tb_menu_kind_slider:
        r.text = tb_text(f.slider.text);
        r.action = tb_text(f.slider.action);
        r.pos = f.slider.slider.pos;
        break;
    case tb_menu_kind_rocker:
        r.text = tb_text(f.button.text);
        r.action = tb_text(f.button.action);
        break;
    case tb_menu_kind_edit:
        r.text = tb_text(f.edit.text);
        r.action = tb_text(f.edit.action);
        r.state = f.edit.state;
        break;
    case tb_menu_kind_password:
        r.text = tb_text(f.password.caption);
        r.action = tb_text(f.password.action);
        break;
    default:
        break;
    }
    return r;
}

// The reference form used in menu actions: "#" followed by the id's text.
std::string ref(tb_id id) {
    return "#" + tb_id_text(id);
}

class MenuTreeTest : public tb_test::ManifestFixture {
  protected:
    // Slot whose tree is under test. add_tree points it at slot 0, and multi-guest tests repoint
    // it before calling watch and act.
    tb_menu_server_guest *guest = nullptr;
    // Returned by menu_add. Its lists hold the menus that rows and texts read.
    menu_tree_state *tree = nullptr;
    // Device that owns the rooms made by peer_room and that carries the injected requests.
    tb_id peer{};

    // Registers a menu server on the own device at the loopback address, so that guest slots exist
    // before any tree is added.
    void SetUp() override {
        ManifestFixture::SetUp();
        peer = tb_test::peer_device();
        tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
    }

    // The tree of slot 0; services registered before it are no defaults.
    void add_tree() {
        run_ms(6);
        guest = &tb_menu_server_get_guest(0);
        tree = menu_add(*guest);
        ASSERT_NE(tree, nullptr);
        // Without these keep requests the lists stay empty, as UnwatchedListsHoldNoItems shows.
        watch();
        settle();
    }

    // A service of the server with a name and a mask; users and sources get
    // their action base, as at start-up.
    static tb_id serve(std::uint8_t service_class, std::string_view name,
                       std::string_view mask = all_positions) {
        // Picks the class name from the service class, using "server" for every class but room and
        // user. The same name builds the type, for example "SYN.00.user".
        const char *class_name = service_class == tb_class_room   ? "room"
                                 : service_class == tb_class_user ? "user"
                                                                  : "server";
        const tb_id id = tb_service_register_class(service_class, class_name);
        tb_service_set_type(id, std::string("SYN.00.") + class_name);
        tb_service_set_name(id, name);
        tb_service_set_mask(id, mask);
        if (service_class != tb_class_room)
            tb_task_add(tb_action_base_task, id);
        return id;
    }

    // A room of the peer device, known from its service list and answer:
    // rooms live on other devices, which answer actions for themselves.
    tb_id peer_room(std::string_view name, std::string_view mask = all_positions,
                    std::string_view flag = "") {
        // The room's index is the number of rooms made so far, and the whole list is sent again
        // each time so every earlier room stays listed. The answer then supplies the name, mask
        // and flag.
        const tb_id id =
            tb_test::peer_service_id(tb_class_room, static_cast<std::uint8_t>(peer_rooms.size()));
        peer_rooms.push_back(id);
        tb_test::list_peer_services(peer, peer_rooms);
        answer_room(id, name, mask, flag);
        return id;
    }
    void answer_room(tb_id id, std::string_view name, std::string_view mask = all_positions,
                     std::string_view flag = "") {
        answer_room_from(peer, id, name, mask, flag);
    }
    // The answer of a room on another peer device.
    static void answer_room_from(tb_id device, tb_id id, std::string_view name,
                                 std::string_view mask = all_positions,
                                 std::string_view flag = "") {
        // Broadcast from the given device, with the room type every room in these tests uses.
        tb_msg_service_answer answer{};
        answer.service = id;
        answer.type = "AMP.01.room";
        answer.name = name;
        answer.mask = mask;
        answer.flag = flag;
        receive(tb_test::peer_packet(answer, tb_id_broadcast(), device));
    }
    // Rooms of peer in order of creation. peer_room relists all of them.
    std::vector<tb_id> peer_rooms;

    // The guest's own windows ask for their menus, as the menu server does
    // for a connected client.
    void watch() {
        // One keep request per window of the tree, addressed to the guest with the guest as
        // requester. A test that switches guest calls it again for the new slot.
        for (const std::uint32_t window :
             {tb_menu_window_users, tb_menu_window_rooms, tb_menu_window_browser,
              tb_menu_window_popup, tb_menu_window_volume})
            receive(tb_test::peer_packet(tb_msg_menu_request{guest->id,
                                                             static_cast<std::uint16_t>(window),
                                                             tb_menu_code_keep, 0},
                                         guest->id, peer));
    }

    // 30 ms of pumping. It returns the packets sent meanwhile, so a test can check joins, leaves,
    // logs and requests.
    sent_packets settle() { return pump(30); }

    // A line of the guest's client, as the menu server sends it.
    sent_packets act(const std::string &text) {
        // The ids carry the guest twice, then its current room and user, so an action acts on the
        // selection as it stands when it is sent.
        const tb_action_ids ids{guest->id, guest->id, guest->room_id, guest->user_id};
        tb_action_send_ex(ids, text);
        return settle();
    }

    // Reads items 0 to count - 1. Static items such as the path are not among them.
    static std::vector<row> rows(tb_menu *menu) {
        std::vector<row> out;
        for (int i = 0; i < tb_menu_get_item_count(*menu); ++i)
            out.push_back(read_item(tb_menu_get_item(*menu, i)));
        return out;
    }
    static std::vector<std::string> texts(tb_menu *menu) {
        std::vector<std::string> out;
        for (const auto &r : rows(menu))
            out.push_back(r.text);
        return out;
    }

    // Actions the server sent, as "target text", but for the guest's own.
    std::vector<std::string> actions(const sent_packets &sent) const {
        std::vector<std::string> out;
        for (const auto &p : sent.with(tb_op_action))
            if (const auto a = tb_msg_action::decode(p); a && a->ids[tb_action_target] != guest->id)
                out.push_back(tb_id_text(a->ids[tb_action_target]) + " " + std::string(a->text));
        return out;
    }

    // The id the service is joined to. The tests treat the unknown id as playing nothing.
    static tb_id joined(tb_id id) { return tb_service_get_join_id(id); }
};

// Before a user is chosen, every room, user and source is listed, rooms by the number before the
// colon and shown without it. Choosing Anna filters rooms and sources to her mask, marks her row
// with state 1 and returns the browser to the guest's own list.
TEST_F(MenuTreeTest, ListsFilterByTheGuestsUser) {
    const tb_id kitchen = peer_room("02:Kitchen", "1000000000");
    const tb_id attic = peer_room("01:Attic", "0100000000");
    const tb_id anna = serve(tb_class_user, "Anna", "1000000000");
    const tb_id ben = serve(tb_class_user, "Ben", "0100000000");
    serve(tb_class_user, "Nobody", "0000000000");
    const tb_id music = serve(tb_class_source, "Music", "1000000000");
    serve(tb_class_source, "Radio", "0100000000");
    add_tree();

    // All services were registered before the tree, so none became a default.
    EXPECT_TRUE(tb_id_is_unknown(guest->user_id));
    EXPECT_EQ(texts(tree->rooms.menu), (std::vector<std::string>{"Attic", "Kitchen"}))
        << "every room without a user, in the order of their numbers";
    EXPECT_EQ(texts(tree->users.menu), (std::vector<std::string>{"Anna", "Ben"}))
        << "a user whose mask has no position is no member";
    EXPECT_EQ(texts(tree->sources.menu), (std::vector<std::string>{"Music", "Radio"}));

    act("menu:browse:" + ref(music));
    EXPECT_EQ(guest->browser_id, music);
    act("menu:user:" + ref(anna));
    EXPECT_EQ(guest->user_id, anna);
    EXPECT_EQ(guest->browser_id, guest->id) << "back to the guest's own sources list";
    EXPECT_EQ(texts(tree->rooms.menu), std::vector<std::string>{"Kitchen"});
    EXPECT_EQ(texts(tree->sources.menu), std::vector<std::string>{"Music"});
    const auto users = rows(tree->users.menu);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].state, 1);
    EXPECT_EQ(users[1].state, 0);
    // A user row's action selects that user, and its popup action opens the rename dialog.
    EXPECT_EQ(users[0].action, "menu:user:" + ref(anna));
    EXPECT_EQ(users[1].popup_action, "menu:popup:show:name:" + ref(ben));

    act("menu:room:" + ref(kitchen));
    EXPECT_EQ(guest->room_id, kitchen);
    EXPECT_EQ(rows(tree->rooms.menu)[0].state, 1);
    act("menu:room:" + ref(attic)); // not the user's, but a room
    EXPECT_EQ(guest->room_id, attic);
}

// Lists that are sorted in one tick share the sort only where their users'
// masks agree: after a room is added, each guest sees its own user's rooms.
TEST_F(MenuTreeTest, ListsSortedInOneTickKeepTheirUsersRooms) {
    peer_room("02:Kitchen", "1000000000");
    peer_room("03:Attic", "0100000000");
    peer_room("04:Hall", "1100000000");
    // Anna and Cleo share a mask, and Ben has a different one.
    const std::array users = {serve(tb_class_user, "Anna", "1000000000"),
                              serve(tb_class_user, "Ben", "0100000000"),
                              serve(tb_class_user, "Cleo", "1000000000")};
    add_tree();
    std::array<tb_menu_server_guest *, 3> guests{};
    std::array<menu_tree_state *, 3> trees{};
    // Slot 0 reuses add_tree's tree, and slots 1 and 2 get their own. Each slot watches and
    // chooses its own user.
    for (std::size_t slot = 0; slot < guests.size(); ++slot) {
        guest = &tb_menu_server_get_guest(static_cast<int>(slot));
        tree = slot == 0 ? tree : menu_add(*guest);
        ASSERT_NE(tree, nullptr);
        guests[slot] = guest;
        trees[slot] = tree;
        watch();
        act("menu:user:" + ref(users[slot]));
        ASSERT_EQ(guest->user_id, users[slot]);
    }
    EXPECT_EQ(texts(trees[1]->rooms.menu), (std::vector<std::string>{"Attic", "Hall"}));
    // Number 01 sorts Porch first, and its mask lets every user see it.
    peer_room("01:Porch", "1100000000");
    settle();
    // Anna's and Cleo's lists agree, while Ben's differs in the middle row, so one shared sort in
    // the tick would show up as a wrong row.
    const std::array<std::vector<std::string>, 3> expected = {
        std::vector<std::string>{"Porch", "Kitchen", "Hall"},
        std::vector<std::string>{"Porch", "Attic", "Hall"},
        std::vector<std::string>{"Porch", "Kitchen", "Hall"}};
    for (std::size_t slot = 0; slot < guests.size(); ++slot)
        EXPECT_EQ(texts(trees[slot]->rooms.menu), expected[slot]) << "guest " << slot;
}

// Services arriving after the tree exists become defaults: the first room and the first user are
// chosen, and the second room is not.
TEST_F(MenuTreeTest, FirstRoomAndUserBecomeTheDefaults) {
    add_tree();
    const tb_id room = peer_room("Hall");
    const tb_id user = serve(tb_class_user, "Anna");
    peer_room("Study");
    settle();
    EXPECT_EQ(guest->room_id, room);
    EXPECT_EQ(guest->user_id, user);
    EXPECT_EQ(texts(tree->rooms.menu), (std::vector<std::string>{"Hall", "Study"}));

    // A removal is no new default.
    guest->room_id = tb_id_unknown();
    tb_service_unregister_id(room);
    settle();
    EXPECT_TRUE(tb_id_is_unknown(guest->room_id));
    EXPECT_EQ(texts(tree->rooms.menu), std::vector<std::string>{"Study"});
}

// A tree whose windows have not asked holds no items and no allocated blocks. The keep requests of
// watch then bring the rows.
TEST_F(MenuTreeTest, UnwatchedListsHoldNoItems) {
    peer_room("Hall");
    run_ms(6);
    guest = &tb_menu_server_get_guest(0);
    tree = menu_add(*guest);
    settle();
    EXPECT_EQ(tb_menu_get_item_count(*tree->rooms.menu), 0);
    for (const auto *block : tree->rooms.menu->blocks)
        EXPECT_EQ(block, nullptr);
    watch();
    settle();
    EXPECT_EQ(texts(tree->rooms.menu), std::vector<std::string>{"Hall"});
}

class MenuTreePasswordTest : public MenuTreeTest,
                             public ::testing::WithParamInterface<const char *> {};

TEST_P(MenuTreePasswordTest, WrongPasswordOnlyShowsTheMessage) {
    const bool german = std::string(GetParam()) == "de_DE";
    // The device is set up again with the case's locale before any service exists, which selects
    // the language of the message.
    tb_device_record device = tb_test::test_device_record();
    tb_copy_text(device.locale, GetParam());
    tb_device_init(device);

    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id ben = serve(tb_class_user, "Ben");
    tb_service_set_password(ben, "secret");
    add_tree();
    act("menu:user:" + ref(anna));
    // A user with a password gets a popup action that asks for it, instead of selecting the user
    // directly.
    EXPECT_EQ(rows(tree->users.menu)[1].action, "menu:popup:show:password:" + ref(ben));

    const std::string message = german ? "Passwort ist nicht korrekt" : "Incorrect password";
    // Tapping Ben with no password, a wrong one or an empty one leaves Anna selected and shows
    // only a message popup.
    for (const std::string &tap : {"menu:user:" + ref(ben), "menu:user:" + ref(ben) + ":wrong",
                                   "menu:user:" + ref(ben) + ":"}) {
        // The popup is reset before each tap, so the check sees the popup that this tap set.
        tree->popup.menu->popup = 0;
        act(tap);
        EXPECT_EQ(guest->user_id, anna) << tap;
        const auto popup = rows(tree->popup.menu);
        ASSERT_EQ(popup.size(), 1u);
        EXPECT_EQ(popup[0].kind, tb_menu_kind_text);
        EXPECT_EQ(popup[0].text, message);
        EXPECT_EQ(tree->popup.menu->popup, tb_menu_popup_message) << tap;
    }

    act("menu:popup:show:password:" + ref(ben));
    auto popup = rows(tree->popup.menu);
    ASSERT_EQ(popup.size(), 1u);
    EXPECT_EQ(popup[0].kind, tb_menu_kind_password);
    EXPECT_EQ(popup[0].text, "Password");
    // The dialog's action hides the popup and ends with a colon after Ben's reference, so the text
    // the client appends is taken as the password.
    EXPECT_EQ(popup[0].action, "menu:popup:hide;menu:user:" + ref(ben) + ":");
    EXPECT_EQ(tree->popup.menu->popup, tb_menu_popup_dialog);

    // The client completes the dialog's action with what was typed.
    act(popup[0].action + "secret");
    EXPECT_EQ(guest->user_id, ben);
}

INSTANTIATE_TEST_SUITE_P(Locales, MenuTreePasswordTest, ::testing::Values("en_US", "de_DE"),
                         [](const auto &test) { return tb_test::case_name(test.param); });

// With Anna chosen, each room's icon shows its join: green for Anna, blue for another user, gray
// for a source directly, red when off. The icon action leaves where the room plays for Anna or a
// source, and joins otherwise.
TEST_F(MenuTreeTest, RoomIconsFollowWhatTheRoomPlays) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id ben = serve(tb_class_user, "Ben");
    const tb_id music = serve(tb_class_source, "Music");
    const tb_id r1 = peer_room("1:Mine");
    const tb_id r2 = peer_room("2:Bens");
    const tb_id r3 = peer_room("3:Direct");
    const tb_id r4 = peer_room("4:Off");
    add_tree();
    act("menu:user:" + ref(anna));
    tb_service_join(r1, anna);
    tb_service_join(r2, ben);
    tb_service_join(r3, music);
    settle();

    const struct {
        tb_id room;
        const char *icon;
        const char *verb;
    } cases[] = {
        {r1, "pictures/power_green.png", "leave"},
        {r2, "pictures/power_blue.png", "join"},
        {r3, "pictures/power_gray.png", "leave"},
        {r4, "pictures/power_red.png", "join"},
    };
    const auto rooms = rows(tree->rooms.menu);
    ASSERT_EQ(rooms.size(), 4u);
    // Rows follow the number before the colon, which is the order of cases.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rooms[i].text);
        EXPECT_EQ(rooms[i].icon, cases[i].icon);
        EXPECT_EQ(rooms[i].icon_action,
                  std::string("menu:") + cases[i].verb + ":" + ref(cases[i].room));
        EXPECT_EQ(rooms[i].action, "menu:room:" + ref(cases[i].room));
        EXPECT_EQ(rooms[i].image, "pictures/room.png");
        EXPECT_EQ(rooms[i].popup_action, "menu:popup:show:name:" + ref(cases[i].room));
    }

    // Tapping the icon of the room that plays for Ben takes it over.
    act(rooms[1].icon_action);
    EXPECT_EQ(joined(r2), anna);
    EXPECT_EQ(guest->room_id, r2);
    EXPECT_EQ(rows(tree->rooms.menu)[1].icon, "pictures/power_green.png");
    // The icon now leaves, so a second tap turns the room off. menu:power toggles the same join on
    // and off.
    act(rows(tree->rooms.menu)[1].icon_action);
    EXPECT_TRUE(tb_id_is_unknown(joined(r2)));
    act("menu:power:" + ref(r2));
    EXPECT_EQ(joined(r2), anna);
    act("menu:power:" + ref(r2));
    EXPECT_TRUE(tb_id_is_unknown(joined(r2)));
}

// A room's own change rebuilds its item alone; many changes before a
// build, or one with a new room, rebuild the list. Either way every row
// shows its room as it is.
TEST_F(MenuTreeTest, RoomChangesReachTheirRowsWhateverIsRebuilt) {
    const tb_id anna = serve(tb_class_user, "Anna");
    std::vector<tb_id> rooms;
    for (int i = 0; i < 12; ++i)
        rooms.push_back(peer_room("Room " + std::to_string(10 + i)));
    add_tree();
    act("menu:user:" + ref(anna));

    // Matches each row to its room by the action, then checks the name from the service table and
    // the icon against the room's current join.
    const auto expect_rows = [&](const char *what) {
        SCOPED_TRACE(what);
        const auto shown = rows(tree->rooms.menu);
        ASSERT_EQ(shown.size(), rooms.size());
        for (const auto &r : shown) {
            const auto room = std::find_if(rooms.begin(), rooms.end(), [&](tb_id id) {
                return r.action == "menu:room:" + ref(id);
            });
            ASSERT_NE(room, rooms.end()) << r.action;
            std::array<char, tb_service_name_size> name{};
            tb_service_record_name(*tb_service_get_data(*room), name, false);
            EXPECT_EQ(r.text, tb_text(name));
            EXPECT_EQ(r.icon,
                      joined(*room) == anna ? "pictures/power_green.png" : "pictures/power_red.png")
                << r.text;
        }
    };
    expect_rows("at first");

    const struct {
        const char *what;
        std::vector<int> joins;
        int renamed;   // -1: none
        bool new_room; // a room appears in the same tick
    } cases[] = {
        {"one join", {3}, -1, false},
        {"a rename", {}, 7, false},
        {"more joins than are tracked", {0, 1, 2, 4, 5, 6, 8, 9, 10, 11}, 5, false},
        {"a join and a new room", {2}, -1, true},
    };
    // The cases run in turn on the same rooms, so joins accumulate and each check covers every
    // earlier change.
    for (const auto &c : cases) {
        for (const int i : c.joins)
            tb_service_join(rooms[static_cast<std::size_t>(i)], anna);
        if (c.renamed >= 0)
            answer_room(rooms[static_cast<std::size_t>(c.renamed)], "Renamed");
        if (c.new_room)
            rooms.push_back(peer_room("Room 09"));
        settle();
        expect_rows(c.what);
    }
}

TEST_F(MenuTreeTest, LongListsRebuiltOverTicksEndRightWhenTheyChangeMeanwhile) {
    // A long list is rebuilt a slice per tick; changes that come while a
    // rebuild goes on (a rename, a device's rooms gone, rooms added) must all
    // show.
    const tb_id anna = serve(tb_class_user, "Anna");
    // Six peer devices with thirty rooms each make a list of 180 rows.
    struct device_rooms {
        tb_id device;
        std::vector<tb_id> ids;
    };
    std::vector<device_rooms> devices;
    std::vector<std::pair<tb_id, std::string>> names;
    // Raised before every listing, so each listing passes a new value.
    std::uint32_t nonce = 1;
    // Answers for the room and records its latest name, so names mirrors what the list should
    // show.
    const auto name_room = [&](const device_rooms &d, tb_id id, const std::string &name) {
        answer_room_from(d.device, id, name);
        const auto known =
            std::find_if(names.begin(), names.end(), [&](const auto &n) { return n.first == id; });
        if (known != names.end())
            known->second = name;
        else
            names.emplace_back(id, name);
    };
    // Appends a room with the next index on that device, relists all of its rooms and then names
    // the new one.
    const auto add_room = [&](device_rooms &d, const std::string &name) {
        d.ids.push_back(tb_test::peer_service_id(
            tb_class_room, static_cast<std::uint8_t>(d.ids.size()), d.device));
        tb_test::list_peer_services(d.device, d.ids, ++nonce);
        name_room(d, d.ids.back(), name);
    };
    for (int d = 0; d < 6; ++d) {
        devices.push_back({tb_test::peer_device(static_cast<std::uint8_t>(0x50 + d)), {}});
        for (int i = 0; i < 30; ++i)
            add_room(devices.back(), "Room " + std::to_string(100 + d * 30 + i));
    }
    add_tree();
    act("menu:user:" + ref(anna));
    // Compares name-and-reference pairs sorted as strings. The reference is the text after the
    // last colon of the row's action.
    const auto expect_rows = [&](const char *what) {
        SCOPED_TRACE(what);
        std::vector<std::string> expected;
        for (const auto &[id, name] : names)
            expected.push_back(name + " " + ref(id));
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> shown;
        for (const auto &r : rows(tree->rooms.menu))
            shown.push_back(r.text + " " + r.action.substr(r.action.rfind(':') + 1));
        ASSERT_EQ(shown.size(), expected.size());
        for (std::size_t i = 0; i < shown.size(); ++i)
            ASSERT_EQ(shown[i], expected[i]) << "row " << i;
    };
    expect_rows("at first");

    add_room(devices[5], "Room 099");
    // Changes come between 3 ms pumps while the slice-wise rebuild is running: a rename, the
    // removal of a device's thirty rooms, and another room.
    pump(3); // the rebuild has begun
    name_room(devices[0], devices[0].ids[0], "Room 999");
    pump(3);
    tb_service_remove_device(devices[1].device); // its rooms go
    // Drops every room of the removed device, matched by the device part of the id.
    std::erase_if(names,
                  [&](const auto &n) { return tb_id_compare_device(n.first, devices[1].device); });
    pump(3);
    add_room(devices[2], "Room 098");
    settle();
    expect_rows("after changes during a rebuild");

    // A new count sends every item: the list leaves once it is whole, each
    // item once after its "prepare", not as it stood and again when rebuilt.
    add_room(devices[3], "Room 097");
    // Collects 90 ms of packets in 3 ms pumps.
    sent_packets sent;
    for (int tick = 0; tick < 30; ++tick)
        sent.append(pump(3));
    std::vector<std::string> opcodes;
    std::map<int, int> items;
    for (const auto &packet : sent.with(tb_op_menu_answer)) {
        const auto answer = tb_msg_menu_answer::decode(packet);
        ASSERT_TRUE(answer);
        // Only the answers of the rooms menu count.
        if (answer->id != tree->rooms.menu->id)
            continue;
        std::string_view text = answer->text;
        // Splits each answer's text at newlines and tallies every item id it sends.
        for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
             text.remove_prefix(end + 1)) {
            const JsonPtr object = json_decode(std::string(text.substr(0, end)));
            ASSERT_TRUE(object);
            const JsonNode *opcode = json_find_member(object.get(), "opcode");
            ASSERT_TRUE(opcode);
            opcodes.emplace_back(opcode->value.string);
            if (const JsonNode *item = json_find_member(object.get(), "item_id"))
                ++items[std::stoi(item->value.string)];
        }
    }
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.front(), "prepare");
    // Every listed room must have been sent, and the loop below checks that none was sent twice.
    EXPECT_EQ(items.size(), names.size());
    for (const auto &[item, times] : items)
        EXPECT_EQ(times, 1) << "item " << item;
    expect_rows("after a room added");
}

// With Hall chosen, Ben's icon is red and its action chooses Ben and then joins Hall to him. Once
// joined, the icon turns green and the action leaves instead.
TEST_F(MenuTreeTest, UserIconsShowWhetherTheGuestsRoomPlaysForThem) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id ben = serve(tb_class_user, "Ben");
    const tb_id room = peer_room("Hall");
    add_tree();
    act("menu:room:" + ref(room));
    auto users = rows(tree->users.menu);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].icon, "pictures/power_red.png");
    // Two actions joined by ";" run in order: the user is chosen first, then the room is joined.
    EXPECT_EQ(users[1].icon_action, "menu:user:" + ref(ben) + ";menu:join:" + ref(room));

    act(users[1].icon_action);
    EXPECT_EQ(guest->user_id, ben);
    EXPECT_EQ(joined(room), ben);
    users = rows(tree->users.menu);
    EXPECT_EQ(users[1].icon, "pictures/power_green.png") << "the icon follows the room's join";
    EXPECT_EQ(users[1].icon_action, "menu:user:" + ref(ben) + ";menu:leave:" + ref(room));
    EXPECT_EQ(users[0].icon, "pictures/power_red.png");

    // A join made elsewhere shows too.
    tb_service_join(room, anna);
    settle();
    EXPECT_EQ(rows(tree->users.menu)[0].icon, "pictures/power_green.png");
}

// Without a user, menu:stream joins the room straight to the source. With Anna chosen, it joins
// Anna to Radio and the room to Anna, and playing_id follows what the room ends up playing.
TEST_F(MenuTreeTest, StreamJoinsThroughTheUserOrDirectly) {
    const tb_id room = peer_room("Hall");
    const tb_id music = serve(tb_class_source, "Music");
    const tb_id radio = serve(tb_class_source, "Radio");
    const tb_id anna = serve(tb_class_user, "Anna");
    add_tree();
    act("menu:room:" + ref(room));
    act("menu:stream:" + ref(music));
    EXPECT_EQ(joined(room), music) << "without a user the room joins the source";
    EXPECT_EQ(guest->stream_id, music);
    EXPECT_EQ(guest->playing_id, music) << "the playing view follows the room";
    EXPECT_EQ(rows(tree->sources.menu)[0].icon, "pictures/play_white.png");

    act("menu:user:" + ref(anna));
    act("menu:stream:" + ref(radio));
    EXPECT_EQ(joined(anna), radio);
    EXPECT_EQ(joined(room), anna);
    EXPECT_EQ(guest->playing_id, radio);
    const auto sources = rows(tree->sources.menu);
    ASSERT_EQ(sources.size(), 2u);
    // The source that plays shows white and the other shows gray.
    EXPECT_EQ(sources[0].icon, "pictures/play_gray.png");
    EXPECT_EQ(sources[1].icon, "pictures/play_white.png");
    EXPECT_EQ(sources[1].icon_action, "menu:stream:" + ref(radio));
    EXPECT_EQ(sources[1].action, "menu:browse:" + ref(radio));
    EXPECT_EQ(sources[1].image, "pictures/user_sources.png") << "a server source";
    // The sources list's static path item reads "Home".
    EXPECT_EQ(tb_text(tb_menu_static_item(*tree->sources.menu, tb_menu_kind_path).fields.text.text),
              "Home");
}

// Each tap names a service of the wrong class, an unknown reference or no reference. None of them
// sends a join or leave, or changes the room or user.
TEST_F(MenuTreeTest, ReferencesOfTheWrongClassChangeNothing) {
    const tb_id room = peer_room("Hall");
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id music = serve(tb_class_source, "Music");
    add_tree();
    act("menu:room:" + ref(room));
    act("menu:user:" + ref(anna));
    for (const std::string &tap : std::vector<std::string>{
             "menu:join:" + ref(anna), "menu:leave:" + ref(anna), "menu:power:" + ref(music),
             "menu:stream:" + ref(room), "menu:stream:" + ref(anna), "menu:room:" + ref(music),
             "menu:user:" + ref(room), "menu:join:$nosuch", "menu:join:", "menu:stream:#zzz"}) {
        const auto sent = act(tap);
        EXPECT_TRUE(sent.with(tb_op_service_join).empty()) << tap;
        EXPECT_TRUE(sent.with(tb_op_service_leave).empty()) << tap;
        EXPECT_EQ(guest->room_id, room) << tap;
        EXPECT_EQ(guest->user_id, anna) << tap;
    }
}

// Joining without a user selects the room and sends no join, not even one that is logged as
// unknown.
TEST_F(MenuTreeTest, JoinWithoutAUserOnlySelectsTheRoom) {
    const tb_id hall = peer_room("Hall");
    add_tree();
    const auto sent = act("menu:join:" + ref(hall));
    EXPECT_EQ(guest->room_id, hall);
    EXPECT_TRUE(sent.with(tb_op_service_join).empty()) << "no join with the unknown id";
    EXPECT_FALSE(sent.logged("trying to join with unknown service"));
    // Without a user, menu:off:user and a group volume step send no leave.
    for (const char *off : {"menu:off:user", "menu:group:volume:plus"})
        EXPECT_TRUE(act(off).with(tb_op_service_leave).empty()) << off;
}

// Changing the chosen user's mask refilters both the rooms and the sources at the next settle.
TEST_F(MenuTreeTest, MaskChangeOfTheUserRefiltersRoomsAndSources) {
    const tb_id anna = serve(tb_class_user, "Anna", "1000000000");
    peer_room("Kitchen", "1000000000");
    peer_room("Attic", "0100000000");
    serve(tb_class_source, "Music", "1000000000");
    serve(tb_class_source, "Radio", "0100000000");
    add_tree();
    act("menu:user:" + ref(anna));
    EXPECT_EQ(texts(tree->rooms.menu), std::vector<std::string>{"Kitchen"});
    tb_service_set_mask(anna, "0100000000");
    settle();
    EXPECT_EQ(texts(tree->rooms.menu), std::vector<std::string>{"Attic"});
    EXPECT_EQ(texts(tree->sources.menu), std::vector<std::string>{"Radio"});
}

// off:room switches off only the guest's room, off:user every room joined to the user, and
// off:system every room. join_all restores the joins before each case.
TEST_F(MenuTreeTest, OffSwitchesRoomUserOrSystem) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id ben = serve(tb_class_user, "Ben");
    const tb_id hall = peer_room("Hall");
    const tb_id study = peer_room("Study");
    const tb_id attic = peer_room("Attic");
    add_tree();
    act("menu:user:" + ref(anna));
    act("menu:room:" + ref(hall));
    const auto join_all = [&] {
        tb_service_join(hall, anna);
        tb_service_join(study, anna);
        tb_service_join(attic, ben);
        settle();
    };
    join_all();
    act("menu:off:room");
    EXPECT_TRUE(tb_id_is_unknown(joined(hall)));
    EXPECT_EQ(joined(study), anna);

    join_all();
    act("menu:off:user");
    EXPECT_TRUE(tb_id_is_unknown(joined(hall)));
    EXPECT_TRUE(tb_id_is_unknown(joined(study)));
    EXPECT_EQ(joined(attic), ben);

    join_all();
    act("menu:off:system");
    for (const tb_id room : {hall, study, attic})
        EXPECT_TRUE(tb_id_is_unknown(joined(room)));
}

// Each case sets the loudest joined room, then steps the group; the value sent is (target -
// loudest) / loudest * 100. At 20, plus gives 1 / 20 = 5.00, and set:10 gives -10 / 20 = -50.00.
// At 30, plus gives 3.34. Unchanged, out-of-range or malformed steps send nothing.
TEST_F(MenuTreeTest, GroupVolumeSteps) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id hall = peer_room("Hall");
    const tb_id study = peer_room("Study");
    add_tree();
    act("menu:user:" + ref(anna));
    tb_service_join(hall, anna);
    tb_service_join(study, anna);
    settle();

    const struct {
        int loudest;
        std::string step;
        std::string sent; // empty: nothing is sent
    } cases[] = {
        {20, "plus", "user:volume:set:5.00"},
        {20, "minus", "user:volume:set:-5.00"},
        {30, "plus", "user:volume:set:3.34"},
        {40, "plus", ""},
        {40, "minus", "user:volume:set:0.00"}, // at the top only the group volume moves
        {0, "plus", "user:volume:set:0.00"},
        {0, "minus", ""},
        {20, "set:25", "user:volume:set:25.00"},
        {20, "set:10", "user:volume:set:-50.00"},
        {20, "set:20", ""},
        {20, "set:41", ""},
        {20, "set:x", ""},
        {20, "sideways", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step + " from " + std::to_string(c.loudest));
        // Set twice, so that the rooms report even an unchanged loudness.
        tb_service_set_volume(study, {c.loudest + 1, 0});
        tb_service_set_volume(hall, {c.loudest / 2, 0});
        tb_service_set_volume(study, {c.loudest, 0});
        settle();
        // The group volume is the loudness of the loudest joined room.
        EXPECT_EQ(tree->volume.group_volume, c.loudest);
        const auto sent = actions(act("menu:group:volume:" + c.step));
        std::vector<std::string> to_user;
        // Only actions sent to the user count, and the first of them is compared.
        for (const auto &a : sent)
            if (a.starts_with(tb_id_text(anna)))
                to_user.push_back(a.substr(15));
        if (c.sent.empty()) {
            EXPECT_TRUE(to_user.empty());
        } else {
            ASSERT_FALSE(to_user.empty());
            EXPECT_EQ(to_user[0], c.sent);
        }
    }
}

// A step raises group_volume at once, so the next step is computed from 21: 1 / 21 * 100 =
// 4.76..., sent as 4.77. A later room report replaces the remembered value.
TEST_F(MenuTreeTest, GroupVolumeRemembersItsStepsUntilTheRoomsReport) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id hall = peer_room("Hall");
    add_tree();
    act("menu:user:" + ref(anna));
    tb_service_join(hall, anna);
    tb_service_set_volume(hall, {20, 0});
    settle();
    act("menu:group:volume:plus");
    EXPECT_EQ(tree->volume.group_volume, 21);
    const auto sent = actions(act("menu:group:volume:plus"));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].substr(15), "user:volume:set:4.77") << "1 / 21, rounded up";
    tb_service_set_volume(hall, {23, 0});
    settle();
    EXPECT_EQ(tree->volume.group_volume, 23);
}

// Without watch, no volume items are built. Steps still start from the rooms' reported 20 and
// remember themselves, giving 5.00 and then 4.77.
TEST_F(MenuTreeTest, GroupVolumeWithoutAWatcherReadsTheRooms) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id hall = peer_room("Hall");
    run_ms(6);
    guest = &tb_menu_server_get_guest(0);
    tree = menu_add(*guest);
    act("menu:user:" + ref(anna));
    tb_service_join(hall, anna);
    tb_service_set_volume(hall, {20, 0});
    settle();
    EXPECT_EQ(tb_menu_get_item_count(*tree->volume.list.menu), 0) << "nothing built";
    auto sent = actions(act("menu:group:volume:plus"));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].substr(15), "user:volume:set:5.00");
    sent = actions(act("menu:group:volume:plus"));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].substr(15), "user:volume:set:4.77") << "the step is remembered";
}

// With no joined room there is one text row. Each joined room gets a slider, or a rocker when its
// report has the flag set, with an action ending in "room:volume:" for the client to complete.
TEST_F(MenuTreeTest, VolumeWindow) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id hall = peer_room("Hall");
    const tb_id study = peer_room("Study");
    add_tree();
    act("menu:user:" + ref(anna));
    auto volume = rows(tree->volume.list.menu);
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(volume[0].kind, tb_menu_kind_text);
    EXPECT_EQ(volume[0].text, "No room currently switched on");

    tb_service_join(hall, anna);
    tb_service_join(study, anna);
    tb_service_set_volume(hall, {17, 0});
    tb_service_set_volume(study, {9, 1});
    settle();
    volume = rows(tree->volume.list.menu);
    ASSERT_EQ(volume.size(), 2u);
    EXPECT_EQ(volume[0].kind, tb_menu_kind_slider);
    EXPECT_EQ(volume[0].text, "Hall");
    EXPECT_EQ(volume[0].action, ref(hall) + ":room:volume:");
    EXPECT_EQ(volume[0].pos, 17);
    EXPECT_EQ(volume[1].kind, tb_menu_kind_rocker) << "a room that reports a volume flag";
    EXPECT_EQ(volume[1].action, ref(study) + ":room:volume:");

    tb_service_set_volume(hall, {55, 0});
    settle();
    EXPECT_EQ(rows(tree->volume.list.menu)[0].pos, 40) << "the slider's range is 0..40";
    // Leaving removes the room's row.
    tb_service_leave(hall);
    settle();
    EXPECT_EQ(texts(tree->volume.list.menu), std::vector<std::string>{"Study"});
}

// Flag positions 2 and 4 put an alarm marker after the name, which is shown without its number.
// The 70-character name keeps 60 characters and a shorter marker, 63 in all.
TEST_F(MenuTreeTest, AlarmMarkerAfterTheRoomName) {
    const std::string long_name = "08:" + std::string(70, 'S');
    const tb_id hall = peer_room("07:Hall", all_positions, "001000000000000");
    peer_room(long_name, all_positions, "000010000000000");
    // The service list's alert (position 0) and position 5 are no alarm.
    peer_room("09:Attic", all_positions, "100001000000000");
    add_tree();
    const auto rooms = texts(tree->rooms.menu);
    ASSERT_EQ(rooms.size(), 3u);
    EXPECT_EQ(rooms[0], "Hall \\alarm");
    EXPECT_EQ(rooms[1], std::string(60, 'S') + " \\a") << "cut to 63 characters";
    EXPECT_EQ(rooms[2], "Attic");
    answer_room(hall, "07:Hall", all_positions, "000000000000000");
    settle();
    EXPECT_EQ(texts(tree->rooms.menu)[0], "Hall");
}

TEST_F(MenuTreeTest, BrowsingBackHomeAndCover) {
    const tb_id anna = serve(tb_class_user, "Anna");
    const tb_id music = serve(tb_class_source, "Music");
    add_tree();
    act("menu:user:" + ref(anna));
    for (const char *tap : {"menu:home", "menu:back"}) {
        const auto sent = act(tap);
        EXPECT_TRUE(actions(sent).empty()) << tap << " on the guest's own list";
        EXPECT_TRUE(sent.with(tb_op_menu_request).empty()) << tap;
        EXPECT_EQ(guest->browser_id, guest->id);
    }
    const auto cover_own = act("menu:cover");
    EXPECT_TRUE(actions(cover_own).empty()) << "no playing service: nothing";

    // An id of class menu is refused as a browser.
    act("menu:browse:" + ref(tb_service_make_id(tb_class_menu, 1)));
    EXPECT_EQ(guest->browser_id, guest->id) << "another guest is no browser";
    act("menu:browse:" + ref(music));
    EXPECT_EQ(actions(act("menu:back")),
              std::vector<std::string>{tb_id_text(music) + " menu:back"});
    EXPECT_EQ(guest->browser_id, music);
    EXPECT_EQ(actions(act("menu:home")),
              std::vector<std::string>{tb_id_text(music) + " menu:home"});
    EXPECT_EQ(guest->browser_id, guest->id);

    tb_service_join(anna, music);
    settle();
    EXPECT_EQ(guest->playing_id, music);
    const auto sent = act("menu:cover");
    EXPECT_EQ(guest->browser_id, music);
    const auto out = actions(sent);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], tb_id_text(music) + " menu:cover");
}

// playing_id equal to the guest means the guest's own view plays, and cover then sends nothing and
// browses nothing.
TEST_F(MenuTreeTest, CoverWhilePlayingTheGuestsOwnViewSendsNothing) {
    add_tree();
    guest->playing_id = guest->id; // as every slot starts
    const auto sent = act("menu:cover");
    EXPECT_TRUE(actions(sent).empty());
    EXPECT_EQ(guest->browser_id, guest->id);
}

// The rename dialog edits the full name with its sort number. Its action hides the popup and sets
// the name to what the client appends, and the users list then shows the new name.
TEST_F(MenuTreeTest, RenameDialog) {
    const tb_id anna = serve(tb_class_user, "03:Anna");
    add_tree();
    act("menu:popup:show:name:" + ref(anna));
    const auto popup = rows(tree->popup.menu);
    ASSERT_EQ(popup.size(), 1u);
    EXPECT_EQ(popup[0].kind, tb_menu_kind_edit);
    EXPECT_EQ(popup[0].text, "03:Anna") << "the full name, with its sort number";
    EXPECT_EQ(popup[0].action, "menu:popup:hide;" + ref(anna) + ":name:set:");
    EXPECT_EQ(popup[0].state, 1);
    EXPECT_EQ(tree->popup.menu->popup, tb_menu_popup_dialog);

    act(popup[0].action + "Bea");
    std::array<char, tb_service_name_size> name{};
    tb_service_get_name(anna, name, true);
    EXPECT_EQ(tb_text(name), "Bea");
    EXPECT_EQ(texts(tree->users.menu), std::vector<std::string>{"Bea"});
}

// Texts under "menu", known or not, never bring a command-not-found reply. A room command sent the
// same way is refused with error:command not found.
TEST_F(MenuTreeTest, MenuActionsAreHandledOthersAreNot) {
    add_tree();
    for (const char *text : {"menu:dance", "menu:popup:hide", "menu:paging:x:y", "menu"}) {
        const auto sent = act(text);
        EXPECT_FALSE(sent.logged("command not found")) << text;
        for (const auto &p : sent.with(tb_op_status_answer)) {
            const auto status = tb_msg_status_answer::decode(p);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(std::string(status->text).find("command not found"), std::string::npos)
                << text;
        }
    }
    bool refused = false;
    for (const auto &p : act("room:volume:plus").with(tb_op_status_answer)) {
        const auto status = tb_msg_status_answer::decode(p);
        refused = refused ||
                  std::string(status->text).find("error:command not found") != std::string::npos;
    }
    EXPECT_TRUE(refused) << "other modules are not the tree's";
}

// menu:paging with a window and a start is forwarded as a menu request to the service being
// browsed. A negative or missing start forwards nothing.
TEST_F(MenuTreeTest, PagingAndRefreshAskTheRightServices) {
    const tb_id music = serve(tb_class_source, "Music");
    add_tree();
    act("menu:browse:" + ref(music));
    const auto sent = act("menu:paging:4:100");
    std::vector<std::string> requests;
    for (const auto &p : sent.with(tb_op_menu_request))
        if (const auto r = tb_msg_menu_request::decode(p))
            requests.push_back(tb_id_text(get_id(p, tb_off_destination)) + " " +
                               std::to_string(r->window) + " " + std::to_string(r->code) + " " +
                               std::to_string(r->parameter));
    EXPECT_NE(std::find(requests.begin(), requests.end(), tb_id_text(music) + " 4 3 100"),
              requests.end());
    EXPECT_TRUE(act("menu:paging:4:-1").with(tb_op_menu_request).empty());
    EXPECT_TRUE(act("menu:paging:4").with(tb_op_menu_request).empty());
}

} // namespace
