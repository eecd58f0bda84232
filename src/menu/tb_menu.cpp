/*
 * Runs one menu as a task: the packets it handles register and renew the guests who watch it or
 * ask for a refresh or a page, and each tick runs the owner's procedure, ages the guests, times
 * the busy indicator and popup, and sends what changed. Items carry a publish state: refresh marks
 * every list item paged, page_rule turns the requested page to send-now, and transmit walks the
 * list from a cursor, sending those items as JSON objects packed into packets. Owners change the
 * menu through the exported functions under the system lock. Item storage comes in pooled blocks,
 * allocated on first use.
 */
#include "menu/tb_menu.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_network.hpp"

namespace {

// A guest not renewed loses one unit per guest tick and is dropped on the tick after it reaches 0,
// so it stays about 20 to 21 seconds after its last keep or refresh.
constexpr std::int32_t guest_ttl = 20; // seconds; watchers ask again every 8 s
constexpr std::uint32_t guest_tick_ms = 1000;
// The busy indicator appears only once busy has lasted this long, and goes away this long after
// the last tb_menu_set_busy call.
constexpr std::uint32_t busy_delay_ms = 400;
constexpr std::uint32_t busy_hold_ms = 100;
constexpr std::uint32_t popup_ms = 10000;
// The transmitter runs only while the ring has room for a burst of this
// many packets, so menus never crowd out other traffic.
constexpr int network_reserve = 100;
// Positions examined per transmit; a 25-item list needs three ticks for a full round at 10, but
// one tick in a dialog.
constexpr int examine_per_tick = 10;
constexpr int examine_per_tick_dialog = 200; // a dialog arrives whole
// The list items that all menus send in one tick, shared among the menus
// that have items to send: after a count change, 32 guests' long lists go
// out over some ticks, not 10 items of each in every tick. A dialog takes
// no share.
tb_tick_share send_share{.per_tick = 64, .least = 2};

// slot_spare takes out-of-range indices, unknown static kinds and failed allocations; it is not in
// static_send_order, so it is never transmitted.
enum static_slot : std::size_t { slot_artwork, slot_busy, slot_path, slot_player, slot_spare };
// The order in which pending static items are sent.
constexpr std::array<static_slot, 4> static_send_order = {slot_artwork, slot_player, slot_busy,
                                                          slot_path};

// Item blocks of every menu. A block is never freed: a list that is rebuilt
// within the size it once had allocates nothing.
std::vector<std::unique_ptr<tb_menu_item_block>> block_pool;

// The object being built; one at a time, on the system thread.
tb_menu_json object;

// The list item at index (0..4095) if its block exists, else null.
tb_menu_item *find_item(tb_menu &menu, int index) {
    // No bounds check here: callers keep index below tb_menu_item_capacity.
    tb_menu_item_block *block = menu.blocks[static_cast<std::size_t>(index / tb_menu_block_size)];
    return block ? &block->items[static_cast<std::size_t>(index % tb_menu_block_size)] : nullptr;
}

// The list item at index (0..4095), its block allocated on first use; the
// spare slot when memory is exhausted.
tb_menu_item &list_item(tb_menu &menu, int index) {
    auto &block = menu.blocks[static_cast<std::size_t>(index / tb_menu_block_size)];
    if (!block) {
        try {
            block_pool.push_back(std::make_unique<tb_menu_item_block>());
            block = block_pool.back().get();
            // Each item gets a pointer to its menu's marks counter, the counter that transmit
            // compares with marks_examined to notice a change.
            for (auto &item : block->items)
                item.marks = &menu.marks;
        } catch (const std::bad_alloc &) {
            tb_syslog_fatal("tb_menu_get_item", menu.id, "out of memory");
            return menu.static_items[slot_spare];
        }
    }
    return block->items[static_cast<std::size_t>(index % tb_menu_block_size)];
}

// Calls fn for every item from first to last - 1 that has storage.
template <typename Fn> void for_items(tb_menu &menu, int first, int last, Fn fn) {
    first = std::max(first, 0);
    last = std::min(last, tb_menu_item_capacity);
    for (int i = first; i < last; ++i) {
        if (!menu.blocks[static_cast<std::size_t>(i / tb_menu_block_size)]) {
            // Jumps to the block's last index so the loop's ++i lands on the next block's first
            // index; with blocks of 64, i = 70 becomes 127, then 128.
            i = (i / tb_menu_block_size + 1) * tb_menu_block_size - 1; // skip the block
            continue;
        }
        fn(*find_item(menu, i));
    }
}

void send_packet(tb_menu &menu) {
    if (menu.guest_count > 0) {
        // One guest gets the packet addressed to it; two or more share one broadcast.
        const tb_id destination = menu.guest_count == 1 ? menu.guests[0].id : tb_id_broadcast();
        const tb_msg_menu_answer answer{menu.id,
                                        static_cast<std::uint16_t>(menu.window),
                                        {menu.packet_text.data(), menu.packet_length}};
        tb_network_send(destination, answer.encode(tb_network_new(answer.opcode)));
    }
    // The packet is cleared even with no guests, so text never piles up for an unwatched menu.
    menu.packet_length = 0;
    menu.packet_text[0] = '\0';
}

// Appends a finished object to the packet text, sending the packet first
// when both would not fit; a dropped (empty) object adds nothing.
void emit(tb_menu &menu, std::string_view text) {
    if (text.empty())
        return;
    // A single object larger than the whole packet is not split; the check only flushes what was
    // already queued.
    if (menu.packet_length + text.size() > tb_menu_json_max)
        send_packet(menu);
    std::copy(text.begin(), text.end(),
              menu.packet_text.begin() + static_cast<std::ptrdiff_t>(menu.packet_length));
    menu.packet_length += text.size();
    menu.packet_text[menu.packet_length] = '\0';
}

// A menu without guests sends nothing: what is pending counts as sent
// without being written (a later guest gets it with its refresh).
void emit_item(tb_menu &menu, tb_menu_item &item) {
    // Marked clean before the guest check so an unwatched menu does not find the item again on
    // every round.
    item.publish = tb_menu_publish_clean;
    if (menu.guest_count == 0)
        return;
    emit(menu, tb_menu_item_json(item, menu.window, menu.id, object));
}

void emit_prepare(tb_menu &menu) {
    if (menu.guest_count == 0)
        return;
    tb_menu_json_begin(object, menu.window, "prepare");
    tb_menu_json_int(object, "item_count", menu.item_count);
    tb_menu_json_string(object, "url", tb_device_own_url());
    tb_menu_json_string(object, "locale", tb_device_own_locale());
    emit(menu, tb_menu_json_end(object, menu.id));
}

void emit_publish(tb_menu &menu) {
    if (menu.guest_count == 0)
        return;
    tb_menu_json_begin(object, menu.window, "publish");
    tb_menu_json_int(object, "scroll_id", menu.scroll_id);
    tb_menu_json_int(object, "popup", menu.popup);
    emit(menu, tb_menu_json_end(object, menu.id));
}

void transmit(tb_menu &menu) {
    // The prepare object (count, URL, locale) goes first so a client sizes its list before items
    // arrive.
    if (menu.prepare_pending) {
        emit_prepare(menu);
        menu.prepare_pending = false;
    }
    // Items are looked at only after a change: a whole round of the list
    // from the cursor finds every item marked before the round began.
    if (menu.marks != menu.marks_examined) {
        // A new change starts a full round: scan_left counts the positions still to examine, and
        // static items go out at once in their fixed order.
        menu.marks_examined = menu.marks;
        menu.scan_left = menu.item_count;
        for (const static_slot slot : static_send_order) {
            auto &item = menu.static_items[slot];
            if (item.publish != tb_menu_publish_clean)
                emit_item(menu, item);
        }
    }
    const bool dialog = menu.popup == tb_menu_popup_dialog;
    const int positions = dialog ? examine_per_tick_dialog : examine_per_tick;
    int sends = -1; // the share, taken at the first item to send
    for (int n = 0; n < positions && menu.scan_left > 0; ++n) {
        // Wrapping to 0 consumes neither scan_left nor a send, only one of this tick's positions.
        if (menu.send_cursor >= menu.item_count) {
            menu.send_cursor = 0;
            continue;
        }
        tb_menu_item *item = find_item(menu, menu.send_cursor);
        if (item && item->kind != tb_menu_kind_none && item->publish == tb_menu_publish_now) {
            if (!dialog) {
                if (sends < 0)
                    sends = tb_tick_share_take(send_share, positions);
                if (sends == 0)
                    break; // this item goes first in a later tick
                --sends;
            }
            emit_item(menu, *item);
            menu.publish_pending = true;
        }
        // Reached only after the item was examined or sent; the break above leaves cursor and
        // scan_left on the held item.
        ++menu.send_cursor;
        --menu.scan_left;
    }
    tb_tick_share_give_back(send_share, sends);
    // The publish object follows the items, carrying scroll position and popup state.
    if (menu.publish_pending) {
        emit_publish(menu);
        menu.publish_pending = false;
    }
    if (menu.packet_length != 0)
        send_packet(menu);
}

void expire_guests(tb_menu &menu) {
    for (int i = 0; i < menu.guest_count;) {
        auto &guest = menu.guests[static_cast<std::size_t>(i)];
        if (guest.ttl < 1) {
            // Swaps the last guest into this place and re-examines the same index, so order among
            // guests is not kept.
            guest = menu.guests[static_cast<std::size_t>(--menu.guest_count)];
        } else {
            --guest.ttl;
            ++i;
        }
    }
}

// Adds the requester or renews its ttl; false only when the guest table is full and the requester
// is new.
bool insert_guest(tb_menu &menu, tb_id requester) {
    const auto begin = menu.guests.begin();
    const auto end = begin + menu.guest_count;
    auto found =
        std::find_if(begin, end, [&](const tb_menu_guest &g) { return g.id == requester; });
    if (found == end) {
        if (menu.guest_count >= tb_menu_guest_capacity) {
            tb_syslog_error("insert_guest", menu.id, "unable to add new guest");
            return false;
        }
        found = end;
        ++menu.guest_count;
        found->id = requester;
    }
    found->ttl = guest_ttl;
    return true;
}

// Only items in the page range still in the paged state are turned to send-now; items already sent
// or clean stay as they are.
void page_rule(tb_menu &menu, int first) {
    menu.page_start = first;
    ++menu.marks;
    for_items(menu, first, std::min(first + tb_menu_page_size, menu.item_count),
              [](tb_menu_item &item) {
                  if (item.publish == tb_menu_publish_paged)
                      item.publish = tb_menu_publish_now;
              });
}

// Every stored item goes back to paged, so only the first page is sent now and others wait until a
// page request reaches them.
void refresh(tb_menu &menu) {
    ++menu.marks;
    for (const static_slot slot : static_send_order)
        menu.static_items[slot].publish = tb_menu_publish_now;
    for_items(menu, 0, tb_menu_item_capacity,
              [](tb_menu_item &item) { item.publish = tb_menu_publish_paged; });
    menu.send_cursor = 0;
    menu.prepare_pending = true;
    menu.publish_pending = true;
    page_rule(menu, 0);
}

void init_proc(void *state, tb_id id) {
    auto &menu = *static_cast<tb_menu *>(state);
    menu.id = id;
    menu.scroll_id = -1;
    for (auto &item : menu.static_items)
        item.marks = &menu.marks;
}

// The procedure runs first each tick, so items it changes go out in the same tick's transmit when
// there is network room.
void task_proc(void *state, std::uint32_t) {
    auto &menu = *static_cast<tb_menu *>(state);
    if (menu.procedure) {
        // Flags raised during the procedure or after it are kept for the next tick;
        // tb_menu_test_flag sees only this tick's snapshot.
        menu.flags_seen = menu.request_flags;
        menu.request_flags = 0;
        menu.procedure(menu.context, menu);
    }
    if (tb_timer_expired(menu.guest_timer)) {
        tb_timer_restart(menu.guest_timer, guest_tick_ms);
        expire_guests(menu);
    }
    // Runs once the hold timer expires after the last tb_menu_set_busy call, clearing both the
    // pending and the shown state.
    if ((menu.busy || menu.busy_shown) && tb_timer_expired(menu.busy_hold_timer)) {
        // The slot is left alone until the indicator is first shown.
        auto &busy = menu.static_items[slot_busy];
        if (busy.kind == tb_menu_kind_busy)
            tb_menu_item_set_state(busy, 0);
        menu.busy = false;
        menu.busy_shown = false;
    }
    // A held menu, or a ring without room for network_reserve packets, sends nothing this tick;
    // pending items stay marked for later.
    if (!menu.held && tb_network_space_available(network_reserve))
        transmit(menu);
    if (tb_timer_expired(menu.popup_timer))
        menu.popup = tb_menu_popup_none;
}

// Accepts only menu requests for this window, addressed to this menu or broadcast.
void exec_proc(void *state, const tb_packet &packet) {
    if (packet.opcode() != tb_op_menu_request)
        return;
    auto &menu = *static_cast<tb_menu *>(state);
    const auto request = tb_msg_menu_request::decode(packet.bytes);
    if (!request || request->window != menu.window)
        return;
    const tb_id destination = packet.destination();
    if (destination != menu.id && destination != tb_id_broadcast())
        return;
    switch (request->code) {
    case tb_menu_code_keep:
        insert_guest(menu, request->requester);
        break;
    case tb_menu_code_refresh:
        insert_guest(menu, request->requester);
        refresh(menu);
        break;
    case tb_menu_code_page:
        page_rule(menu, request->parameter);
        // A client page request cancels any scroll target set by the owner, and the page flag lets
        // the procedure react on its next run.
        menu.scroll_id = -1;
        menu.request_flags |= tb_menu_flag_page;
        break;
    default:
        break;
    }
}

} // namespace

