// The menu module over the LAN core without a network: a menu task of a
// source service, watched by peers whose requests arrive through the socket
// sink, with the answers it sends decoded back into JSON objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "menu/tb_menu.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_msg_menu.hpp"

namespace {

using tb_test::packet_bytes;

// Drives one menu of a source service through the LAN fixture. Requests are built as peer packets
// and fed in with receive, and the fixture's clock advances with run_ms. The menu-answer packets
// taken afterwards are split into newline-terminated JSON objects and reduced to labels or member
// maps for comparison. MenuTest's SetUp creates the menu and installs list_proc, which refills the
// items from the entries vector whenever the update flag is set. Tests therefore change entries
// and call tb_menu_update to cause a rebuild. The parameterised suites derive from MenuTest to
// share this setup.
constexpr std::array<std::uint8_t, 6> own_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::uint32_t window = tb_menu_window_browser;

// Builds the id of a guest menu from a fixed MAC whose last byte is device. The index is reduced
// modulo 36 before the cast, so indices 0 and 36 give the same id for one device. That is why the
// guest-capacity test varies the device byte as well.
tb_id guest_id(int index, std::uint8_t device = 0x42) {
    const std::array<std::uint8_t, 6> mac = {0x02, 0x00, 0x00, 0x00, 0x01, device};
    return tb_id_make_id(mac, tb_class_menu, static_cast<std::uint8_t>(index % 36));
}

// One JSON object of an answer, its members as the texts they carry.
struct object {
    // Member values keyed by member name. parse_object expects every member to be a JSON string,
    // so numbers such as item_count are already text here, for example "2".
    std::map<std::string, std::string> members;
    // The raw line the object was parsed from, kept for exact-text comparisons such as the
    // first-build test's.
    std::string text;

    // Returns "<missing>" rather than an empty string for an absent member. A missing member then
    // never compares equal to one that is present but empty, such as an unset icon.
    std::string operator[](const std::string &name) const {
        const auto it = members.find(name);
        return it == members.end() ? std::string("<missing>") : it->second;
    }
    std::string opcode() const { return (*this)["opcode"]; }
    // "action:3" for a list item, the opcode alone for the others.
    std::string label() const {
        // Objects with opcode "player" keep the bare opcode even when they carry an item_id, so
        // only list items are told apart by index.
        return members.count("item_id") && opcode() != "player"
                   ? opcode() + ":" + (*this)["item_id"]
                   : opcode();
    }
};

// Decodes one line and copies each top-level member's string value. A failed decode is reported as
// a non-fatal expectation and yields an object holding only its text, so the calling test goes on
// and later lookups give "<missing>".
object parse_object(const std::string &text) {
    object o{{}, text};
    const JsonPtr root = json_decode(text);
    EXPECT_TRUE(root && root->tag == JsonTag::object) << "not a JSON object: " << text;
    if (!root)
        return o;
    for (const JsonNode *member : json_children(root.get())) {
        EXPECT_EQ(member->tag, JsonTag::string) << member->key << " in " << text;
        o.members[member->key] = member->value.string;
    }
    return o;
}

// One decoded menu answer: the destination id from the packet header, the id and window carried in
// the message, and the objects of its text in order.
struct answer {
    tb_id destination;
    tb_id id;
    std::uint16_t window;
    std::vector<object> objects;
};

answer decode_answer(const packet_bytes &packet) {
    // The destination is read from the raw header before decoding, so it is filled in even when
    // the message fails to decode.
    answer a{get_id(packet, tb_off_destination), {}, 0, {}};
    const auto msg = tb_msg_menu_answer::decode(packet);
    EXPECT_TRUE(msg.has_value());
    if (!msg)
        return a;
    a.id = msg->id;
    a.window = msg->window;
    std::string_view text = msg->text;
    // The text must be empty or end in a newline, because the loop below takes one object per
    // newline-terminated line.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Each line must close with its object's brace, which catches a line that stops inside an
        // object.
        EXPECT_EQ(text[end - 1], '}');
        a.objects.push_back(parse_object(std::string(text.substr(0, end))));
        // Drops the line and its newline. For "{a}\n{b}\n" the loop yields two objects and ends
        // with the text empty.
        text.remove_prefix(end + 1);
    }
    return a;
}

