# fish completion for trebo-utility.
# Static lists: completing never runs the program, which would touch the
# parallel port or the emulated switch's lock.

# Where the word being completed stands: "command" (no command yet), "file"
# (the file of backup, apply, restore, verify or plan) or "done".
function __trebo_utility_place
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l place command
    set -l skip_value 0
    set -l ended 0
    for token in $tokens
        if test $skip_value = 1
            set skip_value 0
            continue
        end
        if test $place = file
            # "--" right after the command ends the options; the file follows.
            if test $ended = 0 -a "$token" = --
                set ended 1
                continue
            end
            set place done
            continue
        end
        if test $ended = 0 -a "$token" = --
            set ended 1
        else if test $ended = 0; and string match -q -- '-?*' $token
            switch $token
                case --port --lpt --emulate-state --trace --settle-us --confirm-within
                    set skip_value 1
            end
        else if test $place = command
            switch $token
                case backup apply restore verify plan
                    set place file
                case '*'
                    set place done
            end
        end
    end
    echo $place
end

function __trebo_utility_at
    test (__trebo_utility_place) = $argv[1]
end

complete -c trebo-utility -f
# The word after a command that takes a file is that file, also when it
# starts with '-': no option is offered there.
set -l options_here 'not __trebo_utility_at file'

complete -c trebo-utility -n '__trebo_utility_at command' -a backup -d 'read the switch and write its configuration to FILE'
complete -c trebo-utility -n '__trebo_utility_at command' -a apply -d 'list what FILE changes on the switch, then write it and commit it'
complete -c trebo-utility -n '__trebo_utility_at command' -a restore -d 'write FILE to the switch, read it back, commit it'
complete -c trebo-utility -n '__trebo_utility_at command' -a verify -d 'list how the switch differs from FILE'
complete -c trebo-utility -n '__trebo_utility_at command' -a plan -d 'list what apply or restore FILE would change; writes nothing'
complete -c trebo-utility -n '__trebo_utility_at command' -a show -d "the switch's settings in words"
complete -c trebo-utility -n '__trebo_utility_at command' -a test -d 'the parallel port test'
complete -c trebo-utility -n '__trebo_utility_at command' -a status -d 'what waits to be confirmed, and when it is saved back'
complete -c trebo-utility -n '__trebo_utility_at command' -a confirm -d 'keep the change made with --confirm-within'
complete -c trebo-utility -n '__trebo_utility_at command' -a cancel -d 'save back now what the switch held before that change'
complete -c trebo-utility -n '__trebo_utility_at file' -F -a - -d 'standard input or output'

complete -c trebo-utility -n $options_here -l port -x -a '/dev/parport0 /dev/parport1 /dev/parport2 /dev/parport3' -d 'the port by device'
complete -c trebo-utility -n $options_here -l lpt -x -a '1 2 3 4' -d 'the port by number'
complete -c trebo-utility -n $options_here -l emulate -d 'the built-in emulated switch'
complete -c trebo-utility -n $options_here -l emulate-state -r -F -d "keep the emulated switch's settings in FILE"
complete -c trebo-utility -n $options_here -l emulate-factory -d 'start the emulated switch from factory values'
complete -c trebo-utility -n $options_here -l direct-io -d 'direct port I/O instead of /dev/parportN (root only)'
complete -c trebo-utility -n $options_here -l trace -r -F -d 'record the wire (VCD) to FILE and the transfers to FILE.log'
complete -c trebo-utility -n $options_here -l settle-us -x -d 'wait N microseconds after every line change'
complete -c trebo-utility -n $options_here -l accept-bad-checksum -d 'take settings that do not add up to the checksum'
complete -c trebo-utility -n $options_here -l force -d 'apply and restore write and commit FILE also when the switch holds it'
complete -c trebo-utility -n $options_here -l replace -d 'a settings file in words gives every setting it does not name its factory value'
complete -c trebo-utility -n $options_here -l words -d 'show and backup write a settings file in words'
complete -c trebo-utility -n $options_here -l confirm-within -x -d 'save the old settings back unless confirm runs within DURATION'
complete -c trebo-utility -n $options_here -l json -d 'one JSON document on standard output'
complete -c trebo-utility -n $options_here -s q -l quiet -d 'say less on standard error'
complete -c trebo-utility -n $options_here -s v -l verbose -d 'say more on standard error'
complete -c trebo-utility -n $options_here -l help -d 'show the help'
complete -c trebo-utility -n $options_here -l version -d 'show the version'
