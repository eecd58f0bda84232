#pragma once
// The login record of a login item and its builders (fill a caller's
// record, mark nothing; tb_menu_item_set_login publishes it).

#include <array>
#include <string_view>

struct tb_menu_login {
    std::array<char, 64> username;
    std::array<char, 64> password;
};

void tb_menu_login_set_username(tb_menu_login &login, std::string_view text);
void tb_menu_login_set_password(tb_menu_login &login, std::string_view text);