// The contents of one action item as list_proc writes it: caption, info and action text.
struct entry {
    std::string caption;
    std::string info;
    std::string action;
};

class MenuTest : public tb_test::NetFixture {
  protected:
    // The owner is built from own_mac with class source and index 0, and request() later uses it
    // as the packet destination. The window and procedure are set before any request, so requests
    // for this window reach the menu and every rebuild goes through list_proc with this fixture as
    // context.
    void SetUp() override {
        NetFixture::SetUp();
        owner = tb_id_make_id(own_mac, tb_class_source, 0);
        menu = tb_menu_add(owner);
        ASSERT_NE(menu, nullptr);
        tb_menu_set_window(*menu, window);
        tb_menu_set_proc(*menu, list_proc, this);
    }

    // Called by the menu with the fixture as context. It counts calls and mirrors busy_now on
    // every call, but rebuilds items only when the update flag is set. The rebuild sets the count
    // first, moves the index to 0 and appends one action item per entry, so entry i becomes item
    // i.
    static void list_proc(void *context, tb_menu &menu) {
        auto &self = *static_cast<MenuTest *>(context);
        ++self.calls;
        tb_menu_set_busy(menu, self.busy_now);
        if (!tb_menu_test_flag(menu, tb_menu_flag_update))
            return;
        tb_menu_set_item_count(menu, static_cast<int>(self.entries.size()));
        tb_menu_set_item_index(menu, 0);
        for (const auto &e : self.entries) {
            auto &item = tb_menu_new_item(menu, tb_menu_kind_action);
            tb_menu_item_set_caption(item, e.caption);
            tb_menu_item_set_info(item, e.info);
            tb_menu_item_set_action(item, e.action);
        }
    }

    // Replaces entries with n items. For example, set_entries(2) gives "entry 0" with "play:0" and
    // "entry 1" with "play:1", all with info "info". The change reaches the menu only at the next
    // rebuild.
    void set_entries(int n) {
        entries.clear();
        for (int i = 0; i < n; ++i)
            entries.push_back({"entry " + std::to_string(i), "info", "play:" + std::to_string(i)});
    }

    // Feeds a menu request from guest into the core as if it had been received. It is addressed to
    // the owner and carried by the peer device, and the window is narrowed to the 16 bits the
    // message holds.
    void request(tb_id guest, std::uint16_t code, std::uint16_t parameter = 0,
                 std::uint32_t to_window = window) {
        receive(tb_test::peer_packet(
            tb_msg_menu_request{guest, static_cast<std::uint16_t>(to_window), code, parameter},
            owner, tb_test::peer_device()));
    }

    // Decodes every menu-answer packet taken from the fixture, in the order they were taken.
    std::vector<answer> take_answers() {
        std::vector<answer> out;
        for (const auto &p : take(tb_op_menu_answer))
            out.push_back(decode_answer(p));
        return out;
    }

    // The labels of every object sent since the last call, in order.
    std::vector<std::string> take_labels() {
        std::vector<std::string> labels;
        for (const auto &a : take_answers())
            for (const auto &o : a.objects)
                labels.push_back(o.label());
        return labels;
    }

    // Flattens all answers taken so far into one object list. It loses which answer each object
    // came from, which the busy and popup tests do not need.
    std::vector<object> take_objects() {
        std::vector<object> objects;
        for (const auto &a : take_answers())
            objects.insert(objects.end(), a.objects.begin(), a.objects.end());
        return objects;
    }

    // A watched list of n entries, already sent once.
    void watched_list(int n) {
        set_entries(n);
        request(guest_id(1), tb_menu_code_keep);
        // Runs long enough for the first send, longer for longer lists. For n = 300 that is 3 *
        // (30 + 5) = 105 ms. The take that follows discards this first build, so a test sees only
        // what comes after.
        run_ms(3 * (n / 10 + 5));
        (void)take();
    }

    // Id of the menu's service. It is the destination of request() and the id every answer must
    // carry.
    tb_id owner{};
    tb_menu *menu = nullptr;
    std::vector<entry> entries;
    // Read by list_proc on every call and passed to tb_menu_set_busy, so a test can switch the
    // busy state between ticks.
    bool busy_now = false;
    // Counts list_proc invocations across the test.
    int calls = 0;
};

