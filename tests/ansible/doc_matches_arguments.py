"""The options each module documents are the arguments it takes.

  doc_matches_arguments.py COLLECTIONS_DIR

For every module of trebo.switch: the same option names in DOCUMENTATION and
in the arguments the module gives AnsibleModule, each with the same type, choices, default and
required, every option described, and EXAMPLES and RETURN that parse as
YAML. A documented option the module does not take, or one it takes with
another type than ansible-doc tells the user, fails here.
"""

import importlib
import os
import sys

import yaml

collections = sys.argv[1]
sys.path.insert(0, collections)
modules_dir = os.path.join(collections, 'ansible_collections', 'trebo', 'switch', 'plugins', 'modules')
faults = []
names = sorted(f[:-3] for f in os.listdir(modules_dir) if f.endswith('.py') and not f.startswith('_'))
if not names:
    sys.exit('no modules in %s' % modules_dir)

for name in names:
    module = importlib.import_module('ansible_collections.trebo.switch.plugins.modules.' + name)
    doc = yaml.safe_load(module.DOCUMENTATION)
    yaml.safe_load(module.EXAMPLES)
    if not isinstance(yaml.safe_load(module.RETURN), dict):
        faults.append('%s: RETURN is not a mapping' % name)
    if doc.get('module') != name:
        faults.append('%s: DOCUMENTATION names module %r' % (name, doc.get('module')))
    documented = doc.get('options') or {}
    taken = module.argument_spec()
    for option in sorted(set(documented) | set(taken)):
        if option not in taken:
            faults.append('%s: documents %s, which it does not take' % (name, option))
            continue
        if option not in documented:
            faults.append('%s: takes %s, which it does not document' % (name, option))
            continue
        d, s = documented[option], taken[option]
        for key, fallback in (('type', 'str'), ('choices', None), ('default', None), ('required', False)):
            if d.get(key, fallback) != s.get(key, fallback):
                faults.append('%s: %s has %s %r in DOCUMENTATION but %r in the module\'s arguments'
                              % (name, option, key, d.get(key, fallback), s.get(key, fallback)))
        if not d.get('description'):
            faults.append('%s: %s has no description' % (name, option))
    print('%s: %d options' % (name, len(taken)))

if faults:
    sys.exit('\n'.join(faults))
