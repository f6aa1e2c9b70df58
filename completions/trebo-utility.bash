# bash completion for trebo-utility.
# Static lists: completing never runs the program, which would touch the
# parallel port or the emulated switch's lock.

# Puts the values of option $1 that start with $2 in COMPREPLY; fails when
# $1 takes no value.
_trebo_utility_values() {
  case $1 in
    --port) COMPREPLY=($(compgen -W "/dev/parport0 /dev/parport1 /dev/parport2 /dev/parport3" -- "$2")) ;;
    --lpt) COMPREPLY=($(compgen -W "1 2 3 4" -- "$2")) ;;
    # A number of microseconds: nothing to offer, and no file either.
    --settle-us) COMPREPLY=() ;;
    # A duration (90s, 5m, 1h30m): nothing to offer, and no file either.
    --confirm-within) COMPREPLY=() ;;
    --trace | --emulate-state)
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$2"))
      ;;
    *) return 1 ;;
  esac
}

_trebo_utility() {
  local commands="backup apply restore verify plan show test status confirm cancel"
  local options="--port --lpt --emulate --emulate-state --emulate-factory --direct-io --trace --settle-us
    --accept-bad-checksum --force --replace --words --confirm-within --json -q --quiet -v --verbose --help --version"
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" cword=$COMP_CWORD
  (( cword > 0 )) && prev=${COMP_WORDS[cword - 1]}
  COMPREPLY=()

  # With '=' among COMP_WORDBREAKS (bash's default) "--port=/dev/p" comes
  # as "--port" "=" "/dev/p"; without it, as one word, which the answers
  # then replace as a whole.
  local attached="" whole=""
  if [[ $cur == "=" && $prev == --* ]]; then
    attached=$prev
    cur=""
  elif [[ $prev == "=" ]] && (( cword > 1 )) && [[ ${COMP_WORDS[cword - 2]} == --* ]]; then
    attached=${COMP_WORDS[cword - 2]}
  elif [[ $cur == --*=* ]]; then
    attached=${cur%%=*}
    whole=$attached=
    cur=${cur#*=}
  fi

  # Where the word stands: after an option that takes a value, in the place
  # of the command, of a command's file, or after both.
  local place=command ended=0 value_of="" i word
  for (( i = 1; i < cword; i++ )); do
    word=${COMP_WORDS[i]}
    if [[ -n $value_of ]]; then
      value_of=""
    elif [[ $place == file ]]; then
      # "--" right after the command ends the options; the file follows.
      if [[ $word == -- && $ended == 0 ]]; then
        ended=1
      else
        place=done
      fi
    elif (( ! ended )) && [[ $word == -- ]]; then
      ended=1
    elif (( ! ended )) && [[ $word == -?* ]]; then
      case $word in
        --port | --lpt | --emulate-state | --trace | --settle-us | --confirm-within)
          if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
            # "--port" "=" "/dev/parport1": skip the "=" and the value.
            (( i += 1 ))
            (( i + 1 < cword )) && (( i += 1 ))
          else
            value_of=$word
          fi
          ;;
      esac
    elif [[ $place == command ]]; then
      case $word in
        backup | apply | restore | verify | plan) place=file ;;
        *) place=done ;;
      esac
    fi
  done

  local option=$value_of
  [[ -n $attached ]] && option=$attached
  if [[ -n $option ]]; then
    if _trebo_utility_values "$option" "$cur"; then
      [[ -n $whole ]] && COMPREPLY=("${COMPREPLY[@]/#/$whole}")
      return
    fi
    # "--force=": a flag takes no value.
    [[ -n $attached ]] && return
  fi

  case $place in
    file)
      # The word after the command is its file, whatever it looks like;
      # "-" is standard input (standard output for backup).
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$cur"))
      [[ - == "$cur"* ]] && COMPREPLY+=(-)
      ;;
    command)
      if (( ! ended )) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      fi
      ;;
    done)
      (( ! ended )) && COMPREPLY=($(compgen -W "$options" -- "$cur"))
      ;;
  esac
}
complete -F _trebo_utility trebo-utility