// Turns a brace list into a vector, so expected label lists compare with EXPECT_EQ against
// take_labels.
std::vector<std::string> labels(std::initializer_list<std::string> list) {
    return list;
}

// One rebuild scenario: a change applied to the three watched entries and the labels the rebuild
// is expected to send.
struct change_case {
    const char *name;
    void (*change)(std::vector<entry> &entries);
    std::vector<std::string> expected;
};

// The expected labels follow what changed. An identical rebuild sends nothing, and a changed info
// sends only that item and a publish. A change in count starts with prepare and resends every
// remaining item before the publish.
const change_case change_cases[] = {
    {"identical rebuild", [](std::vector<entry> &) {}, {}},
    {"one info changed", [](std::vector<entry> &e) { e[1].info = "changed"; },
     labels({"action:1", "publish"})},
    {"entry appended",
     [](std::vector<entry> &e) {
         e.push_back({"new", "", "x"});
     },
     labels({"prepare", "action:0", "action:1", "action:2", "action:3", "publish"})},
    {"entry removed", [](std::vector<entry> &e) { e.pop_back(); },
     labels({"prepare", "action:0", "action:1", "publish"})},
};

class MenuChange : public MenuTest, public ::testing::WithParamInterface<change_case> {};

// Lets the first build of three entries go out, applies the case's change, forces a rebuild and
// compares the labels sent within 30 ms.
TEST_P(MenuChange, RebuildSendsOnlyWhatChanged) {
    watched_list(3);
    GetParam().change(entries);
    tb_menu_update(*menu);
    run_ms(30);
    EXPECT_EQ(take_labels(), GetParam().expected);
}

// Names each instance from the case's name through tb_test::case_name.
INSTANTIATE_TEST_SUITE_P(Menu, MenuChange, ::testing::ValuesIn(change_cases),
                         [](const auto &test) { return tb_test::case_name(test.param.name); });

// Two entries give four objects in one answer: prepare, items 0 and 1, and publish. The answer
// goes to the one guest and carries the owner as its id.
TEST_F(MenuTest, FirstBuildSendsPrepareItemsAndPublishToItsGuest) {
    set_entries(2);
    request(guest_id(1), tb_menu_code_keep);
    run_ms(9);
    const auto answers = take_answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].destination, guest_id(1));
    EXPECT_EQ(answers[0].id, owner);
    EXPECT_EQ(answers[0].window, window);
    const auto &objects = answers[0].objects;
    ASSERT_EQ(objects.size(), 4u);
    // Every value is a JSON string, numbers included. item_count equals the entry count, and
    // locale is empty.
    EXPECT_EQ(objects[0].text, "{\"window\":\"4\",\"opcode\":\"prepare\",\"item_count\":\"2\","
                               "\"url\":\"http://10.213.0.1/tamber/\",\"locale\":\"\"}");
    // The action member is "#" plus the owner's id text, a colon and the entry's action.
    // icon_action and popup_action carry the same prefix with nothing after the colon, because
    // list_proc sets neither.
    EXPECT_EQ(objects[2].text,
              "{\"window\":\"4\",\"opcode\":\"action\",\"item_id\":\"1\",\"text\":\"entry 1\","
              "\"action\":\"#" +
                  tb_id_text(owner) +
                  ":play:1\",\"image\":\"\",\"state\":\"0\",\"info\":\"info\",\"icon\":\"\","
                  "\"icon_action\":\"#" +
                  tb_id_text(owner) + ":\",\"popup_action\":\"#" + tb_id_text(owner) + ":\"}");
    // popup is "0" here. After tb_menu_popup it reads "2" until the popup lapses, as the popup
    // test checks.
    EXPECT_EQ(objects[3].text, "{\"window\":\"4\",\"opcode\":\"publish\",\"scroll_id\":\"-1\","
                               "\"popup\":\"0\"}");
}

