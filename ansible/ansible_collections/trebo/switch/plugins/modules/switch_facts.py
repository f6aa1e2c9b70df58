#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Trebo Utility developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: switch_facts
short_description: The settings of the switch on a PC's parallel port, as facts
version_added: "1.0.0"
description:
  - Reads the 26-port switch beside the managed host with every check, through the C(trebo-utility) program
    installed there (C(show --json)), and returns its settings as the fact C(trebo_switch).
  - Writes nothing to the switch; runs the same in check mode.
  - A read that cannot be trusted, a port that cannot be used or a switch that does not answer fails the task with
    the program's own message and its C(result) and C(cause) words.
options:
  words:
    description:
      - Also gather the switch's settings as a complete settings file in words (C(show --words)), in
        C(trebo_switch.words). Kept as a file, M(trebo.switch.switch_config) takes it back with no change.
      - Needs a program with C(show --words).
    type: bool
    default: false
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
      - Read the program's built-in emulated switch instead of hardware, whose settings are kept in this file on
        the managed host (C(--emulate-state)).
    type: path
  settle_us:
    description:
      - The wait after every line change of the serial link, in microseconds (C(--settle-us)).
    type: int
notes:
  - Supports C(check_mode).
requirements:
  - The C(trebo-utility) program on the managed host, with C(--json) documents of schema version 1.
author:
  - Trebo Utility developers
seealso:
  - module: trebo.switch.switch_config
'''

EXAMPLES = r'''
- name: Read the switch
  trebo.switch.switch_facts:

- name: Every port that is not at 100M/Full
  ansible.builtin.debug:
    msg: "{{ trebo_switch.settings.ports | rejectattr('gigabit') | rejectattr('link_speed', 'eq', '100M/Full')
             | map(attribute='port') | list }}"

- name: The switch's settings in words, into version control on the controller
  trebo.switch.switch_facts:
    words: true

- name: Keep them
  ansible.builtin.copy:
    content: "{{ trebo_switch.words }}"
    dest: "switches/{{ inventory_hostname }}.toml"
    mode: "0644"
  delegate_to: localhost

- name: Trunk group 0 must be on ports 1, 2, 13 and 14
  ansible.builtin.assert:
    that: trebo_switch.settings.trunk_groups[0].ports == 'Port 1, 2, 13, and 14'
'''

RETURN = r'''
ansible_facts:
  description: The facts gathered.
  returned: success
  type: complex
  contains:
    trebo_switch:
      description: The switch as the program read it.
      returned: success
      type: dict
      contains:
        port:
          description: The port it was read on.
          type: dict
          sample: {"name": "LPT1 (0x378)", "lpt": 1, "base": "0x378", "emulated": false, "settle_us": 10}
        read:
          description: The checked read (C(trusted), C(unsure_rows), ...).
          type: dict
          sample: {"completed": true, "taken": true, "trusted": true, "checksum_accepted": false, "unsure_rows": []}
        settings:
          description:
            - The switch's settings in the screens' words, C(ports) (each with C(port), C(gigabit), C(link_speed)
              or C(duplex_mode), C(flow_control), C(qos)), C(vlan) (C(enabled), C(groups) with each port's
              C(sends_to)) and C(trunk_groups).
          type: dict
          sample: {"ports": [{"port": 1, "gigabit": false, "link_speed": "100M/Full", "flow_control": "on",
                   "qos": "0"}], "vlan": {"enabled": true, "groups": [{"port": 1, "sends_to": [1, 2, 3]}]},
                   "trunk_groups": [{"group": 0, "ports": "None"}, {"group": 1, "ports": "None"}]}
        words:
          description: Every setting of the switch as a settings file in words.
          returned: when I(words) is true
          type: str
          sample: "format = \"trebo-utility-settings 1\"\n..."
message:
  description: The program's verdict in its own words.
  returned: always
  type: str
  sample: "The switch on LPT1 (0x378)"
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.trebo.switch.plugins.module_utils.trebo_utility import (
    PORT_ARGUMENT_SPEC, PORT_MUTUALLY_EXCLUSIVE, fail_from_document, run_program)


def argument_spec():
    """The module's options, as DOCUMENTATION lists them."""
    options = dict(words=dict(type='bool', default=False))
    options.update(PORT_ARGUMENT_SPEC)
    return options


def main():
    module = AnsibleModule(argument_spec=argument_spec(), mutually_exclusive=PORT_MUTUALLY_EXCLUSIVE,
                           supports_check_mode=True)
    rc, document, argv, stderr = run_program(module, 'show', ['--words'] if module.params['words'] else [])
    if document.get('result') != 'done':
        fail_from_document(module, document, argv, rc, stderr)
    facts = dict(port=document.get('port'), read=document.get('read'), settings=document.get('settings'))
    if module.params['words']:
        facts['words'] = document.get('words')
    module.exit_json(changed=False, message=document.get('message'), ansible_facts=dict(trebo_switch=facts))


if __name__ == '__main__':
    main()
