// Favourites: the cover rules, adding the playing track, the edits of the
// stored list and their popups.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/source_fixture.hpp"

namespace {

using strings = std::vector<std::string>;

// Fixture over the favourite stream's playlist; shown gives the names that playlist holds, which
// tests compare with favorite_names.
class FavoriteTest : public tb_test::SourceFixture {
  protected:
    playlist &favorite_list() { return list_of(favorite_stream); }
    strings shown() { return names(favorite_list()); }
};

// A bare file name goes below coverart/radio/ for both lists, and http or https urls pass
// unchanged. favorite_cover keeps a path already starting with coverart/radio/ or pictures/, while
// radio_cover prefixes it again. An empty cover gives each list its own picture, and
// picturesque.png shows that the pictures prefix only counts with its slash.
TEST(FavoriteCover, StoredCoversBecomeTrackCovers) {
    const struct {
        const char *stored, *favorite, *radio;
    } cases[] = {
        {"", "pictures/favorites.png", "pictures/radio.png"},
        {"srf1.png", "coverart/radio/srf1.png", "coverart/radio/srf1.png"},
        {"coverart/radio/srf1.png", "coverart/radio/srf1.png",
         "coverart/radio/coverart/radio/srf1.png"},
        {"pictures/radio.png", "pictures/radio.png", "coverart/radio/pictures/radio.png"},
        {"http://cdn.example/a.png", "http://cdn.example/a.png", "http://cdn.example/a.png"},
        {"https://cdn.example/a.png", "https://cdn.example/a.png", "https://cdn.example/a.png"},
        {"picturesque.png", "coverart/radio/picturesque.png", "coverart/radio/picturesque.png"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(favorite_cover(c.stored), c.favorite) << c.stored;
        EXPECT_EQ(radio_cover(c.stored), c.radio) << c.stored;
    }
}

TEST_F(FavoriteTest, ThePlayingStationIsAddedOnce) {
    commit_stations({{"A", "/n/a", ""}, {"B", "/n/b", "b.png"}});
    act("stream:radio");
    act("play:1");
    // Adding the playing station answers with an empty reply; the second add of A leaves one A,
    // and after play:2 B follows it.
    EXPECT_EQ(answer(act("favorite:add:playing")), "");
    act("favorite:add:playing");
    act("play:2");
    act("favorite:add:playing");
    EXPECT_EQ(favorite_names(), (strings{"A", "B"}));
    EXPECT_EQ(shown(), (strings{"A", "B"}));
    // A station without a cover keeps the radio picture, not a path below
    // the radio cover art.
    EXPECT_EQ(favorite_list().tracks[0].cover, "pictures/radio.png");
    EXPECT_EQ(favorite_list().tracks[1].cover, "coverart/radio/b.png");
    // The published entry carries type track and the resolved cover.
    const JsonPtr doc = published();
    const JsonNode *first = json_find_element(
        json_find_member(json_find_member(json_find_member(doc.get(), "state"), "favorite"),
                         "favorite_list"),
        0);
    EXPECT_EQ(json_encode(first),
              R"({"type":"track","name":"A","url":"/n/a","cover":"pictures/radio.png"})");
}

// Each case recommits A, B and C so edits never pile up. Numbers count from 1, and a move past
// either end, number 0 or 4 with three entries, or a number that is not one leaves the order as it
// was.
TEST_F(FavoriteTest, EditsRearrangeTheStoredListAndThePlaylistFollows) {
    const struct {
        const char *action;
        strings order;
    } cases[] = {
        {"favorite:1:left", {"A", "B", "C"}},  {"favorite:3:right", {"A", "B", "C"}},
        {"favorite:2:left", {"B", "A", "C"}},  {"favorite:2:right", {"A", "C", "B"}},
        {"favorite:3:begin", {"C", "A", "B"}}, {"favorite:1:end", {"B", "C", "A"}},
        {"favorite:2:remove", {"A", "C"}},     {"favorite:4:remove", {"A", "B", "C"}},
        {"favorite:4:begin", {"A", "B", "C"}}, {"favorite:0:remove", {"A", "B", "C"}},
        {"favorite:x:end", {"A", "B", "C"}},
    };
    for (const auto &c : cases) {
        commit_favorites({{"A", "/n/a", ""}, {"B", "/n/b", ""}, {"C", "/n/c", ""}});
        act(c.action);
        EXPECT_EQ(favorite_names(), c.order) << c.action;
        EXPECT_EQ(shown(), c.order) << c.action;
    }
}

// Only A and B are valid and shown; the text entry and C without a url stay stored, the first
// appearing as ? in favorite_names.
TEST_F(FavoriteTest, EditsCountOnlyTheEntriesShown) {
    commit(R"({"state":{"favorite":{"favorite_list":[)"
           R"({"name":"A","url":"/n/a"},"junk",{"name":"B","url":"/n/b"},{"name":"C"}]}}})");
    ASSERT_EQ(shown(), (strings{"A", "B"}));
    // The 2 counts shown entries, so B moves to the front of the stored list ahead of the kept
    // invalid entries.
    act("favorite:2:begin");
    EXPECT_EQ(shown(), (strings{"B", "A"}));
    EXPECT_EQ(favorite_names(), (strings{"B", "A", "?", "C"})) << "the rest is kept";
}

// Each popup is a dialog whose buttons first hide it. Remove in the edit popup only opens the
// delete popup, and that popup alone removes the entry.
TEST_F(FavoriteTest, PopupsOfferTheEditsOfAnEntry) {
    commit_favorites({{"A", "/n/a", ""}, {"B", "/n/b", ""}});
    const struct {
        const char *action;
        std::vector<std::pair<std::string, std::string>> buttons;
    } cases[] = {
        {"favorite:popup:show:add", {{"Add to favorites", "popup:hide;favorite:add:playing"}}},
        {"favorite:popup:show:edit:2",
         {{"Move left", "popup:hide;favorite:2:left"},
          {"Move right", "popup:hide;favorite:2:right"},
          {"Move to the beginning", "popup:hide;favorite:2:begin"},
          {"Move to the end", "popup:hide;favorite:2:end"},
          {"Remove from favorites", "popup:hide;favorite:popup:show:delete:2"}}},
        {"favorite:popup:show:delete:2",
         {{"Delete favorite permanently", "popup:hide;favorite:2:remove"}}},
    };
    for (const auto &c : cases) {
        const auto sent = act(c.action);
        EXPECT_EQ(answer(sent), "") << "handled without reply: " << c.action;
        tb_menu &popup = *src->popup_menu;
        ASSERT_EQ(tb_menu_get_item_count(popup), static_cast<int>(c.buttons.size())) << c.action;
        for (std::size_t i = 0; i < c.buttons.size(); ++i) {
            const tb_menu_item &item = tb_menu_get_item(popup, static_cast<int>(i));
            EXPECT_EQ(item.kind, tb_menu_kind_button);
            EXPECT_EQ(tb_text(item.fields.button.text), c.buttons[i].first);
            EXPECT_EQ(tb_text(item.fields.button.action), c.buttons[i].second);
        }
        EXPECT_EQ(popup.popup, tb_menu_popup_dialog);
    }
}

// Each browse item plays the favourite stream at its 1-based number and opens that entry's edit
// popup; an entry without a cover shows the favourites picture.
TEST_F(FavoriteTest, TheBrowseMenuOpensEachEntrysEditPopup) {
    commit_favorites({{"A", "/n/a", "a.png"}, {"B", "/n/b", ""}});
    act("browse:favorite");
    tb_menu &menu = *src->browser_menu;
    ASSERT_EQ(tb_menu_get_item_count(menu), 2);
    const auto &second = tb_menu_get_item(menu, 1).fields.action;
    EXPECT_EQ(tb_text(second.action), "stream:favorite;play:2");
    EXPECT_EQ(tb_text(second.popup_action), "favorite:popup:show:edit:2");
    EXPECT_EQ(tb_text(second.image), "pictures/favorites.png");
    EXPECT_EQ(tb_text(tb_menu_get_item(menu, 0).fields.action.image), "coverart/radio/a.png");
}

TEST_F(FavoriteTest, AnEditTheManifestCannotHoldIsForgotten) {
    // Builds a manifest with the given size limit, one long radio station and A as the only
    // favourite.
    const auto document = [](std::size_t limit) {
        return R"({"service":{"limit":")" + std::to_string(limit) +
               R"("},"setup":{"radio":{"station_list":)" +
               entries_json({{"A long station name that does not fit", "/n/long", ""}}, false) +
               R"(}},"state":{"favorite":{"favorite_list":)" +
               entries_json({{"A", "/n/a", ""}}, true) + "}}}";
    };
    // The large limit only serves to measure the encoded size of the published document.
    commit(document(65536));
    const std::size_t size = json_encode(published().get()).size();
    // Room for the document, not for one more favourite.
    commit(document(size + 40));
    ASSERT_EQ(shown(), (strings{"A"}));
    act("stream:radio");
    act("play:1");
    // The refused add is logged and leaves A alone; removing A then empties both lists.
    const auto sent = act("favorite:add:playing");
    EXPECT_TRUE(sent.logged("manifest size limit exceeded"));
    EXPECT_EQ(shown(), (strings{"A"}));
    act("favorite:1:remove");
    EXPECT_EQ(shown(), strings{}) << "the refused entry does not come back";
    EXPECT_EQ(favorite_names(), strings{});
}

} // namespace
