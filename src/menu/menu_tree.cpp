#include "menu/menu_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "core/tb_task.hpp"
#include "core/tb_wire.hpp"
#include "menu/tb_menu_beacon.hpp"
#include "menu/tb_menu_slider.hpp"
#include "net/tb_action.hpp"
#include "server/manifest.hpp"

namespace {

using guest_record = tb_menu_server_guest;
using action_ids = std::span<const tb_id, 4>;

constexpr int locale_no_room = 15;
constexpr int locale_wrong_password = 42;
constexpr std::int32_t volume_slider_max = 40;

// Every list sorts through this one buffer: sorting happens on the system
// thread only, and a list keeps just the places of its members.
tb_service_list scratch;

using id_text_buffer = std::array<char, tb_id_text_size>;

id_text_buffer id_text(tb_id id) {
    id_text_buffer text{};
    tb_id_sprint(text, id);
    return text;
}

// Formats into a fixed buffer; the text is cut to the buffer.
template <std::size_t N, typename... Args>
std::string_view print(std::array<char, N> &buffer, const char *format, Args... args) {
    const int n = std::snprintf(buffer.data(), N, format, args...);
    return {buffer.data(), n < 0 ? 0 : std::min(static_cast<std::size_t>(n), N - 1)};
}

// The pieces one after the other, cut to the buffer (with its NUL): the
// rows' texts without a format to read for each.
template <std::size_t N, typename... Pieces>
std::string_view concat(std::array<char, N> &buffer, Pieces... pieces) {
    std::size_t n = 0;
    for (const std::string_view piece : {std::string_view(pieces)...}) {
        const std::size_t fits = std::min(piece.size(), N - 1 - n);
        std::memcpy(buffer.data() + n, piece.data(), fits);
        n += fits;
    }
    buffer[n] = '\0';
    return {buffer.data(), n};
}

std::uint8_t class_of(tb_id id) {
    return tb_id_get_service_class(id);
}

bool known(tb_id id) {
    return !tb_id_is_unknown(id);
}

// ---- Sorted lists

struct filter_context {
    const guest_record *guest;
    const tb_service_record *user; // the guest's user, null without one
};

bool rooms_filter(void *context, const tb_service_record &record) {
    const auto &c = *static_cast<const filter_context *>(context);
    return class_of(record.id) == tb_class_room && tb_service_mask(&record, c.user);
}

bool users_filter(void *, const tb_service_record &record) {
    return class_of(record.id) == tb_class_user && tb_service_mask(&record, &record);
}

bool sources_filter(void *context, const tb_service_record &record) {
    const auto &c = *static_cast<const filter_context *>(context);
    if (class_of(record.id) != tb_class_source || !tb_service_mask(&record, c.user))
        return false;
    // A source flagged local to its device (flag 5) is offered only to a
    // guest whose room is on that device.
    const std::string_view flag = tb_text(record.flag);
    if (flag.size() > 5 && flag[5] == '1')
        return known(c.guest->room_id) && tb_id_compare_device(record.id, c.guest->room_id);
    return true;
}

bool volume_filter(void *context, const tb_service_record &record) {
    const auto &c = *static_cast<const filter_context *>(context);
    return class_of(record.id) == tb_class_room && known(c.guest->user_id) &&
           record.joined == c.guest->user_id;
}

// The guests' rooms lists, and their users lists, hold the same entries
// for users of the same mask: within a tick, with the registry unchanged,
// a list takes the order of the last such sort instead of sorting again.
// After a room is added or renamed, 32 guests' lists are then sorted once
// for each mask among their users, not once each.
struct shared_sort {
    tb_service_filter filter = nullptr; // none: the place holds no sort yet
    std::uint32_t tick = 0;
    std::uint32_t changes = 0;                         // the registry's, removals among them
    std::array<char, tb_service_mask_size + 1> mask{}; // the user's, or "-" without one
    std::int32_t count = 0;
    std::array<std::uint16_t, tb_service_capacity> entries{};
};
std::array<shared_sort, 4> shared_sorts;
std::size_t shared_sort_next = 0;

bool shares_sort(tb_service_filter filter) {
    return filter == rooms_filter || filter == users_filter;
}

std::array<char, tb_service_mask_size + 1> sort_mask(tb_service_filter filter,
                                                     const tb_service_record *user) {
    std::array<char, tb_service_mask_size + 1> mask{};
    if (filter == rooms_filter)
        tb_copy_text(mask, user ? tb_text(user->mask) : std::string_view("-"));
    return mask;
}

shared_sort *find_shared_sort(tb_service_filter filter,
                              const std::array<char, tb_service_mask_size + 1> &mask) {
    for (auto &sort : shared_sorts)
        if (sort.filter == filter && sort.tick == tb_task_tick() &&
            sort.changes == tb_service_changes() && sort.mask == mask)
            return &sort;
    return nullptr;
}

void sort_list(menu_list &list, tb_service_filter filter) {
    filter_context context{list.guest, tb_service_get_data(list.guest->user_id)};
    const bool shared = shares_sort(filter);
    const auto mask = sort_mask(filter, context.user);
    if (const shared_sort *sort = shared ? find_shared_sort(filter, mask) : nullptr) {
        list.count = sort->count;
        std::copy_n(sort->entries.begin(), sort->count, list.entries.begin());
    } else {
        tb_service_sort_list(scratch, filter, &context);
        list.count = scratch.count;
        for (int i = 0; i < scratch.count; ++i)
            list.entries[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(
                tb_service_table_index(*scratch.records[static_cast<std::size_t>(i)]));
        if (shared) {
            shared_sort &kept = shared_sorts[shared_sort_next++ % shared_sorts.size()];
            kept = {.filter = filter,
                    .tick = tb_task_tick(),
                    .changes = tb_service_changes(),
                    .mask = mask,
                    .count = list.count};
            std::copy_n(list.entries.begin(), list.count, kept.entries.begin());
        }
    }
    list.resort = false;
    list.removals_seen = tb_service_removals();
}

// True when every entry still holds a member of the list's class: a place
// freed and taken by another service within one tick is caught here. The
// places are looked at only after a record was given up.
bool entries_valid(menu_list &list, std::uint8_t service_class) {
    if (list.removals_seen == tb_service_removals())
        return true;
    for (int i = 0; i < list.count; ++i) {
        const auto *record = tb_service_at(list.entries[static_cast<std::size_t>(i)]);
        if (!record || class_of(record->id) != service_class)
            return false;
    }
    list.removals_seen = tb_service_removals();
    return true;
}

// Sorts when asked to or when the places no longer hold what was sorted.
void ready_list(menu_list &list, tb_service_filter filter, std::uint8_t service_class) {
    if (list.resort || !entries_valid(list, service_class))
        sort_list(list, filter);
}

const tb_service_record &entry(const menu_list &list, int i) {
    return *tb_service_at(list.entries[static_cast<std::size_t>(i)]);
}

void update(menu_list &list) {
    list.whole = true;
    if (list.menu)
        tb_menu_update(*list.menu);
}

// One entry's own record changed: its item alone is rebuilt (in a long list
// a join or a rename then costs one item, not the list), unless more
// entries than the list keeps track of changed before the next build.
void touch(menu_list &list, const tb_service_record &record) {
    if (!list.whole) {
        const auto place = static_cast<std::uint16_t>(tb_service_table_index(record));
        const auto end = list.touched.begin() + list.touched_count;
        if (std::find(list.touched.begin(), end, place) == end) {
            if (list.touched_count < menu_list_touched_max)
                list.touched[static_cast<std::size_t>(list.touched_count++)] = place;
            else
                list.whole = true;
        }
    }
    if (list.menu)
        tb_menu_update(*list.menu);
}

// The items that the lists of every guest build in one tick, shared among
// the lists that build: after a room is added among hundreds, 32 guests'
// rooms lists are rebuilt over some ticks, none of which carries them all.
tb_tick_share build_share{.per_tick = 96, .least = 3};

// Calls build(i) for the items to rebuild: every item after a whole update,
// a resort or a change of places (in slices, as the tick's share allows;
// the list stays due until the last), and those of the touched entries.
template <typename Build>
void build_items(menu_list &list, tb_service_filter filter, std::uint8_t service_class,
                 Build build) {
    if (list.whole || list.resort || !entries_valid(list, service_class)) {
        list.whole = false;
        list.touched_count = 0;
        ready_list(list, filter, service_class);
        // A new count sends every item: they leave once all are built,
        // not each twice, as it stands now and again when its turn comes.
        if (list.count != tb_menu_get_item_count(*list.menu) && list.count > 0)
            tb_menu_hold(*list.menu, true);
        tb_menu_set_item_count(*list.menu, list.count);
        list.pass_left = list.count;
    }
    const int touched = std::exchange(list.touched_count, 0);
    for (int t = 0; t < touched; ++t) {
        const std::uint16_t place = list.touched[static_cast<std::size_t>(t)];
        const auto begin = list.entries.begin();
        const auto found = std::find(begin, begin + list.count, place);
        if (found != begin + list.count)
            build(static_cast<int>(found - begin));
    }
    const int slice = tb_tick_share_take(build_share, list.pass_left);
    for (int n = 0; n < slice; ++n) {
        if (list.pass_next >= list.count)
            list.pass_next = 0;
        build(list.pass_next++);
    }
    list.pass_left -= slice;
    if (list.pass_left > 0)
        list.stale = true; // the rest in the ticks that follow
    else
        tb_menu_hold(*list.menu, false);
}

void resort(menu_list &list) {
    list.resort = true;
    update(list);
}

// A list procedure builds only while someone watches its menu; an update
// that comes while nobody does waits for the first watcher, so unwatched
// slots hold no items.
bool build_due(menu_list &list, tb_menu &menu) {
    if (tb_menu_test_flag(menu, tb_menu_flag_update))
        list.stale = true;
    if (!list.stale || menu.guest_count == 0)
        return false;
    list.stale = false;
    return true;
}

// ---- Rooms (window 1)

void rooms_proc(void *context, tb_menu &menu) {
    auto &list = *static_cast<menu_list *>(context);
    if (!build_due(list, menu))
        return;
    const guest_record &guest = *list.guest;
    build_items(list, rooms_filter, tb_class_room, [&](int i) {
        tb_menu_set_item_index(menu, i);
        const tb_service_record &room = entry(list, i);
        const id_text_buffer room_text = id_text(room.id);
        auto &item = tb_menu_new_item(menu, tb_menu_kind_action);

        std::array<char, tb_service_name_size> name{};
        tb_service_record_name(room, name, false);
        bool alarm = false;
        for (int position = 1; position <= 4; ++position)
            alarm = alarm || tb_service_record_flag(room, position);
        std::array<char, 64> text{};
        tb_menu_item_set_caption(item, alarm ? concat(text, tb_text(name), " \\alarm")
                                             : std::string_view(tb_text(name)));
        tb_menu_item_set_info(item, tb_text(room.info));
        std::array<char, 64> action{};
        tb_menu_item_set_action(item, concat(action, "menu:room:#", room_text.data()));
        tb_menu_item_set_image(item, "pictures/room.png");
        tb_menu_item_set_state(item, known(guest.room_id) && room.id == guest.room_id ? 1 : 0);

        const tb_id joined = room.joined;
        const char *icon = "pictures/power_red.png";
        const char *verb = "join";
        if (known(guest.user_id) && joined == guest.user_id) {
            icon = "pictures/power_green.png";
            verb = "leave";
        } else if (class_of(joined) == tb_class_user && known(joined)) {
            icon = "pictures/power_blue.png";
        } else if (class_of(joined) == tb_class_source && known(joined)) {
            icon = "pictures/power_gray.png";
            verb = "leave";
        }
        tb_menu_item_set_icon(item, icon);
        tb_menu_item_set_icon_action(item, concat(action, "menu:", verb, ":#", room_text.data()));
        tb_menu_item_set_popup_action(item,
                                      concat(action, "menu:popup:show:name:#", room_text.data()));
    });
}

// ---- Users (window 0)

void users_proc(void *context, tb_menu &menu) {
    auto &list = *static_cast<menu_list *>(context);
    if (!build_due(list, menu))
        return;
    const guest_record &guest = *list.guest;
    const id_text_buffer room_text = id_text(guest.room_id);
    const tb_id room_joined = tb_service_get_join_id(guest.room_id);
    build_items(list, users_filter, tb_class_user, [&](int i) {
        tb_menu_set_item_index(menu, i);
        const tb_service_record &user = entry(list, i);
        const id_text_buffer user_text = id_text(user.id);
        auto &item = tb_menu_new_item(menu, tb_menu_kind_action);

        std::array<char, tb_service_name_size> name{};
        tb_service_record_name(user, name, false);
        tb_menu_item_set_caption(item, tb_text(name));
        tb_menu_item_set_info(item, tb_text(user.info));
        std::array<char, 128> action{};
        tb_menu_item_set_action(
            item, tb_text(user.password).empty()
                      ? print(action, "menu:user:#%s", user_text.data())
                      : print(action, "menu:popup:show:password:#%s", user_text.data()));
        tb_menu_item_set_image(item, "pictures/user.png");
        tb_menu_item_set_state(item, known(guest.user_id) && user.id == guest.user_id ? 1 : 0);
        const bool playing_here = known(guest.room_id) && room_joined == user.id;
        tb_menu_item_set_icon(item,
                              playing_here ? "pictures/power_green.png" : "pictures/power_red.png");
        tb_menu_item_set_icon_action(item,
                                     print(action, "menu:user:#%s;menu:%s:#%s", user_text.data(),
                                           playing_here ? "leave" : "join", room_text.data()));
        tb_menu_item_set_popup_action(item,
                                      print(action, "menu:popup:show:name:#%s", user_text.data()));
    });
}

// ---- Sources (window 4)

void sources_proc(void *context, tb_menu &menu) {
    auto &list = *static_cast<menu_list *>(context);
    if (!build_due(list, menu))
        return;
    const guest_record &guest = *list.guest;
    build_items(list, sources_filter, tb_class_source, [&](int i) {
        tb_menu_set_item_index(menu, i);
        const tb_service_record &source = entry(list, i);
        const id_text_buffer source_text = id_text(source.id);
        tb_menu_set_path(menu, "Home");
        auto &item = tb_menu_new_item(menu, tb_menu_kind_action);

        std::array<char, tb_service_name_size> name{};
        tb_service_record_name(source, name, false);
        tb_menu_item_set_caption(item, tb_text(name));
        tb_menu_item_set_info(item, tb_text(source.info));
        if (tb_text(source.type).find(".server") != std::string_view::npos) {
            tb_menu_item_set_image(item, "pictures/user_sources.png");
        } else {
            std::array<char, tb_service_cover_url_size> cover{};
            tb_service_get_cover(source.id, cover);
            tb_menu_item_set_image(item, tb_text(cover));
        }
        std::array<char, 64> action{};
        tb_menu_item_set_action(item, print(action, "menu:browse:#%s", source_text.data()));
        tb_menu_item_set_icon(item, source.id == guest.playing_id ? "pictures/play_white.png"
                                                                  : "pictures/play_gray.png");
        tb_menu_item_set_icon_action(item, print(action, "menu:stream:#%s", source_text.data()));
        tb_menu_item_set_popup_action(
            item, print(action, "menu:popup:show:name:#%s", source_text.data()));
    });
}

// ---- Volume (window 7)

// The loudest listed room: the group volume that group steps start from.
void read_group_volume(menu_volume_list &volume) {
    volume.group_stale = false;
    volume.group_volume = 0;
    volume.group_range = menu_group_range;
    for (int i = 0; i < volume.list.count; ++i)
        volume.group_volume = std::max(volume.group_volume, entry(volume.list, i).volume.volume);
}

void volume_proc(void *context, tb_menu &menu) {
    auto &volume = *static_cast<menu_volume_list *>(context);
    auto &list = volume.list;
    if (!build_due(list, menu))
        return;
    ready_list(list, volume_filter, tb_class_room);
    read_group_volume(volume);
    if (list.count == 0) {
        tb_menu_set_item_count(menu, 1);
        tb_menu_set_item_index(menu, 0);
        tb_menu_item_set_caption(tb_menu_new_item(menu, tb_menu_kind_text), locale(locale_no_room));
        return;
    }
    tb_menu_set_item_count(menu, list.count);
    tb_menu_set_item_index(menu, 0);
    for (int i = 0; i < list.count; ++i) {
        const tb_service_record &room = entry(list, i);
        std::array<char, tb_service_name_size> name{};
        tb_service_record_name(room, name, false);
        std::array<char, 64> action{};
        print(action, "#%s:room:volume:", id_text(room.id).data());
        if (room.volume.flag != 0) {
            auto &item = tb_menu_new_item(menu, tb_menu_kind_rocker);
            tb_menu_item_set_caption(item, tb_text(name));
            tb_menu_item_set_action(item, tb_text(action));
            continue;
        }
        auto &item = tb_menu_new_item(menu, tb_menu_kind_slider);
        tb_menu_item_set_caption(item, tb_text(name));
        tb_menu_item_set_action(item, tb_text(action));
        tb_menu_slider slider;
        tb_menu_slider_init(slider, 0, volume_slider_max, room.volume.volume, "");
        tb_menu_item_set_slider(item, slider);
    }
}

// ---- Whole tree

// The guest's user and room lists and what they show follow a selection.
void resort_all(menu_tree_state &state) {
    resort(state.rooms);
    resort(state.users);
    resort(state.sources);
    resort(state.volume.list);
    state.volume.group_stale = true;
}

// The playing view shows what the guest's user (without one: its room)
// is joined to.
void follow_playing(menu_tree_state &state) {
    guest_record &guest = *state.guest;
    const tb_id playing = known(guest.user_id) ? tb_service_get_join_id(guest.user_id)
                                               : tb_service_get_join_id(guest.room_id);
    if (playing == guest.playing_id)
        return;
    tb_menu_server_set_playing_id(guest, playing);
    update(state.sources); // its play icon marks the playing source
}

void rooms_changed(void *context, tb_service_record &record, std::uint32_t events) {
    auto &state = *static_cast<menu_tree_state *>(context);
    guest_record &guest = *state.guest;
    const std::uint8_t service_class = class_of(record.id);
    if (service_class == tb_class_user && record.id == guest.user_id && (events & tb_event_mask)) {
        resort(state.rooms); // the rooms the user may see
        return;
    }
    if (service_class != tb_class_room)
        return;
    if (events & (tb_event_added | tb_event_mask))
        resort(state.rooms);
    if (events & (tb_event_joined | tb_event_name | tb_event_info | tb_event_flag))
        touch(state.rooms, record);
    // The first room that appears becomes the guest's (a removal does not),
    // and what depends on the room follows.
    if ((events & tb_event_added) && record.used && !known(guest.room_id)) {
        guest.room_id = record.id;
        update(state.rooms);
        update(state.users);
        resort(state.sources);
        follow_playing(state);
    }
}

void users_changed(void *context, tb_service_record &record, std::uint32_t events) {
    auto &state = *static_cast<menu_tree_state *>(context);
    guest_record &guest = *state.guest;
    const std::uint8_t service_class = class_of(record.id);
    // The power icons show whether the guest's room plays for each user.
    if (service_class == tb_class_room && known(guest.room_id) && record.id == guest.room_id &&
        (events & tb_event_joined))
        update(state.users);
    if (service_class != tb_class_user)
        return;
    if (events & (tb_event_added | tb_event_mask))
        resort(state.users);
    if (events & (tb_event_joined | tb_event_name | tb_event_info))
        update(state.users);
    if ((events & tb_event_added) && record.used && !known(guest.user_id)) {
        // The first user that appears becomes the guest's: the lists that
        // depend on the user follow, as for a selection.
        guest.user_id = record.id;
        resort_all(state);
        follow_playing(state);
    }
}

void sources_changed(void *context, tb_service_record &record, std::uint32_t events) {
    auto &state = *static_cast<menu_tree_state *>(context);
    const std::uint8_t service_class = class_of(record.id);
    if (service_class == tb_class_source) {
        if (events & (tb_event_added | tb_event_mask | tb_event_flag))
            resort(state.sources);
        if (events & (tb_event_name | tb_event_info | tb_event_cover))
            update(state.sources);
    } else if (service_class == tb_class_user) {
        if (events & tb_event_joined)
            update(state.sources);
        if (record.id == state.guest->user_id && (events & tb_event_mask))
            resort(state.sources);
    }
}

void volume_changed(void *context, tb_service_record &record, std::uint32_t events) {
    auto &state = *static_cast<menu_tree_state *>(context);
    if (class_of(record.id) != tb_class_room)
        return;
    if (events & (tb_event_added | tb_event_joined))
        resort(state.volume.list);
    if (events & (tb_event_volume | tb_event_name))
        update(state.volume.list);
    if (events & (tb_event_added | tb_event_joined | tb_event_volume))
        state.volume.group_stale = true;
}

void tree_changed(void *context, tb_service_record &record, std::uint32_t events) {
    auto &state = *static_cast<menu_tree_state *>(context);
    if (!state.guest || !(events & tb_event_joined))
        return;
    // Only the join of the guest's user (without one: of its room) moves
    // the playing view; a leave of the whole system reports every room.
    const guest_record &guest = *state.guest;
    const tb_id followed = known(guest.user_id) ? guest.user_id : guest.room_id;
    if (known(followed) && record.id == followed)
        follow_playing(state);
}

// ---- Popup dialogs (window 6)

void popup_name(menu_tree_state &state, tb_id id) {
    tb_menu &menu = *state.popup.menu;
    std::array<char, tb_service_name_size> name{};
    tb_service_get_name(id, name, true);
    std::array<char, 64> action{};
    tb_menu_set_item_count(menu, 1);
    tb_menu_set_item_index(menu, 0);
    auto &item = tb_menu_new_item(menu, tb_menu_kind_edit);
    tb_menu_item_set_caption(item, tb_text(name));
    tb_menu_item_set_action(item,
                            print(action, "menu:popup:hide;#%s:name:set:", id_text(id).data()));
    tb_menu_item_set_state(item, 1);
    tb_menu_popup(menu, tb_menu_popup_dialog);
}

void popup_password(menu_tree_state &state, tb_id user) {
    tb_menu &menu = *state.popup.menu;
    std::array<char, 64> action{};
    tb_menu_set_item_count(menu, 1);
    tb_menu_set_item_index(menu, 0);
    auto &item = tb_menu_new_item(menu, tb_menu_kind_password);
    tb_menu_item_set_caption(item, "Password");
    tb_menu_item_set_action(item,
                            print(action, "menu:popup:hide;menu:user:#%s:", id_text(user).data()));
    tb_menu_popup(menu, tb_menu_popup_dialog);
}

// ---- Verbs of module "menu"

struct verb_call {
    menu_tree_state &state;
    guest_record &guest;
    action_ids ids;
    const tb_action_tokens &tokens;

    std::string_view argument(std::size_t n) const { return tokens[2 + n]; }
    // An argument as a reference ("#" id text, "$" alias, "@" magic ...).
    tb_id ref(std::size_t n) const {
        const std::string_view text = argument(n);
        return text.empty() ? tb_id_unknown() : tb_action_get_id_ex(ids, text);
    }
    // A reference that must name a service of the class; unknown otherwise.
    tb_id ref(std::size_t n, std::uint8_t service_class) const {
        const tb_id id = ref(n);
        return known(id) && class_of(id) == service_class ? id : tb_id_unknown();
    }
};

// Actions to the service the guest browses, made on the guest's behalf.
// Never to a guest: two guests that browse each other would pass "back"
// between them for ever.
void send_to(const guest_record &guest, tb_id target, std::string_view text) {
    if (class_of(target) == tb_class_menu)
        return;
    const tb_action_ids ids{target, guest.id, guest.room_id, guest.user_id};
    tb_action_send_ex(ids, text);
}

template <typename T> bool parse_number(std::string_view text, T &out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

void verb_refresh(verb_call &c) {
    tb_menu_server_request(c.guest, tb_menu_code_refresh);
}

void verb_paging(verb_call &c) {
    std::uint32_t window = 0;
    int first = 0;
    if (!parse_number(c.argument(0), window) || !parse_number(c.argument(1), first) || first < 0)
        return;
    tb_menu_server_paging(c.guest, window, first);
}

void verb_browse(verb_call &c) {
    const tb_id id = c.ref(0);
    // A guest browses services, or its own sources list; not another guest.
    if (known(id) && (class_of(id) != tb_class_menu || id == c.guest.id))
        tb_menu_server_set_browser_id(c.guest, id);
}

void verb_room(verb_call &c) {
    const tb_id room = c.ref(0, tb_class_room);
    if (!known(room))
        return;
    tb_menu_server_set_room_id(c.guest, room);
    resort_all(c.state);
    follow_playing(c.state);
}

void verb_user(verb_call &c) {
    const tb_id user = c.ref(0, tb_class_user);
    if (!known(user))
        return;
    std::array<char, tb_service_password_size> password{};
    tb_service_get_password(user, password);
    if (!tb_text(password).empty() && c.argument(1) != tb_text(password)) {
        menu_popup_toast(c.state.popup, locale_wrong_password);
        return;
    }
    tb_menu_server_set_user_id(c.guest, user);
    resort_all(c.state);
    tb_menu_server_set_browser_id(c.guest, c.guest.id);
    follow_playing(c.state);
}

void verb_popup(verb_call &c) {
    if (c.argument(0) != "show")
        return; // "hide" is the menu server's
    const std::string_view kind = c.argument(1);
    if (kind == "name") {
        const tb_id id = c.ref(2);
        if (known(id) && tb_service_get_data(id))
            popup_name(c.state, id);
    } else if (kind == "password") {
        const tb_id user = c.ref(2, tb_class_user);
        if (known(user))
            popup_password(c.state, user);
    }
}

void join_room(verb_call &c, tb_id room) {
    tb_menu_server_set_room_id(c.guest, room);
    // Without a user there is nothing to join; a join with the unknown id
    // would only make every device log a refusal.
    if (known(c.guest.user_id))
        tb_service_join(room, c.guest.user_id);
}

void verb_join(verb_call &c) {
    const tb_id room = c.ref(0, tb_class_room);
    if (known(room))
        join_room(c, room);
}

void verb_leave(verb_call &c) {
    const tb_id room = c.ref(0, tb_class_room);
    if (known(room))
        tb_service_leave(room);
}

void verb_power(verb_call &c) {
    const tb_id room = c.ref(0, tb_class_room);
    if (!known(room))
        return;
    if (known(c.guest.user_id) && tb_service_get_join_id(room) == c.guest.user_id)
        tb_service_leave(room);
    else
        join_room(c, room);
}

void verb_stream(verb_call &c) {
    const tb_id source = c.ref(0, tb_class_source);
    if (!known(source))
        return;
    c.guest.stream_id = source;
    if (known(c.guest.user_id)) {
        tb_service_join(c.guest.user_id, source);
        if (known(c.guest.room_id))
            tb_service_join(c.guest.room_id, c.guest.user_id);
    } else if (known(c.guest.room_id)) {
        tb_service_join(c.guest.room_id, source);
    }
}

void verb_off(verb_call &c) {
    const std::string_view what = c.argument(0);
    if (what == "room" && known(c.guest.room_id))
        tb_service_leave(c.guest.room_id);
    else if (what == "user" && known(c.guest.user_id))
        tb_service_leave(c.guest.user_id);
    else if (what == "system")
        tb_service_leave(tb_id_broadcast());
}

void verb_back(verb_call &c) {
    if (c.guest.browser_id != c.guest.id && known(c.guest.browser_id))
        send_to(c.guest, c.guest.browser_id, "menu:back");
}

void verb_home(verb_call &c) {
    if (c.guest.browser_id == c.guest.id)
        return;
    if (known(c.guest.browser_id))
        send_to(c.guest, c.guest.browser_id, "menu:home");
    tb_menu_server_set_browser_id(c.guest, c.guest.id);
}

void verb_cover(verb_call &c) {
    const tb_id playing = c.guest.playing_id;
    // The guest's own id is no service with a cover; sending "menu:cover"
    // to it would come straight back here.
    if (!known(playing) || playing == c.guest.id)
        return;
    tb_menu_server_set_browser_id(c.guest, playing);
    send_to(c.guest, playing, "menu:cover");
}

// The group volume step: the change is sent to the user as a relative
// change in percent of the group volume, so that rooms keep their balance.
void verb_group(verb_call &c) {
    if (c.argument(0) != "volume")
        return;
    menu_volume_list &volume = c.state.volume;
    if (!known(c.guest.user_id))
        return; // no user, no rooms to step
    if (volume.group_stale) {
        // Nobody watched the list since the rooms changed: read them now.
        ready_list(volume.list, volume_filter, tb_class_room);
        read_group_volume(volume);
    }
    const std::string_view how = c.argument(1);
    std::int64_t delta = 0;
    if (how == "minus") {
        delta = -1;
    } else if (how == "plus") {
        delta = 1;
    } else if (how == "set") {
        std::int32_t value = 0;
        if (!parse_number(c.argument(2), value))
            return;
        delta = std::int64_t{value} - volume.group_volume;
    }
    const std::int64_t target = volume.group_volume + delta;
    if (delta == 0 || target < 0 || target > volume.group_range)
        return;
    float factor = 0.0f;
    if (volume.group_volume > 0 && volume.group_volume < volume.group_range)
        factor = std::ceil(static_cast<float>(delta) / static_cast<float>(volume.group_volume) *
                           10000.0f) /
                 100.0f;
    volume.group_volume = static_cast<std::int32_t>(target);
    std::array<char, 64> action{};
    tb_action_send(c.guest.user_id,
                   print(action, "user:volume:set:%3.2lf", static_cast<double>(factor)));
}

struct verb_entry {
    std::string_view name;
    void (*handler)(verb_call &);
};

constexpr std::array<verb_entry, 15> verbs = {{
    {"refresh", verb_refresh},
    {"paging", verb_paging},
    {"browse", verb_browse},
    {"room", verb_room},
    {"user", verb_user},
    {"popup", verb_popup},
    {"join", verb_join},
    {"leave", verb_leave},
    {"power", verb_power},
    {"stream", verb_stream},
    {"off", verb_off},
    {"back", verb_back},
    {"home", verb_home},
    {"cover", verb_cover},
    {"group", verb_group},
}};

void action_proc(void *context, action_ids ids, const tb_action_tokens &tokens) {
    if (tokens[0] != "menu")
        return;
    auto &state = *static_cast<menu_tree_state *>(context);
    if (state.guest) {
        const auto verb = std::find_if(verbs.begin(), verbs.end(),
                                       [&](const verb_entry &v) { return v.name == tokens[1]; });
        if (verb != verbs.end()) {
            verb_call call{state, *state.guest, ids, tokens};
            verb->handler(call);
        }
    }
    tb_action_handled();
}

void init_proc(void *block, tb_id id) {
    if (!block)
        return;
    auto &state = *static_cast<menu_tree_state *>(block);
    tb_action_add_proc(action_proc, &state, id);
    tb_service_add_proc(tree_changed, &state, tb_id_broadcast());
}

// Creates a sub-menu's menu task; false when the task table refused it.
bool init_list(menu_list &list, menu_tree_state &state, std::uint32_t window,
               tb_menu_proc procedure, void *context, tb_service_proc changed) {
    list.guest = state.guest;
    list.resort = true;
    list.menu = tb_menu_add(state.guest->id);
    if (!list.menu)
        return false;
    tb_menu_set_window(*list.menu, window);
    tb_menu_set_proc(*list.menu, procedure, context);
    tb_service_add_proc(changed, &state, tb_id_broadcast());
    return true;
}

} // namespace

const tb_task_descriptor menu_task = {
    .size = sizeof(menu_tree_state),
    .init_proc = init_proc,
    .task_proc = nullptr,
    .exec_proc = nullptr,
};

void menu_init(menu_tree_state &state, tb_menu_server_guest &guest) {
    state.guest = &guest;
    init_list(state.rooms, state, tb_menu_window_rooms, rooms_proc, &state.rooms, rooms_changed);
    init_list(state.users, state, tb_menu_window_users, users_proc, &state.users, users_changed);
    state.popup.guest = &guest;
    state.popup.menu = tb_menu_add(guest.id);
    if (state.popup.menu)
        tb_menu_set_window(*state.popup.menu, tb_menu_window_popup);
    init_list(state.sources, state, tb_menu_window_browser, sources_proc, &state.sources,
              sources_changed);
    state.volume.group_range = menu_group_range;
    state.volume.group_stale = true;
    init_list(state.volume.list, state, tb_menu_window_volume, volume_proc, &state.volume,
              volume_changed);
}

menu_tree_state *menu_add(tb_menu_server_guest &guest) {
    auto *state = tb_task_add_state<menu_tree_state>(menu_task, guest.id);
    if (state)
        menu_init(*state, guest);
    return state;
}

void menu_main(tb_id device) {
    tb_menu_server &server = tb_menu_server_add(device);
    for (int slot = 0; slot < tb_menu_server_slots; ++slot)
        if (!menu_add(tb_menu_server_get_guest(slot)))
            break;
    tb_menu_beacon_add(device, server);
}

void menu_popup_toast(menu_popup_menu &popup, int text_index) {
    if (!popup.menu)
        return;
    tb_menu &menu = *popup.menu;
    tb_menu_set_item_count(menu, 1);
    tb_menu_set_item_index(menu, 0);
    tb_menu_item_set_caption(tb_menu_new_item(menu, tb_menu_kind_text), locale(text_index));
    tb_menu_popup(menu, tb_menu_popup_message);
}