// Registers the menu task so that only menu-request packets reach exec_proc.
const tb_task_descriptor tb_menu_task = {
    .size = sizeof(tb_menu),
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
    .exec_opcodes = tb_task_opcode_bit(tb_op_menu_request),
};

tb_menu *tb_menu_add(tb_id id) {
    return tb_task_add_state<tb_menu>(tb_menu_task, id);
}

// Installs the owner's procedure, releases a hold and raises the update flag so the procedure runs
// with it on the next tick; the item count is zeroed without resetting items.
void tb_menu_set_proc(tb_menu &menu, tb_menu_proc procedure, void *context) {
    TB_ASSERT_LOCKED();
    menu.procedure = procedure;
    menu.context = context;
    menu.held = false;
    menu.item_count = 0;
    menu.scroll_id = -1;
    menu.request_flags |= tb_menu_flag_update;
}

void tb_menu_set_window(tb_menu &menu, std::uint32_t window) {
    TB_ASSERT_LOCKED();
    menu.window = window;
}

void tb_menu_update(tb_menu &menu) {
    TB_ASSERT_LOCKED();
    menu.request_flags |= tb_menu_flag_update;
}

// Drops an update request not yet seen by task_proc; one already copied into flags_seen is
// unaffected.
void tb_menu_cancel(tb_menu &menu) {
    TB_ASSERT_LOCKED();
    menu.request_flags &= ~tb_menu_flag_update;
}