// A quiet menu does not look at its items each tick; a change made from
// outside its procedure (a setter, a page, a static item) is still sent,
// whatever the cursor's place in a long list.
TEST_F(MenuTest, ChangesAfterAQuietSpellAreSentWithinARound) {
    // A 300-item list, then 3 s without changes. The keep request renews the guest, and whatever
    // it brings is discarded.
    watched_list(300);
    run_ms(3000);
    request(guest_id(1), tb_menu_code_keep);
    (void)take();

    // Items 7 and 290 lie far apart in the list. Both must arrive within 3 * 31 = 93 ms, each with
    // its own publish, in either order; hence the sort.
    tb_menu_item_set_info(tb_menu_get_item(*menu, 7), "late");
    tb_menu_item_set_info(tb_menu_get_item(*menu, 290), "later");
    run_ms(3 * 31);
    auto sent = take_labels();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, labels({"action:290", "action:7", "publish", "publish"}));

    // A path set from outside the procedure goes out alone, with no publish after it.
    tb_menu_set_path(*menu, "Radio");
    run_ms(9);
    EXPECT_EQ(take_labels(), labels({"path"}));

    run_ms(3000);
    request(guest_id(1), tb_menu_code_keep);
    (void)take();
    // After a second quiet spell, a change in the middle of the list yields exactly its item and
    // one publish.
    tb_menu_item_set_info(tb_menu_get_item(*menu, 150), "at last");
    run_ms(3 * 31);
    EXPECT_EQ(take_labels(), labels({"action:150", "publish"}));
}

// The number of guests that request, the answers expected within 9 ms, and whether those answers
// go to the broadcast id.
struct guests_case {
    int guests;
    int answers;
    bool broadcast;
};

class MenuGuests : public MenuTest, public ::testing::WithParamInterface<guests_case> {};

