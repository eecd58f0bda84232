// Menu items on their own: what each setter changes and marks, and the JSON
// object an item is sent as.

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "menu/tb_menu_item.hpp"
#include "menu/tb_menu_login.hpp"
#include "menu/tb_menu_player.hpp"
#include "net/net_fixture.hpp"

namespace {

// Owner of the items: relative actions are sent prefixed with its id text, id_text below.
const tb_id owner =
    tb_id_make_id(std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 1}, tb_class_source, 0);

// A freshly reset item of the kind; id 7 unless the case asks for another.
tb_menu_item make_item(std::uint32_t kind, std::int32_t id = 7) {
    tb_menu_item item;
    tb_menu_item_reset(item, id, kind);
    return item;
}

// The object as sent for window 4, with owner addressing relative actions; every expected text
// below assumes these two values.
std::string json_of(const tb_menu_item &item) {
    tb_menu_json json;
    return std::string(tb_menu_item_json(item, 4, owner, json));
}

// The decoded value of one member, or "<invalid>" when the object is not
// valid JSON.
std::string member(const std::string &text, std::string_view name) {
    // A null root means the text did not decode; a decoded object without the member reads
    // <missing>, so the two outcomes stay apart.
    const JsonPtr root = json_decode(text);
    if (!root)
        return "<invalid>";
    return std::string(json_get_string(root.get(), name).value_or("<missing>"));
}

struct action_case {
    const char *name;
    std::string action;
    std::string sent;
};

class ItemAction : public ::testing::TestWithParam<action_case> {};

// All three action members follow one rule: an action starting with # is sent as given, any other
// gets "#<owner id>:" in front, and what decodes back must equal the expected text.
TEST_P(ItemAction, EveryActionMemberIsAddressedAndEscaped) {
    auto item = make_item(tb_menu_kind_action);
    tb_menu_item_set_action(item, GetParam().action);
    tb_menu_item_set_icon_action(item, GetParam().action);
    tb_menu_item_set_popup_action(item, GetParam().action);
    const std::string text = json_of(item);
    for (const char *name : {"action", "icon_action", "popup_action"})
        EXPECT_EQ(member(text, name), GetParam().sent) << name << " in " << text;
}

// Defined after owner, so in-order initialization within this file gives it the built id before
// the parameter list below uses it.
const std::string id_text = tb_id_text(owner);

// Even an empty action gets the prefix, ending at the colon; quote, backslash and line feed of a
// received title survive the round trip while its tab is dropped, and a leading # alone keeps a
// received name from being prefixed.
INSTANTIATE_TEST_SUITE_P(Item, ItemAction,
                         ::testing::Values(action_case{"addressed", "#S0200000000010:stream:radio",
                                                       "#S0200000000010:stream:radio"},
                                           action_case{"relative", "play", "#" + id_text + ":play"},
                                           action_case{"empty", "", "#" + id_text + ":"},
                                           action_case{"received title", "browse:\"Hits\"\\\n2\t",
                                                       "#" + id_text + ":browse:\"Hits\"\\\n2"},
                                           action_case{"addressed received name", "#x\"y",
                                                       "#x\"y"}),
                         [](const auto &test) { return tb_test::case_name(test.param.name); });

struct escape_case {
    const char *name;
    std::string caption;
    std::string written; // as it appears between the quotes
};

class ItemEscape : public ::testing::TestWithParam<escape_case> {};

// A text item ends with its text member, so the escaped caption must be followed at once by the
// closing brace; decoding the object shows the escaping kept it valid JSON.
TEST_P(ItemEscape, CaptionIsWrittenEscaped) {
    auto item = make_item(tb_menu_kind_text);
    tb_menu_item_set_caption(item, GetParam().caption);
    const std::string text = json_of(item);
    EXPECT_NE(text.find("\"text\":\"" + GetParam().written + "\"}"), std::string::npos) << text;
    EXPECT_NE(member(text, "text"), "<invalid>") << text;
}

