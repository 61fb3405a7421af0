# bash completion for dramlet
_dramlet() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    --debug | --record-append | --replay-sequential | --local-tls)
      # Only "--debug=VALUE" gives a boolean a value.
      if [[ $split == true ]]; then
        COMPREPLY=($(compgen -W 'true false' -- "$cur"))
        return
      fi
      ;;
    --port | --timeout | --token | --controller | --simulator | --wspingperiod | \
      --wspongtimeout | --wsmessagelimit | --wswritetimeout | --inspect | --replay-concurrency | \
      --replay-ignore | --header)
      return  # a value of the user's own
      ;;
    --record | --replay | --replay-report)
      _filedir
      return
      ;;
    --local-cacert)
      _filedir '@(pem|crt|cer)'
      return
      ;;
    --log-format)
      COMPREPLY=($(compgen -W 'console json' -- "$cur"))
      return
      ;;
  esac
  [[ $split == true ]] && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--port --timeout --token --help --version --debug --controller
      --simulator --wspingperiod --wspongtimeout --wsmessagelimit --wswritetimeout
      --inspect --record --record-append --replay --replay-sequential --replay-concurrency
      --replay-ignore --replay-report --log-format --header --local-tls --local-cacert' \
      -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
  fi
} && complete -F _dramlet dramlet