// One guest gets answers addressed to itself. Two guests share one answer sent to tb_id_broadcast
// instead of one answer each.
TEST_P(MenuGuests, AnswersGoToTheOneGuestOrToAll) {
    set_entries(1);
    for (int i = 0; i < GetParam().guests; ++i)
        request(guest_id(i), tb_menu_code_keep);
    run_ms(9);
    const auto answers = take_answers();
    ASSERT_EQ(static_cast<int>(answers.size()), GetParam().answers);
    for (const auto &a : answers)
        EXPECT_EQ(a.destination, GetParam().broadcast ? tb_id_broadcast() : guest_id(0));
    // Without guests the text is discarded, not kept for a later guest.
    if (GetParam().guests == 0) {
        request(guest_id(0), tb_menu_code_keep);
        run_ms(9);
        EXPECT_TRUE(take_answers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuGuests,
                         ::testing::Values(guests_case{0, 0, false}, guests_case{1, 1, false},
                                           guests_case{2, 1, true}),
                         [](const auto &test) {
                             return std::to_string(test.param.guests) + "Guests";
                         });

// Fills every guest slot, each with its own device byte, because guest_id folds the index modulo
// 36. The next new guest is refused with exactly one syslog line, and the count stays at capacity.
TEST_F(MenuTest, SixtyFifthGuestIsRefusedAndTheOthersKeepTheirAnswers) {
    set_entries(1);
    for (int i = 0; i < tb_menu_guest_capacity; ++i)
        request(guest_id(i, static_cast<std::uint8_t>(i)), tb_menu_code_keep);
    (void)take();
    // Device byte 0xEE makes this id differ from those added above.
    request(guest_id(0, 0xEE), tb_menu_code_keep);
    std::vector<std::string> logged;
    for (const auto &p : take(tb_op_syslog))
        logged.push_back(syslog_text(p));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("insert_guest:unable to add new guest"), std::string::npos)
        << logged[0];
    EXPECT_EQ(menu->guest_count, tb_menu_guest_capacity);
    // A known guest is refreshed, not refused.
    request(guest_id(5, 5), tb_menu_code_keep);
    EXPECT_TRUE(take(tb_op_syslog).empty());
    run_ms(9);
    const auto answers = take_answers();
    ASSERT_EQ(answers.size(), 1u);
    // With every slot taken, the answer goes to broadcast, as it does for any group of guests.
    EXPECT_EQ(answers[0].destination, tb_id_broadcast());
}

// A keep request registers the guest. It is still there 19003 ms later and gone by 22003 ms, so
// the timeout without renewal lies between the two.
TEST_F(MenuTest, GuestsTimeOutWithoutKeepRequests) {
    request(guest_id(1), tb_menu_code_keep);
    run_ms(3);
    ASSERT_EQ(menu->guest_count, 1);
    run_ms(19000);
    EXPECT_EQ(menu->guest_count, 1);
    run_ms(3000);
    EXPECT_EQ(menu->guest_count, 0);
}

// With 250 entries and a path, the first send is complete: the last item and the path each arrive
// once.
TEST_F(MenuTest, RefreshSendsStaticsAndFirstPageThenPagesOnRequest) {
    set_entries(250);
    tb_menu_set_path(*menu, "Radio");
    request(guest_id(1), tb_menu_code_keep);
    run_ms(200);
    auto first = take_labels();
    EXPECT_EQ(std::count(first.begin(), first.end(), "action:249"), 1);
    EXPECT_EQ(std::count(first.begin(), first.end(), "path"), 1);

    // A refresh resends prepare, then the path as the first object after it, then only the first
    // 100 items in order, then a publish.
    request(guest_id(1), tb_menu_code_refresh);
    run_ms(200);
    auto refreshed = take_labels();
    ASSERT_FALSE(refreshed.empty());
    EXPECT_EQ(refreshed[0], "prepare");
    EXPECT_EQ(refreshed[1], "path");
    EXPECT_EQ(refreshed.back(), "publish");
    std::vector<std::string> items;
    std::copy_if(refreshed.begin(), refreshed.end(), std::back_inserter(items),
                 [](const std::string &l) { return l.rfind("action:", 0) == 0; });
    ASSERT_EQ(items.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(items[static_cast<std::size_t>(i)], "action:" + std::to_string(i));

    calls = 0;
    // Paging with parameter 100 moves the page start within receive itself, before any tick runs.
    request(guest_id(1), tb_menu_code_page, 100);
    EXPECT_EQ(tb_menu_get_page_start(*menu), 100);
    run_ms(200);
    auto paged = take_labels();
    items.clear();
    std::copy_if(paged.begin(), paged.end(), std::back_inserter(items),
                 [](const std::string &l) { return l.rfind("action:", 0) == 0; });
    // The transmitter goes on from where it was, so the page may arrive
    // rotated; it arrives whole and alone.
    std::vector<std::string> page;
    // The expected page holds items 100 to 199. Both lists are sorted as strings, since only the
    // set of items is fixed.
    for (int i = 100; i < 200; ++i)
        page.push_back("action:" + std::to_string(i));
    std::sort(items.begin(), items.end());
    std::sort(page.begin(), page.end());
    EXPECT_EQ(items, page);
    EXPECT_EQ(paged.back(), "publish");
}

// A request for another window, and one addressed to the same device's source index 1 instead of
// 0, both leave the guest count at zero.
TEST_F(MenuTest, RequestsForAnotherWindowOrMenuAreIgnored) {
    set_entries(1);
    request(guest_id(1), tb_menu_code_keep, 0, tb_menu_window_playing);
    receive(tb_test::peer_packet(tb_msg_menu_request{guest_id(2), window, tb_menu_code_keep, 0},
                                 tb_id_make_id(own_mac, tb_class_source, 1),
                                 tb_test::peer_device()));
    EXPECT_EQ(menu->guest_count, 0);
    // The broadcast id reaches every menu of the window.
    receive(tb_test::peer_packet(tb_msg_menu_request{guest_id(3), window, tb_menu_code_keep, 0},
                                 tb_id_broadcast(), tb_test::peer_device()));
    EXPECT_EQ(menu->guest_count, 1);
}

// How long list_proc reports busy, and whether a busy object should have been sent by then.
struct busy_case {
    std::uint32_t busy_ms;
    bool shown;
};

class MenuBusy : public MenuTest, public ::testing::WithParamInterface<busy_case> {};

// Busy for 300 ms shows nothing. Busy for 500 ms sends one busy object during the spell, then one
// with state "0" 100 to 110 ms after busy_now is cleared.
TEST_P(MenuBusy, IndicatorShowsAfter400MsAndGoesOff100MsAfterTheLastCall) {
    watched_list(1);
    busy_now = true;
    run_ms(GetParam().busy_ms);
    busy_now = false;
    const auto before = take_objects();
    EXPECT_EQ(std::count_if(before.begin(), before.end(),
                            [](const object &o) { return o.opcode() == "busy"; }),
              GetParam().shown ? 1 : 0);
    std::vector<std::string> states;
    std::uint32_t off_after = 0;
    // Polls in 3 ms steps for 300 ms and records each busy state sent. off_after is the elapsed
    // time at the end of the step that brought "0".
    for (std::uint32_t t = 0; t < 300; t += 3) {
        run_ms(3);
        for (const auto &o : take_objects()) {
            if (o.opcode() != "busy")
                continue;
            states.push_back(o["state"]);
            if (o["state"] == "0")
                off_after = t + 3;
        }
    }
    if (!GetParam().shown) {
        EXPECT_TRUE(states.empty());
        return;
    }
    EXPECT_EQ(states, std::vector<std::string>({"0"}));
    EXPECT_GE(off_after, 100u);
    EXPECT_LE(off_after, 110u);
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuBusy,
                         ::testing::Values(busy_case{300, false}, busy_case{500, true}),
                         [](const auto &test) {
                             return "Busy" + std::to_string(test.param.busy_ms) + "Ms";
                         });

// While busy stays on for 600 ms, exactly one busy object with state "1" is sent. It arrives in
// the 3 ms step that ends between 400 and 410 ms.
TEST_F(MenuTest, BusyShownOnceAfterTheDelay) {
    watched_list(1);
    busy_now = true;
    std::vector<std::string> states;
    std::uint32_t shown_at = 0;
    for (std::uint32_t t = 0; t < 600; t += 3) {
        run_ms(3);
        for (const auto &o : take_objects())
            if (o.opcode() == "busy") {
                states.push_back(o["state"]);
                shown_at = t + 3;
            }
    }
    EXPECT_EQ(states, std::vector<std::string>({"1"}));
    EXPECT_GE(shown_at, 400u);
    EXPECT_LE(shown_at, 410u);
}

// A choice of quote characters doubles in length when escaped, so its JSON line is longer than one
// object may be. The object is dropped with a single syslog line giving the full length, and the
// text item after it is still sent.
TEST_F(MenuTest, OverLongObjectIsDroppedAndLoggedWithItsTrueLength) {
    tb_menu_set_proc(
        *menu,
        [](void *, tb_menu &m) {
            if (!tb_menu_test_flag(m, tb_menu_flag_update))
                return;
            tb_menu_set_item_count(m, 2);
            tb_menu_set_item_index(m, 0);
            tb_menu_choice choice{};
            // Fills all but the last char, so the value-initialised terminator stays in place.
            std::fill_n(choice.text.begin(), choice.text.size() - 1, '"');
            tb_menu_item_set_choice(tb_menu_new_item(m, tb_menu_kind_choice), choice);
            tb_menu_item_set_caption(tb_menu_new_item(m, tb_menu_kind_text), "next");
        },
        nullptr);
    request(guest_id(1), tb_menu_code_keep);
    run_ms(9);
    // The choices are escaped into as many pairs as the member area holds.
    std::string escaped;
    for (int i = 0; i < 511; ++i)
        escaped += "\\\"";
    // full includes the trailing newline, and its size is the length the log line must report.
    const std::string full =
        "{\"window\":\"4\",\"opcode\":\"choice\",\"item_id\":\"0\",\"text\":\"" + escaped +
        "\",\"action\":\"#" + tb_id_text(owner) + ":\",\"selected\":\"0\"}\n";
    std::vector<std::string> logged;
    std::vector<std::string> sent;
    // Reads both logs and answers from one take, telling them apart by opcode.
    for (const auto &p : take()) {
        if (get_u16be(p, tb_off_opcode) == tb_op_syslog)
            logged.push_back(syslog_text(p));
        if (get_u16be(p, tb_off_opcode) == tb_op_menu_answer)
            for (const auto &o : decode_answer(p).objects)
                sent.push_back(o.label());
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("json_end:json string too long (" + std::to_string(full.size()) +
                             " characters)"),
              std::string::npos)
        << logged[0];
    // The choice at item 0 is absent, and the text item keeps its index 1.
    EXPECT_EQ(sent, labels({"prepare", "text:1", "publish"}));
    // The item stays clean until it changes.
    tb_menu_update(*menu);
    run_ms(9);
    EXPECT_TRUE(take().empty());
}

// Opening a dialog popup at once sends one menu request with code popup from the owner to the
// broadcast id. The next tick sends one object with popup "2". After 10 s the popup has lapsed, so
// the publish after the next changed item carries "0".
TEST_F(MenuTest, PopupNoticesWatchersAndLastsTenSeconds) {
    watched_list(1);
    tb_menu_popup(*menu, tb_menu_popup_dialog);
    const auto notices = take(tb_op_menu_request);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(get_id(notices[0], tb_off_destination), tb_id_broadcast());
    const auto notice = tb_msg_menu_request::decode(notices[0]);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->requester, owner);
    EXPECT_EQ(notice->window, window);
    EXPECT_EQ(notice->code, tb_menu_code_popup);
    run_ms(3);
    auto objects = take_objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["popup"], "2");
    run_ms(10000);
    entries[0].info = "changed";
    tb_menu_update(*menu);
    run_ms(3);
    objects = take_objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1]["popup"], "0");
}

