"""The menu object parser of the LAN codecs (tamberlan.menus): every member,
the action members too, is an escaped text, and nothing else is taken."""

from __future__ import annotations

import unittest

from tamberlan import DecodeError
from tamberlan.menus import escape_menu_text, parse_objects

HEAD = b'{"window":"1","opcode":"action","item_id":"0","text":'


class ParseObjectsTest(unittest.TestCase):
    def test_action_members_are_unescaped_like_texts(self):
        action = '#M025442D500010:name:set:a "b" \\ c'
        line = (HEAD + b'"x","action":"' + escape_menu_text(action).encode()
                + b'","icon_action":"#S0:play:1"}\n')
        obj, = parse_objects(line)
        self.assertEqual((obj["action"], obj["icon_action"]), (action, "#S0:play:1"))

    def test_what_a_menu_never_writes_is_refused(self):
        cases = {
            "unknown escape": HEAD + b'"a\\tb"}\n',
            "unicode escape": HEAD + b'"\\u0041"}\n',
            "control byte": HEAD + b'"a\tb"}\n',
            "action member unescaped": HEAD + b'"x","action":"#M0:a"b"}\n',
            "cut member": HEAD + b'"abc}\n',
        }
        for name, line in cases.items():
            with self.subTest(name), self.assertRaises(DecodeError):
                parse_objects(line)


if __name__ == "__main__":
    unittest.main()
