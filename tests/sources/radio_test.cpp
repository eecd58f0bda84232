// The radio list: its built-in stations, its manifest section and its menus.

#include <gtest/gtest.h>

#include <string>

#include "sources/radio_stations.hpp"
#include "sources/source_fixture.hpp"

namespace {

// Fixture over the radio playlist; stored_section looks up setup, then radio, in a published
// document.
class RadioTest : public tb_test::SourceFixture {
  protected:
    playlist &radio() { return list_of(radio_stream); }

    const JsonNode *stored_section(const JsonPtr &doc) {
        return json_find_member(json_find_member(doc.get(), "setup"), "radio");
    }
};

// A new service holds the 42 built-in stations, and station_size is published as 256. Each sampled
// row is checked in the defaults table, the playlist and the published section. Covers are stored
// bare, and only the playlist puts coverart/radio/ before them.
TEST_F(RadioTest, ANewServiceGetsTheBuiltInStations) {
    ASSERT_EQ(radio().count, 42);
    const struct {
        int row;
        const char *name, *cover;
    } rows[] = {{1, "SRF 1", "srf1.png"},         {2, "SRF 2", "srf2.png"},
                {13, "Enrgy Zürich", "nrgz.png"}, {22, "SWR1", "swr1.png"},
                {28, "OE1", "oe-1.png"},          {42, "Radio Deejay", "deejay.png"}};
    const JsonPtr doc = published();
    const JsonNode *section = stored_section(doc);
    EXPECT_EQ(json_get_string(section, "station_size").value_or("?"), "256");
    for (const auto &r : rows) {
        // Rows count from 1 and table indexes from 0.
        const auto i = static_cast<std::size_t>(r.row - 1);
        EXPECT_EQ(default_station_list[i].name, r.name);
        EXPECT_EQ(radio().tracks[i].name, r.name);
        EXPECT_EQ(radio().tracks[i].cover, "coverart/radio/" + std::string(r.cover));
        const JsonNode *stored = json_find_element(json_find_member(section, "station_list"), i);
        EXPECT_EQ(json_get_string(stored, "cover").value_or("?"), r.cover) << "stored bare";
    }
    for (const auto &station : default_station_list)
        EXPECT_TRUE(station.url.starts_with("http://")) << station.name;
}

TEST_F(RadioTest, DeletingTheStationListRestoresTheDefaultsAtTheNextCommit) {
    commit_stations({{"Mine", "/n/mine", ""}});
    ASSERT_EQ(radio().count, 1);
    EXPECT_EQ(radio().tracks[0].cover, "pictures/radio.png");
    // A radio section without station_list brings back the 42 built-in stations.
    commit(R"({"setup":{"radio":{"station_size":"256"}}})");
    EXPECT_EQ(radio().count, 42);
    EXPECT_EQ(radio().tracks[0].name, "SRF 1");
}

TEST_F(RadioTest, OnlyThePlayingStationOffersToBeAddedToFavourites) {
    // Only the playing row, index 1 after play:2, offers the add popup and the white icon; the
    // other row has no popup and the gray icon. Icon and row run the same action.
    commit_stations({{"A", "/n/a", "a.png"}, {"B", "/n/b", "b.png"}});
    act("browse:radio");
    act("stream:radio");
    act("play:2");
    tb_menu &menu = *src->browser_menu;
    ASSERT_EQ(tb_menu_get_item_count(menu), 2);
    const struct {
        int i;
        const char *popup, *icon;
    } rows[] = {{0, "", "pictures/play_gray.png"},
                {1, "favorite:popup:show:add", "pictures/play_white.png"}};
    for (const auto &r : rows) {
        const auto &item = tb_menu_get_item(menu, r.i).fields.action;
        EXPECT_EQ(tb_text(item.popup_action), r.popup) << r.i;
        EXPECT_EQ(tb_text(item.icon), r.icon) << r.i;
        EXPECT_EQ(tb_text(item.action), "stream:radio;play:" + std::to_string(r.i + 1));
        EXPECT_EQ(tb_text(item.icon_action), tb_text(item.action));
    }
    // The playing screen: the entries to play and the list's player buttons.
    tb_menu &playing = *src->playing_menu;
    ASSERT_EQ(tb_menu_get_item_count(playing), 2);
    EXPECT_EQ(tb_text(tb_menu_get_item(playing, 1).fields.action.action), "play:2");
    EXPECT_EQ(tb_text(tb_menu_get_item(playing, 1).fields.action.popup_action),
              "favorite:popup:show:add");
    const auto &player = tb_menu_static_item(playing, tb_menu_kind_player).fields.player.player;
    EXPECT_EQ(std::string_view(player.icons.data(), 5), "01100");
    EXPECT_EQ(tb_text(player.service), "radio");
    EXPECT_EQ(tb_text(player.line_1), "B");
}

TEST_F(RadioTest, AnEmptyListShowsOneItemSayingSo) {
    // An empty list shows one item with no action and the radio picture.
    commit_stations({});
    act("browse:radio");
    tb_menu &menu = *src->browser_menu;
    ASSERT_EQ(tb_menu_get_item_count(menu), 1);
    const auto &item = tb_menu_get_item(menu, 0).fields.action;
    EXPECT_EQ(tb_text(item.text), "No entries found");
    EXPECT_EQ(tb_text(item.image), "pictures/radio.png");
    EXPECT_EQ(tb_text(item.action), "");
}

} // namespace