// With a dialog popup open, a single 3 ms tick sends 200 of the 300 new items.
TEST_F(MenuTest, DialogSendsUpTo200ItemsPerTick) {
    set_entries(300);
    request(guest_id(1), tb_menu_code_keep);
    tb_menu_popup(*menu, tb_menu_popup_dialog);
    (void)take();
    run_ms(3);
    const auto sent = take_labels();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string &l) { return l.rfind("action:", 0) == 0; }),
              200);
}

TEST_F(MenuTest, MenusShareTheItemsSentPerTickAndEachSendsAllOfItsOwn) {
    // Twelve watched menus whose 100 items are all new at once (as every
    // guest's rooms list after a room is added): no tick sends more items
    // than the menus share, and every item of every menu arrives.
    set_entries(100);
    std::vector<tb_id> owners{owner};
    // Eleven more menus of the same device, indices 1 to 11, share list_proc and the same entries,
    // so each builds 100 items.
    for (std::uint8_t m = 1; m < 12; ++m) {
        owners.push_back(tb_id_make_id(own_mac, tb_class_source, m));
        tb_menu &other = *tb_menu_add(owners.back());
        tb_menu_set_window(other, window);
        tb_menu_set_proc(other, list_proc, this);
    }
    for (const tb_id target : owners)
        receive(tb_test::peer_packet(tb_msg_menu_request{guest_id(1),
                                                         static_cast<std::uint16_t>(window),
                                                         tb_menu_code_keep, 0},
                                     target, tb_test::peer_device()));
    std::map<std::string, std::set<std::string>> items; // menu -> item ids
    int most = 0;
    // 600 ms in 3 ms ticks. sent counts the action objects of one tick across all menus, and most
    // keeps the largest such count.
    for (int tick = 0; tick < 200; ++tick) {
        run_ms(3);
        int sent = 0;
        for (const auto &a : take_answers())
            for (const auto &o : a.objects)
                if (o.opcode() == "action") {
                    ++sent;
                    items[tb_id_text(a.id)].insert(o["item_id"]);
                }
        most = std::max(most, sent);
    }
    EXPECT_LE(most, 64);
    // Every menu must appear, and each must have sent all 100 of its distinct item ids.
    ASSERT_EQ(items.size(), owners.size());
    for (const auto &[menu_id, ids] : items)
        EXPECT_EQ(ids.size(), 100u) << menu_id;
}

