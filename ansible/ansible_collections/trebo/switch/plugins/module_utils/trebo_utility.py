# -*- coding: utf-8 -*-
# Copyright: Trebo Utility developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)
"""The trebo-utility program on the managed host, run with --json.

Every module of this collection is a door onto the program: it builds the
command line from its parameters, runs it, and judges by the one JSON
document the program writes on standard output, never by its prose or by
guessing from the exit code alone.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

# The document's version this collection reads; a program that writes
# another one is refused rather than misread.
SCHEMA_VERSION = 1

# The options that choose the switch and how it is reached, shared by the modules.
PORT_ARGUMENT_SPEC = dict(
    program=dict(type='path'),
    port=dict(type='str'),
    lpt=dict(type='int'),
    emulate_state=dict(type='path'),
    settle_us=dict(type='int'),
)
PORT_MUTUALLY_EXCLUSIVE = [['port', 'lpt'], ['port', 'emulate_state'], ['lpt', 'emulate_state']]

WORDS_FORMAT_LINE = 'format = "trebo-utility-settings 1"'

_BARE_KEY = re.compile(r'^[A-Za-z0-9_-]+$')
_FORMAT_KEY = re.compile(r'^(?:format|"format"|\'format\')(?:[ \t=]|$)')


class WordsError(ValueError):
    """Settings given inline that no settings file in words can say."""


def port_options(params):
    """The program's options for the port parameters in `params`, in a fixed order."""
    args = []
    if params.get('emulate_state'):
        args += ['--emulate-state', params['emulate_state']]
    if params.get('port'):
        args += ['--port', params['port']]
    if params.get('lpt') is not None:
        args += ['--lpt', str(params['lpt'])]
    if params.get('settle_us') is not None:
        args += ['--settle-us', str(params['settle_us'])]
    return args


def program_path(module):
    """The program to run: the `program` parameter, else trebo-utility on the host's PATH (fails the task if none)."""
    if module.params.get('program'):
        return module.params['program']
    return module.get_bin_path('trebo-utility', required=True)


def run_program(module, command, options=(), path=None):
    """Runs `command` on `path` with `options` and the port options under --json; (rc, document, argv, stderr).

    The program takes its options before the command, and the file right
    after it behind "--", so that no file name is ever read as an option.
    Fails the task when the program gave no document it can read: its
    stderr then says why (a program that is not trebo-utility, a crash).
    """
    argv = [program_path(module)] + port_options(module.params) + ['--json', '-q'] + list(options) + [command]
    if path is not None:
        argv += ['--', path]
    rc, stdout, stderr = module.run_command(argv, environ_update={'LC_ALL': 'C.UTF-8'})
    try:
        document = json.loads(stdout)
    except ValueError:
        document = None
    if not isinstance(document, dict) or 'result' not in document:
        module.fail_json(msg='%s %s gave no JSON document (exit %d): %s'
                         % (argv[0], command, rc, (stderr or stdout).strip() or 'no output'),
                         rc=rc, cmd=argv, stdout=stdout, stderr=stderr)
    if document.get('schema_version') != SCHEMA_VERSION:
        module.fail_json(msg='%s writes JSON documents of schema version %r; this collection reads version %d: '
                         'install the matching trebo.switch collection' % (argv[0], document.get('schema_version'),
                                                                          SCHEMA_VERSION),
                         rc=rc, cmd=argv, document=document)
    return rc, document, argv, stderr


def fail_from_document(module, document, argv, rc, stderr, **extra):
    """Fails the task with the program's own message, result and cause, and the whole document."""
    module.fail_json(msg=document.get('message') or stderr.strip() or 'trebo-utility failed (exit %d)' % rc,
                     result=document.get('result'), cause=document.get('cause'), exit_code=document.get('exit_code'),
                     rc=rc, cmd=argv, stderr=stderr, document=document, **extra)


