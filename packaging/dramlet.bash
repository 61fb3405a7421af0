# bash completion for dramlet
_dramlet() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    --debug | --record-append | --replay-sequential)
      # Only "--debug=VALUE" gives a boolean a value.
      if [[ $split == true ]]; then
        COMPREPLY=($(compgen -W 'true false' -- "$cur"))
        return
      fi
      ;;
    --port | --timeout | --token | --controller | --simulator | --wspingperiod | \
      --wspongtimeout | --wsmessagelimit | --wswritetimeout | --inspect | --replay-concurrency | \
      --replay-ignore)
      return  # a value of the user's own
      ;;
    --record | --replay | --replay-report)
      _filedir
      return
      ;;
  esac
  [[ $split == true ]] && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--port --timeout --token --help --version --debug --controller
      --simulator --wspingperiod --wspongtimeout --wsmessagelimit --wswritetimeout
      --inspect --record --record-append --replay --replay-sequential --replay-concurrency
      --replay-ignore --replay-report' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
  fi
} && complete -F _dramlet dramlet