// Quote, backslash and line feed become two-character escapes; tab and other bytes below 0x20 are
// removed; whole UTF-8 sequences pass, while a lead byte before a plain character, a lone 0xFF and
// a three-byte sequence missing its last byte are each removed.
INSTANTIATE_TEST_SUITE_P(
    Item, ItemEscape,
    ::testing::Values(escape_case{"quote backslash line feed", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
                      escape_case{"tab and other controls dropped",
                                  "a\tb\x01\x1f"
                                  "c",
                                  "abc"},
                      escape_case{"utf8 kept", "K\xc3\xb6ln \xe2\x82\xac",
                                  "K\xc3\xb6ln \xe2\x82\xac"},
                      escape_case{"broken utf8 dropped", "a\xc3(b\xff\xe2\x82", "a(b"}),
    [](const auto &test) { return tb_test::case_name(test.param.name); });

// 62 plus the two bytes of the character make 64, one past the field, so whatever part of the
// character the field holds, the object may carry none of it.
TEST(Item, TextCutAtCapacityNeverSplitsACharacterInTheObject) {
    auto item = make_item(tb_menu_kind_button);
    // 62 ASCII bytes, then a two-byte character that the 63-byte field cuts.
    tb_menu_item_set_caption(item, std::string(62, 'a') + "\xc3\xb6");
    const std::string text = json_of(item);
    EXPECT_EQ(member(text, "text"), std::string(62, 'a'));
}

TEST(Item, SettersMarkOnlyRealChanges) {
    auto item = make_item(tb_menu_kind_action);
    tb_menu_item_set_caption(item, "Radio");
    EXPECT_EQ(item.publish, tb_menu_publish_now);
    // One setter call and whether it must raise publish to now.
    struct step {
        const char *what;
        void (*apply)(tb_menu_item &);
        bool marks;
    } steps[] = {
        {"same caption", [](tb_menu_item &i) { tb_menu_item_set_caption(i, "Radio"); }, false},
        {"caption with a tail past capacity equal after the cut",
         [](tb_menu_item &i) { tb_menu_item_set_caption(i, std::string("Radio\0x", 7)); }, false},
        {"new caption", [](tb_menu_item &i) { tb_menu_item_set_caption(i, "Radio 2"); }, true},
        {"same state", [](tb_menu_item &i) { tb_menu_item_set_state(i, 0); }, false},
        {"new state", [](tb_menu_item &i) { tb_menu_item_set_state(i, 1); }, true},
        {"url is not an action item's", [](tb_menu_item &i) { tb_menu_item_set_url(i, "x"); },
         false},
        {"checked is not an action item's",
         [](tb_menu_item &i) { tb_menu_item_set_checked(i, true); }, false},
    };
    // Each step starts from clean, so a mark can only come from that step; the 7-byte caption is
    // Radio, a NUL and x, and must count as unchanged, as must a url or checked set on an action
    // item.
    for (const auto &s : steps) {
        item.publish = tb_menu_publish_clean;
        s.apply(item);
        EXPECT_EQ(item.publish == tb_menu_publish_now, s.marks) << s.what;
    }
}

// A login record is compared with the stored one as a whole: the same record leaves the item
// clean, a change of any one field, here the password, marks it, and the object carries the
// password as set.
TEST(Item, RecordsAreComparedWhole) {
    auto item = make_item(tb_menu_kind_login);
    tb_menu_login login{};
    tb_menu_login_set_username(login, "anna");
    tb_menu_item_set_login(item, login);
    EXPECT_EQ(item.publish, tb_menu_publish_now);
    item.publish = tb_menu_publish_clean;
    tb_menu_item_set_login(item, login);
    EXPECT_EQ(item.publish, tb_menu_publish_clean);
    tb_menu_login_set_password(login, "secret");
    tb_menu_item_set_login(item, login);
    EXPECT_EQ(item.publish, tb_menu_publish_now);
    EXPECT_EQ(member(json_of(item), "password"), "secret");
}

// Icons are seven 0/1 characters, one per position, so position 9 changes nothing; a switch never
// set, like shuffle, is sent empty and a set one as yes or no, and the player's empty action still
// gets the owner prefix.
TEST(Item, PlayerIconsAndSwitches) {
    tb_menu_player player{};
    tb_menu_player_set_icon(player, 1, true);
    tb_menu_player_set_icon(player, 3, true);
    tb_menu_player_set_icon(player, 9, true); // no such position
    tb_menu_player_set_pause(player, true);
    tb_menu_player_set_repeat(player, false);
    tb_menu_player_set_line_1(player, "Song");
    tb_menu_player_set_service(player, "radio");
    auto item = make_item(tb_menu_kind_player, 0);
    tb_menu_item_set_player(item, player);
    const std::string text = json_of(item);
    EXPECT_EQ(text, "{\"window\":\"4\",\"opcode\":\"player\",\"item_id\":\"0\",\"action\":\"#" +
                        id_text +
                        ":\",\"icons\":\"0101000\",\"pause\":\"yes\",\"repeat\":\"no\","
                        "\"shuffle\":\"\",\"line_1\":\"Song\",\"line_2\":\"\",\"line_3\":\"\","
                        "\"service\":\"radio\"}\n");
    // Clearing position 1 keeps position 3, so icons change one position at a time.
    tb_menu_player_set_icon(player, 1, false);
    EXPECT_EQ(tb_text(player.icons), "0001000");
}

// Every kind is sent as valid JSON with its members in their order.
struct kind_case {
    std::uint32_t kind;
    std::string members; // after window, opcode
};

class ItemKind : public ::testing::TestWithParam<kind_case> {};

// Every kind is given a caption and an action, so members missing from a kind's list show the kind
// leaves them out; names are joined in the order json_children gives them.
TEST_P(ItemKind, ObjectHasTheKindsMembers) {
    auto item = make_item(GetParam().kind, 3);
    tb_menu_item_set_caption(item, "c");
    tb_menu_item_set_action(item, "#a");
    const std::string text = json_of(item);
    const JsonPtr root = json_decode(text);
    ASSERT_TRUE(root) << text;
    std::string names;
    for (const JsonNode *m : json_children(root.get()))
        names += (names.empty() ? "" : ",") + m->key;
    EXPECT_EQ(names, "window,opcode," + GetParam().members);
}

// Artwork, busy and path send no item_id; password, login and check name their text caption rather
// than text; cases are named Kind plus the kind's number.
INSTANTIATE_TEST_SUITE_P(
    Item, ItemKind,
    ::testing::Values(
        kind_case{tb_menu_kind_text, "item_id,text"},
        kind_case{tb_menu_kind_action,
                  "item_id,text,action,image,state,info,icon,icon_action,popup_action"},
        kind_case{tb_menu_kind_slider, "item_id,text,action,min,max,pos,unit"},
        kind_case{tb_menu_kind_artwork, "image"}, kind_case{tb_menu_kind_busy, "state"},
        kind_case{tb_menu_kind_event, "item_id,action,mode,time,days,volume"},
        kind_case{tb_menu_kind_choice, "item_id,text,action,selected"},
        kind_case{tb_menu_kind_button, "item_id,text,action"},
        kind_case{tb_menu_kind_edit, "item_id,text,action,state"},
        kind_case{tb_menu_kind_caption, "item_id,text"}, kind_case{tb_menu_kind_spacer, "item_id"},
        kind_case{tb_menu_kind_rocker, "item_id,text,action"},
        kind_case{tb_menu_kind_password, "item_id,caption,action,password"},
        kind_case{tb_menu_kind_player,
                  "item_id,action,icons,pause,repeat,shuffle,line_1,line_2,line_3,service"},
        kind_case{tb_menu_kind_path, "text"},
        kind_case{tb_menu_kind_login, "item_id,caption,action,username,password"},
        kind_case{tb_menu_kind_check, "item_id,caption,action,checked"},
        kind_case{tb_menu_kind_link, "item_id,text,action,url"}),
    [](const auto &test) { return "Kind" + std::to_string(test.param.kind); });

// Quotes and backslashes each escape to two characters, so every member at capacity doubles; the
// object then does not fit, and the call returns an empty text and leaves json.length above
// tb_menu_json_max.
TEST(Item, EscapedMembersCannotOverflowTheObject) {
    // Every text of an action item at capacity and doubled by escaping.
    auto item = make_item(tb_menu_kind_action);
    tb_menu_item_set_caption(item, std::string(100, '"'));
    tb_menu_item_set_action(item, std::string(200, '\\'));
    tb_menu_item_set_image(item, std::string(400, '"'));
    tb_menu_item_set_info(item, std::string(100, '"'));
    tb_menu_item_set_icon(item, std::string(100, '"'));
    tb_menu_item_set_icon_action(item, std::string(100, '"'));
    tb_menu_item_set_popup_action(item, std::string(100, '"'));
    tb_menu_json json;
    EXPECT_TRUE(tb_menu_item_json(item, 4, owner, json).empty());
    EXPECT_GT(json.length, tb_menu_json_max);
}

} // namespace