// tb_menu_request and tb_menu_paging send nothing to the unknown id. To a known target each sends
// one fixed-size request: refresh with parameter 0, and paging as code page with its start as
// parameter and its own window.
TEST_F(MenuTest, RequestAndPagingAreSentToKnownTargetsOnly) {
    const tb_id target = tb_id_make_id(own_mac, tb_class_source, 2);
    tb_menu_request(guest_id(1), tb_id_unknown(), window, tb_menu_code_refresh);
    tb_menu_paging(guest_id(1), tb_id_unknown(), window, 100);
    EXPECT_TRUE(take(tb_op_menu_request).empty());
    tb_menu_request(guest_id(1), target, window, tb_menu_code_refresh);
    tb_menu_paging(guest_id(1), target, tb_menu_window_playing, 200);
    const auto sent = take(tb_op_menu_request);
    ASSERT_EQ(sent.size(), 2u);
    const tb_msg_menu_request expected[] = {
        {guest_id(1), window, tb_menu_code_refresh, 0},
        {guest_id(1), tb_menu_window_playing, tb_menu_code_page, 200}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(get_id(sent[i], tb_off_destination), target);
        EXPECT_EQ(sent[i].size(), tb_msg_menu_request::size);
        const auto got = tb_msg_menu_request::decode(sent[i]);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->requester, expected[i].requester);
        EXPECT_EQ(got->window, expected[i].window);
        EXPECT_EQ(got->code, expected[i].code);
        EXPECT_EQ(got->parameter, expected[i].parameter);
    }
}