void tb_menu_hold(tb_menu &menu, bool held) {
    TB_ASSERT_LOCKED();
    menu.held = held;
}

// True only when every bit of mask was set in this tick's snapshot.
bool tb_menu_test_flag(const tb_menu &menu, std::uint32_t mask) {
    return (menu.flags_seen & mask) == mask;
}

// A changed count resends all items: e.g. 10 to 12 resets items 10 and 11 to none and marks items
// 0..11 send-now; shrinking resets nothing.
void tb_menu_set_item_count(tb_menu &menu, int n) {
    TB_ASSERT_LOCKED();
    n = std::clamp(n, 0, tb_menu_item_capacity);
    if (n == menu.item_count)
        return;
    // Items that come back into the list are created afresh.
    for_items(menu, menu.item_count, n,
              [](tb_menu_item &item) { tb_menu_item_reset(item, 0, tb_menu_kind_none); });
    menu.item_count = n;
    menu.send_cursor = 0;
    menu.prepare_pending = true;
    menu.publish_pending = true;
    for_items(menu, 0, n, [](tb_menu_item &item) { item.publish = tb_menu_publish_now; });
    ++menu.marks;
}

void tb_menu_set_item_index(tb_menu &menu, int i) {
    TB_ASSERT_LOCKED();
    menu.item_index = std::clamp(i, 0, tb_menu_item_capacity);
}