def file_format_of(text):
    """'words' when the first line that is not blank or a comment sets `format`, else 'configuration'.

    The program tells its two file formats apart the same way, by content
    and never by the file's name: the key bare or quoted, then a blank, an
    equals sign or the line's end.
    """
    if text.startswith(u'\ufeff'):
        text = text[1:]
    for line in text.split('\n'):
        line = line.lstrip(' \t\r')
        if not line or line.startswith('#'):
            continue
        return 'words' if _FORMAT_KEY.match(line) else 'configuration'
    return 'configuration'


def _toml_string(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\t':
            out.append('\\t')
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append('\\u%04X' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def _toml_key(key):
    key = str(key)
    return key if _BARE_KEY.match(key) else _toml_string(key)


def _toml_value(value, where):
    # bool before int: True is an int to Python, and the file wants true.
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, (list, tuple)):
        return '[' + ', '.join(_toml_value(v, where) for v in value) + ']'
    raise WordsError('settings %s: %r is not a word, number, true or false, or list of them'
                     % ('.'.join(str(p) for p in where), value))


def _register_number(value, where, digits):
    # YAML reads 0x325 unquoted as the number 805 and "0x325" as a string:
    # both mean the same register, written back in the program's hex.
    if isinstance(value, bool):
        raise WordsError('settings %s: %r is not a register number' % (where, value))
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise WordsError('settings %s: %r is not a number (write it as 0x325)' % (where, value))
    if not isinstance(value, int) or value < 0:
        raise WordsError('settings %s: %r is not a register number' % (where, value))
    return '0x%0*X' % (digits, value)


def _emit_table(lines, path, table):
    scalars = [(k, v) for k, v in table.items() if not isinstance(v, dict)]
    tables = [(k, v) for k, v in table.items() if isinstance(v, dict)]
    if path and (scalars or not tables):
        lines.append('')
        lines.append('[' + '.'.join(_toml_key(p) for p in path) + ']')
    for key, value in scalars:
        if value is None:
            raise WordsError('settings %s: has no value' % '.'.join(str(p) for p in path + [key]))
        if path == ['registers']:
            where = 'registers.%s' % key
            lines.append('%s = %s' % (_register_number(key, where, 3), _register_number(value, where, 2)))
        else:
            lines.append('%s = %s' % (_toml_key(key), _toml_value(value, path + [key])))
    for key, value in tables:
        _emit_table(lines, path + [key], value)


def format_words(settings):
    """The settings file in words for `settings`, a dict shaped as the file's tables ({'port': {3: {...}}}).

    Keys and values go into the file as given: the program, not this
    module, judges whether they are settings it knows, so that its message
    names the fault. Raises WordsError for what TOML cannot hold.
    """
    if 'format' in settings:
        raise WordsError('settings: leave out format; the module writes the format line itself')
    lines = [WORDS_FORMAT_LINE, '# written by the trebo.switch.switch_config module']
    _emit_table(lines, [], settings)
    return '\n'.join(lines) + '\n'


_SETTING_CHANGE = re.compile(r'^(Port \d+: (?:Link Speed|Duplex Mode|Flow Control|QoS)|VLAN:|Trunk group \d+:'
                             r'|Register 0x[0-9A-F]+:) (.+) to (.+)$')
_MEMBER_CHANGE = re.compile(r'^(Port \d+) (now|no longer) sends to (Port \d+)$')


def diff_of_changes(changes):
    """The review's lines as the settings before and after: ([before lines], [after lines]).

    "Port 13: Link Speed 100M/Full to 100M/Half" is the line "Port 13: Link
    Speed 100M/Full" before and "Port 13: Link Speed 100M/Half" after; "Port
    7 no longer sends to Port 2" is "Port 7 sends to Port 2" before only, and
    "now sends to" the same after only. A line of another form stands after
    only, whole.
    """
    before = []
    after = []
    for change in changes:
        text = change['text'] if isinstance(change, dict) else change
        member = _MEMBER_CHANGE.match(text)
        if member:
            line = '%s sends to %s' % (member.group(1), member.group(3))
            (after if member.group(2) == 'now' else before).append(line)
            continue
        setting = _SETTING_CHANGE.match(text)
        if setting:
            before.append('%s %s' % (setting.group(1), setting.group(2)))
            after.append('%s %s' % (setting.group(1), setting.group(3)))
            continue
        after.append(text)
    return before, after
