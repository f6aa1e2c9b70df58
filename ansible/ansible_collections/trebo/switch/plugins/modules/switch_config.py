#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Trebo Utility developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: switch_config
short_description: Bring the switch on a PC's parallel port to the settings you want
version_added: "1.0.0"
description:
  - Brings the 26-port switch beside the managed host to the settings given, through the C(trebo-utility) program
    installed there, run with C(--json). The settings are given in words inline (I(settings)), or as a file on the
    managed host (I(src)), a settings file in words or a configuration file, told apart by its content.
  - The program reads the switch first, with every check, and writes nothing when the switch already holds the
    settings, so C(changed) is true only when the program reports that it wrote the switch (C(save.written) of its
    document). Each write is read back and committed; a write that is not confirmed fails the task.
  - In check mode the module runs C(plan), which writes nothing, and C(changed) tells whether the settings differ
    from what the switch holds.
  - In diff mode the module returns the program's review of the changes, in its words, as before and after.
  - A failure of the program is a failed task carrying the program's own message and its C(result) and C(cause)
    words; nothing is retried.
  - No root is needed. The remote user needs access to the port (the group C(lp), or the program's udev rule).
options:
  settings:
    description:
      - The settings in words, as a dictionary shaped as the settings file's tables; the module writes them as a
        settings file in words into a private temporary file and gives that to the program.
      - "Keys as in the file: C(port) by label 1 to 26 (C(link), C(duplex), C(flow-control), C(qos),
        C(qos-enable)), C(vlan) (C(enabled), C(port.N.members)), C(trunk) by group 0 or 1 (C(ports)),
        C(registers) by address (C(0x325) or C(\"0x325\"), the value the same way)."
      - Values are given in the file's types; C(qos) is the word C("0") or C("1"), not a number. The program
        judges every key and value and refuses the whole file, with its line and reason, when one is not known;
        the I(words) returned show the file that line refers to.
      - Settings not named keep what the switch holds (I(state=merged)) or take their factory values
        (I(state=replaced)).
      - Mutually exclusive with I(src).
    type: dict
  src:
    description:
      - A file on the managed host with the settings, either a settings file in words (its first line
        C(format = "trebo-utility-settings 1")) or a configuration file (C(trebo-utility-configuration 1)), as
        C(trebo-utility backup) writes it.
      - A configuration file names every register, so I(state) makes no difference to it.
      - Mutually exclusive with I(settings).
    type: path
  state:
    description:
      - C(merged) applies the settings onto what the switch holds.
      - C(replaced) applies them onto the factory values, so that every setting not named is set back to its
        factory value.
      - C(confirmed) keeps the change that an earlier task made with I(confirm_within) on the same switch
        (C(trebo-utility confirm)); C(changed) when a change was waiting, not when none was. It takes no
        I(settings) or I(src), and is not run in check mode.
    type: str
    choices: [merged, replaced, confirmed]
    default: merged
  confirm_within:
    description:
      - Make the change undo itself unless it is kept in time (C(--confirm-within)); a DURATION such as C(90s),
        C(5m) or C(1h30m), from 1 s to 24 h after the save. The program keeps what the switch held and saves it
        back by itself, from a process of its own that outlives the ssh connection, unless a later task with
        I(state=confirmed) keeps the change first.
      - For a change that may cut off the very PC that Ansible reaches, through the switch it changes, as a
        VLAN or trunk change can. A switch that already holds the settings is not written and nothing waits.
      - Not used in check mode, which writes nothing.
    type: str
  program:
    description:
      - The C(trebo-utility) program to run on the managed host. By default the one on the remote user's C(PATH).
    type: path
  port:
    description:
      - The parallel port by device, C(/dev/parport0) to C(/dev/parport3) (C(--port)).
      - Without I(port), I(lpt) and I(emulate_state) the program takes LPT1.
    type: str
  lpt:
    description:
      - The parallel port by number, 1 to 4 (C(--lpt)); LPT1 is C(/dev/parport0).
    type: int
  emulate_state:
    description:
      - Work on the program's built-in emulated switch instead of hardware, keeping its settings in this file on
        the managed host (C(--emulate-state)). For trying out a playbook on a PC without a switch.
    type: path
  settle_us:
    description:
      - The wait after every line change of the serial link, in microseconds (C(--settle-us)); the program's
        default is 10. C(trebo-utility test) measures the shortest one that reads reliably.
    type: int
notes:
  - The switch is one device on one PC; run the module for one host at a time per switch, and never beside an open
    window of the program on the same port (the program refuses a port another copy holds).
  - Supports C(check_mode) and C(diff_mode).
requirements:
  - The C(trebo-utility) program on the managed host, with C(--json) documents of schema version 1.
  - For a settings file in words (I(settings), or I(src) in words) and for I(state=replaced), a program with the
    C(apply) command.
author:
  - Trebo Utility developers
seealso:
  - module: trebo.switch.switch_facts
'''

EXAMPLES = r'''
- name: Port 3 at 100M/Half without flow control, everything else as the switch holds it
  trebo.switch.switch_config:
    settings:
      port:
        3:
          link: 100M/Half
          flow-control: false
          qos: "1"

- name: Trunk group 0 over ports 1, 2, 13 and 14, and VLAN on
  trebo.switch.switch_config:
    settings:
      vlan:
        enabled: true
      trunk:
        0:
          ports: Port 1, 2, 13, and 14
    lpt: 2

- name: The rack's settings file in words, every setting it does not name back to factory
  trebo.switch.switch_config:
    src: /etc/trebo-utility/north-rack.toml
    state: replaced

- name: A configuration file that trebo-utility backup wrote, on the switch at /dev/parport1
  trebo.switch.switch_config:
    src: /var/backups/switch.conf
    port: /dev/parport1
    settle_us: 20

- name: A VLAN change that may cut this PC off, undone by itself unless kept within 5 minutes
  trebo.switch.switch_config:
    settings:
      vlan:
        port:
          7:
            members: [1, 7]
    confirm_within: 5m
  register: vlan_change

- name: Still reachable after the change
  ansible.builtin.wait_for_connection:
    timeout: 60
  when: vlan_change is changed

- name: Keep the change
  trebo.switch.switch_config:
    state: confirmed
  when: vlan_change is changed

- name: What would change, without writing anything
  trebo.switch.switch_config:
    src: /etc/trebo-utility/north-rack.toml
  check_mode: true
  diff: true
  register: planned
'''

RETURN = r'''
changes:
  description:
    - The settings that changed (or, in check mode, would change), each in the review's words with the registers
      that carry it; empty when the switch already held the settings.
  returned: when the program read the switch
  type: list
  elements: dict
  contains:
    text:
      description: The change in words.
      type: str
      sample: "Port 13: Link Speed 100M/Full to 100M/Half"
    registers:
      description: The registers that carry it.
      type: list
      elements: str
      sample: ["0x002"]
message:
  description: The program's verdict in its own words.
  returned: when the program gave its JSON document
  type: str
  sample: "Restored switch.conf to the switch on LPT1 (0x378): every register written, read back and committed."
result:
  description:
    - The program's one stable word for what the run left (C(done), C(differences), C(no-switch),
      C(file-refused), C(not-committed), ...).
  returned: when the program gave its JSON document
  type: str
  sample: done
cause:
  description: Why, in the program's stable words (C(no-port), C(file), C(rows-differ), ...); null when nothing needs
    explaining.
  returned: when the program gave its JSON document
  type: str
  sample: null
exit_code:
  description: The program's exit code as its document gives it.
  returned: when the program gave its JSON document
  type: int
  sample: 0
port:
  description: The port the program used; null when it opened none.
  returned: when the program gave its JSON document
  type: dict
  sample: {"name": "LPT1 (0x378)", "lpt": 1, "base": "0x378", "emulated": false, "settle_us": 10}
command:
  description: The program's command that ran, C(plan) in check mode, else C(restore) or C(apply).
  returned: when the program gave its JSON document
  type: str
  sample: plan
cmd:
  description: The program's command line as it ran.
  returned: when the program ran
  type: list
  elements: str
  sample: ["/usr/bin/trebo-utility", "--lpt", "1", "--json", "-q", "apply", "--", "/etc/trebo-utility/north.toml"]
written:
  description: Whether the program wrote any register of the switch; false in check mode.
  returned: when the program gave its JSON document
  type: bool
  sample: true
words:
  description: The settings file in words the module wrote for I(settings), to which the program's line numbers refer.
  returned: when I(settings) is given
  type: str
  sample: format = "trebo-utility-settings 1" ...
document:
  description: The program's whole JSON document.
  returned: when the program gave its JSON document
  type: dict
'''

import io
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_native
from ansible_collections.trebo.switch.plugins.module_utils.trebo_utility import (
    PORT_ARGUMENT_SPEC, PORT_MUTUALLY_EXCLUSIVE, WordsError, diff_of_changes, fail_from_document, file_format_of,
    format_words, run_program)


def write_command(file_format, state):
    """The program's command that writes: restore takes a configuration file as it stands; apply merges or replaces."""
    if file_format == 'configuration' and state == 'merged':
        return 'restore'
    return 'apply'


def read_format(path):
    """The format of the file at `path` by its first lines; 'words' when it cannot be read, so that apply says why."""
    try:
        with io.open(path, 'r', encoding='utf-8', errors='replace') as f:
            return file_format_of(f.read())
    except (IOError, OSError):
        return 'words'


def argument_spec():
    """The module's options, as DOCUMENTATION lists them."""
    options = dict(
        settings=dict(type='dict'),
        src=dict(type='path'),
        state=dict(type='str', choices=['merged', 'replaced', 'confirmed'], default='merged'),
        confirm_within=dict(type='str'),
    )
    options.update(PORT_ARGUMENT_SPEC)
    return options


def confirm(module):
    """Keeps the change a write with confirm_within left pending; changed only when one was pending."""
    if module.check_mode:
        # Keeping a change is the whole of what confirm does: it cannot be tried.
        module.exit_json(changed=False, skipped=True, msg='check mode: confirm keeps a pending change, so it was not run')
    rc, document, argv, stderr = run_program(module, 'confirm')
    # Not as rc: Ansible takes a result's nonzero rc for a failure.
    if document.get('result') == 'done':
        module.exit_json(changed=True, msg=document.get('message'), exit_code=rc, cmd=argv,
                         pending_change=document.get('pending_change'))
    if document.get('cause') == 'nothing-pending':
        module.exit_json(changed=False, msg=document.get('message'), exit_code=rc, cmd=argv)
    fail_from_document(module, document, argv, rc, stderr)


def main():
    module = AnsibleModule(argument_spec=argument_spec(),
                           mutually_exclusive=[['settings', 'src']] + PORT_MUTUALLY_EXCLUSIVE,
                           required_if=[['state', 'merged', ['settings', 'src'], True],
                                        ['state', 'replaced', ['settings', 'src'], True]],
                           supports_check_mode=True)
    params = module.params
    if params['state'] == 'confirmed':
        if params['settings'] is not None or params['src'] is not None or params['confirm_within']:
            module.fail_json(msg='state=confirmed keeps the change already made; give it no settings, src or '
                             'confirm_within')
        confirm(module)
    extra = {}
    if params['settings'] is not None:
        try:
            words = format_words(params['settings'])
        except WordsError as e:
            module.fail_json(msg=to_native(e))
        fd, path = tempfile.mkstemp(prefix='settings-', suffix='.toml', dir=module.tmpdir)
        # The file is UTF-8 whatever the remote user's locale, as the program reads it.
        with io.open(fd, 'w', encoding='utf-8') as f:
            f.write(words)
        file_format = 'words'
        extra['words'] = words
    else:
        path = params['src']
        file_format = read_format(path)

    command = 'plan' if module.check_mode else write_command(file_format, params['state'])
    options = ['--replace'] if params['state'] == 'replaced' else []
    # plan writes nothing, so there is nothing for it to undo.
    if params['confirm_within'] and command != 'plan':
        options += ['--confirm-within', params['confirm_within']]
    rc, document, argv, stderr = run_program(module, command, options, path)

    save = document.get('save') or {}
    written = bool(save.get('written'))
    settled = document.get('result') == 'done' or (command == 'plan' and document.get('result') == 'differences')
    if not settled:
        # A write that failed part-way may have left registers written: say so.
        fail_from_document(module, document, argv, rc, stderr, changed=written, written=written, command=command,
                           **extra)

    changes = document.get('changes')
    if command == 'plan':
        changed = bool(changes)
    else:
        changed = written
    result = dict(changed=changed, written=written, command=command, cmd=argv, message=document.get('message'),
                  result=document.get('result'), cause=document.get('cause'), exit_code=document.get('exit_code'),
                  port=document.get('port'), document=document, **extra)
    if changes is not None:
        result['changes'] = changes
    if module._diff and changes:
        before, after = diff_of_changes(changes)
        name = (document.get('port') or {}).get('name', 'the switch')
        result['diff'] = dict(before='\n'.join(before) + '\n' if before else '',
                              after='\n'.join(after) + '\n' if after else '',
                              before_header='%s now' % name, after_header='%s with %s' % (name, params['src'] or
                                                                                         'the settings'))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