// Counts the non-null entries of the block table, which is the item storage actually allocated.
int allocated_blocks(const tb_menu &m) {
    return static_cast<int>(
        std::count_if(m.blocks.begin(), m.blocks.end(), [](auto *b) { return b != nullptr; }));
}

// No blocks before anything is built, one for 10 items and three for 40. Shrinking to 5 and
// growing back to 40 stays at three, and so does raising the count to capacity without making
// items.
TEST_F(MenuTest, StorageFollowsTheItemsUsed) {
    EXPECT_EQ(allocated_blocks(*menu), 0);
    watched_list(10);
    EXPECT_EQ(allocated_blocks(*menu), 1);
    set_entries(40);
    tb_menu_update(*menu);
    run_ms(30);
    EXPECT_EQ(allocated_blocks(*menu), 3);
    // Shrinking and growing again within what was used allocates nothing.
    set_entries(5);
    tb_menu_update(*menu);
    run_ms(30);
    set_entries(40);
    tb_menu_update(*menu);
    run_ms(30);
    EXPECT_EQ(allocated_blocks(*menu), 3);
    // A large count alone costs nothing until items are made.
    tb_menu_set_item_count(*menu, tb_menu_item_capacity);
    EXPECT_EQ(allocated_blocks(*menu), 3);
}

// With the index at the last slot, the first new item fills that slot. Every further one returns
// the spare slot past capacity, whatever kind is asked for. That spare slot is also what
// tb_menu_static_item gives for a button, and the count stays at capacity.
TEST_F(MenuTest, NewItemBeyondCapacityIsTheSpareSlot) {
    tb_menu_set_item_count(*menu, tb_menu_item_capacity);
    tb_menu_set_item_index(*menu, tb_menu_item_capacity - 1);
    auto &last = tb_menu_new_item(*menu, tb_menu_kind_text);
    auto &beyond = tb_menu_new_item(*menu, tb_menu_kind_text);
    auto &further = tb_menu_new_item(*menu, tb_menu_kind_button);
    EXPECT_EQ(&last, &tb_menu_get_item(*menu, tb_menu_item_capacity - 1));
    EXPECT_EQ(&beyond, &tb_menu_get_item(*menu, tb_menu_item_capacity));
    EXPECT_EQ(&further, &beyond);
    EXPECT_EQ(&beyond, &tb_menu_static_item(*menu, tb_menu_kind_button));
    EXPECT_EQ(tb_menu_get_item_count(*menu), tb_menu_item_capacity);
}

// Making an item of the same kind again at the same index returns that item with its publish state
// and caption kept. A different kind resets the item to publish now with an empty text.
TEST_F(MenuTest, NewItemGrowsTheCountAndKeepsAnItemOfTheSameKind) {
    tb_menu_set_item_index(*menu, 0);
    auto &item = tb_menu_new_item(*menu, tb_menu_kind_edit);
    tb_menu_item_set_caption(item, "name");
    EXPECT_EQ(tb_menu_get_item_count(*menu), 1);
    item.publish = tb_menu_publish_clean;
    tb_menu_set_item_index(*menu, 0);
    auto &same = tb_menu_new_item(*menu, tb_menu_kind_edit);
    EXPECT_EQ(&same, &item);
    EXPECT_EQ(same.publish, tb_menu_publish_clean);
    EXPECT_EQ(tb_text(same.fields.edit.text), "name");
    tb_menu_set_item_index(*menu, 0);
    auto &other = tb_menu_new_item(*menu, tb_menu_kind_button);
    EXPECT_EQ(other.publish, tb_menu_publish_now);
    EXPECT_EQ(tb_text(other.fields.button.text), "");
}

} // namespace