// Writes at the item_index cursor and advances it; at capacity the count cannot grow, so the
// caller gets the spare slot.
tb_menu_item &tb_menu_new_item(tb_menu &menu, std::uint32_t kind) {
    TB_ASSERT_LOCKED();
    const int cursor = std::clamp(menu.item_index, 0, tb_menu_item_capacity);
    if (cursor >= menu.item_count)
        tb_menu_set_item_count(menu, cursor + 1);
    tb_menu_item &item = tb_menu_get_item(menu, cursor);
    // An item of the same kind is returned as is, keeping its content and publish state.
    if (item.kind != kind) {
        tb_menu_item_reset(item, cursor, kind);
        tb_menu_item_publish_now(item);
    }
    menu.item_index = std::min(cursor + 1, tb_menu_item_capacity);
    return item;
}

// Indices outside 0..capacity-1 give the spare slot instead of failing.
tb_menu_item &tb_menu_get_item(tb_menu &menu, int i) {
    TB_ASSERT_LOCKED();
    if (i < 0 || i >= tb_menu_item_capacity)
        return menu.static_items[slot_spare];
    return list_item(menu, i);
}

// Static kinds without their own slot share the spare slot, which is reset whenever the asked kind
// differs.
tb_menu_item &tb_menu_static_item(tb_menu &menu, std::uint32_t kind) {
    TB_ASSERT_LOCKED();
    static_slot slot = slot_spare;
    switch (kind) {
    case tb_menu_kind_artwork:
        slot = slot_artwork;
        break;
    case tb_menu_kind_busy:
        slot = slot_busy;
        break;
    case tb_menu_kind_path:
        slot = slot_path;
        break;
    case tb_menu_kind_player:
        slot = slot_player;
        break;
    default:
        break;
    }
    auto &item = menu.static_items[slot];
    if (item.kind != kind) {
        tb_menu_item_reset(item, 0, kind);
        tb_menu_item_publish_now(item);
    }
    return item;
}

