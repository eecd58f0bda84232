// Resident memory of menus: the process holds three menus per source
// service (96 with 32 sources). Prints VmRSS with no menu, with 96 empty
// menus, with 96 menus of 10 items and of 100 items, beside what a fixed
// table of 4096 items per menu would reserve. No network: the menus are
// built and never ticked.
//
//   build/menu_bench
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/tb_task.hpp"
#include "menu/tb_menu.hpp"

namespace {

long vm_rss_kib() {
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(status);
    return kib;
}

void fill(tb_menu &menu, int items) {
    tb_menu_set_item_count(menu, items);
    tb_menu_set_item_index(menu, 0);
    for (int i = 0; i < items; ++i) {
        auto &item = tb_menu_new_item(menu, tb_menu_kind_action);
        tb_menu_item_set_caption(item, "Entry " + std::to_string(i));
        tb_menu_item_set_action(item, "play:" + std::to_string(i));
        tb_menu_item_set_image(item, "pictures/radio.png");
    }
}

} // namespace

int main() {
    constexpr int menus = 96;
    std::lock_guard lock(tamber_mutex);
    tb_task_init();
    const long base = vm_rss_kib();
    std::vector<tb_menu *> all;
    for (int i = 0; i < menus; ++i)
        all.push_back(tb_menu_add(tb_id_broadcast()));
    const long empty = vm_rss_kib();
    for (auto *menu : all)
        fill(*menu, 10);
    const long ten = vm_rss_kib();
    for (auto *menu : all)
        fill(*menu, 100);
    const long hundred = vm_rss_kib();
    std::printf("item record %zu bytes, menu record %zu bytes\n", sizeof(tb_menu_item),
                sizeof(tb_menu));
    std::printf("VmRSS %ld KiB with no menu\n", base);
    std::printf("VmRSS %+ld KiB with %d empty menus\n", empty - base, menus);
    std::printf("VmRSS %+ld KiB with %d menus of 10 items\n", ten - base, menus);
    std::printf("VmRSS %+ld KiB with %d menus of 100 items\n", hundred - base, menus);
    std::printf("a table of %d items per menu would hold %zu KiB\n", tb_menu_item_capacity,
                menus * tb_menu_item_capacity * sizeof(tb_menu_item) / 1024);
    return 0;
}
