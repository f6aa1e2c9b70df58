"""The collection's shared code: the settings file in words it writes, the
format it tells a file by, and the diff it makes of the program's review.

Run with the folder holding ansible_collections/ on PYTHONPATH. The words
file is read back with Python's own TOML reader, so that a string or key the
writer escapes wrongly shows as a parse error or a changed value.
"""

import tomllib
import unittest

from ansible_collections.trebo.switch.plugins.module_utils.trebo_utility import (
    WordsError, diff_of_changes, file_format_of, format_words)


class FormatWordsTest(unittest.TestCase):

    def test_tables_as_the_file_has_them(self):
        # Keys arrive as strings (module arguments travel as JSON), and
        # registers as YAML gives them: 0x325 unquoted is the number 805.
        settings = {
            'port': {'3': {'link': '100M/Half', 'flow-control': False, 'qos': '1'},
                     '26': {'duplex': 'Full', 'qos-enable': True}},
            'vlan': {'enabled': True, 'port': {'1': {'members': [1, 2, 3, 25]}}},
            'trunk': {'0': {'ports': 'Port 1, 2, 13, and 14'}},
            'registers': {'805': 8, '0x326': '0x1f'},
        }
        text = format_words(settings)
        self.assertEqual(text.splitlines()[0], 'format = "trebo-utility-settings 1"')
        self.assertEqual(tomllib.loads(text), {
            'format': 'trebo-utility-settings 1',
            'port': {'3': {'link': '100M/Half', 'flow-control': False, 'qos': '1'},
                     '26': {'duplex': 'Full', 'qos-enable': True}},
            'vlan': {'enabled': True, 'port': {'1': {'members': [1, 2, 3, 25]}}},
            'trunk': {'0': {'ports': 'Port 1, 2, 13, and 14'}},
            'registers': {'0x325': 8, '0x326': 31},
        })
        # The program's own spelling of registers: three and two hex digits.
        self.assertIn('0x325 = 0x08\n', text)
        self.assertIn('0x326 = 0x1F\n', text)

    def test_strings_and_keys_survive_escaping(self):
        for word in ['say "half"', 'back\\slash', 'two\nlines', 'tab\there', 'del\x7f', 'bell\x07', 'caf\u00e9',
                     '\U0001F50C plug', '', "it's", '#not a comment', '[not a table]']:
            with self.subTest(word=word):
                parsed = tomllib.loads(format_words({'port': {'3': {'link': word}, word or 'x': {'qos': word}}}))
                self.assertEqual(parsed['port']['3']['link'], word)
                self.assertEqual(parsed['port'][word or 'x']['qos'], word)

    def test_a_dotted_key_stays_one_key(self):
        parsed = tomllib.loads(format_words({'port': {'3.link': 'x'}}))
        self.assertEqual(parsed['port'], {'3.link': 'x'})

    def test_nothing_but_the_format_line(self):
        self.assertEqual(tomllib.loads(format_words({})), {'format': 'trebo-utility-settings 1'})

    def test_an_empty_table_is_still_named(self):
        self.assertEqual(tomllib.loads(format_words({'vlan': {}}))['vlan'], {})

    def test_what_no_words_file_can_say(self):
        cases = [
            ({'format': 'trebo-utility-settings 1'}, 'leave out format'),
            ({'port': {'3': {'link': None}}}, 'port.3.link: has no value'),
            ({'port': {'3': {'link': 1.5}}}, 'port.3.link'),
            ({'registers': {'0x325': True}}, 'registers.0x325'),
            ({'registers': {'0x325': 'eight'}}, 'registers.0x325'),
            ({'registers': {'-1': 8}}, 'registers.-1'),
        ]
        for settings, reason in cases:
            with self.subTest(settings=settings):
                with self.assertRaises(WordsError) as raised:
                    format_words(settings)
                self.assertIn(reason, str(raised.exception))


class FileFormatTest(unittest.TestCase):

    def test_the_first_line_that_says_something(self):
        cases = [
            ('format = "trebo-utility-settings 1"\n', 'words'),
            ('\ufeff# north rack\n\n   \n\tformat="trebo-utility-settings 1"\n', 'words'),
            ('\r\n# comment\r\n"format" = "x"\r\n', 'words'),
            ("'format' = 'x'\n", 'words'),
            ('format\n', 'words'),
            ('trebo-utility-configuration 1\n0x000 0xC0\n', 'configuration'),
            ('# format = "trebo-utility-settings 1"\ntrebo-utility-configuration 1\n', 'configuration'),
            ('formats = 1\n', 'configuration'),
            ('[port.3]\nformat = "trebo-utility-settings 1"\n', 'configuration'),
            ('', 'configuration'),
        ]
        for text, kind in cases:
            with self.subTest(text=text):
                self.assertEqual(file_format_of(text), kind)


class DiffOfChangesTest(unittest.TestCase):

    def test_each_kind_of_line(self):
        cases = [
            ('Port 13: Link Speed 100M/Full to 100M/Half', ['Port 13: Link Speed 100M/Full'],
             ['Port 13: Link Speed 100M/Half']),
            ('Port 25: Duplex Mode Full to Half', ['Port 25: Duplex Mode Full'], ['Port 25: Duplex Mode Half']),
            ('Port 3: Flow Control on to off', ['Port 3: Flow Control on'], ['Port 3: Flow Control off']),
            ('Port 26: QoS off to on', ['Port 26: QoS off'], ['Port 26: QoS on']),
            ('Port 1: Link Speed 10M/Full (shown as 10M/Half) to 100M/Full',
             ['Port 1: Link Speed 10M/Full (shown as 10M/Half)'], ['Port 1: Link Speed 100M/Full']),
            ('VLAN: on to off', ['VLAN: on'], ['VLAN: off']),
            ('Trunk group 0: Port 1 and 13 to Port 1, 2, 13, and 14', ['Trunk group 0: Port 1 and 13'],
             ['Trunk group 0: Port 1, 2, 13, and 14']),
            ('Register 0x325: 0x77 to 0x08', ['Register 0x325: 0x77'], ['Register 0x325: 0x08']),
            ('Port 7 no longer sends to Port 2', ['Port 7 sends to Port 2'], []),
            ('Port 7 now sends to Port 20', [], ['Port 7 sends to Port 20']),
            ('Something new to say', [], ['Something new to say']),
        ]
        for text, before, after in cases:
            with self.subTest(text=text):
                self.assertEqual(diff_of_changes([{'text': text, 'registers': ['0x000']}]), (before, after))

    def test_lines_keep_the_review_order(self):
        before, after = diff_of_changes([
            {'text': 'Port 3: QoS 0 to 1', 'registers': ['0x009']},
            {'text': 'Port 7 now sends to Port 2', 'registers': ['0x132']},
            {'text': 'Port 1: Flow Control on to off', 'registers': ['0x000']},
        ])
        self.assertEqual(before, ['Port 3: QoS 0', 'Port 1: Flow Control on'])
        self.assertEqual(after, ['Port 3: QoS 1', 'Port 7 sends to Port 2', 'Port 1: Flow Control off'])


if __name__ == '__main__':
    unittest.main()