void tb_menu_set_path(tb_menu &menu, std::string_view text) {
    tb_menu_item_set_caption(tb_menu_static_item(menu, tb_menu_kind_path), text);
}

void tb_menu_scroll_to(tb_menu &menu, int i) {
    TB_ASSERT_LOCKED();
    menu.scroll_id = i;
    menu.page_start = i;
    menu.request_flags |= tb_menu_flag_page;
}

// Sets the popup for popup_ms and sends a popup request broadcast from this menu's id for its
// window.
void tb_menu_popup(tb_menu &menu, std::int32_t value) {
    TB_ASSERT_LOCKED();
    menu.popup = value;
    menu.publish_pending = true;
    tb_timer_restart(menu.popup_timer, popup_ms);
    tb_menu_request(menu.id, tb_id_broadcast(), menu.window, tb_menu_code_popup);
}

// Must be called repeatedly while busy: false does nothing, and each true call extends the hold by
// busy_hold_ms.
void tb_menu_set_busy(tb_menu &menu, bool busy) {
    TB_ASSERT_LOCKED();
    if (!busy)
        return;
    if (!menu.busy) {
        menu.busy = true;
        tb_timer_restart(menu.busy_delay_timer, busy_delay_ms);
    }
    // The delay is checked only here, so the indicator appears at the first call after 400 ms of
    // continued busy.
    if (!menu.busy_shown && tb_timer_expired(menu.busy_delay_timer)) {
        tb_menu_item_set_state(tb_menu_static_item(menu, tb_menu_kind_busy), 1);
        menu.busy_shown = true;
    }
    tb_timer_restart(menu.busy_hold_timer, busy_hold_ms);
}

int tb_menu_get_item_count(const tb_menu &menu) {
    return menu.item_count;
}

int tb_menu_get_page_start(const tb_menu &menu) {
    return menu.page_start;
}

tb_id tb_menu_get_id(const tb_menu &menu) {
    return menu.id;
}

std::uint32_t tb_menu_get_window(const tb_menu &menu) {
    return menu.window;
}

void tb_menu_request(tb_id requester, tb_id target, std::uint32_t window, std::uint16_t code) {
    TB_ASSERT_LOCKED();
    if (tb_id_is_unknown(target))
        return;
    const tb_msg_menu_request request{requester, static_cast<std::uint16_t>(window), code, 0};
    tb_network_send(target, request.encode(tb_network_new(request.opcode)));
}

// The start is clamped to the 16-bit parameter; a negative start asks for page 0.
void tb_menu_paging(tb_id requester, tb_id target, std::uint32_t window, int start) {
    TB_ASSERT_LOCKED();
    if (tb_id_is_unknown(target))
        return;
    const tb_msg_menu_request request{requester, static_cast<std::uint16_t>(window),
                                      tb_menu_code_page,
                                      static_cast<std::uint16_t>(std::clamp(start, 0, 0xFFFF))};
    tb_network_send(target, request.encode(tb_network_new(request.opcode)));
}
