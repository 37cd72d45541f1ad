# bash completion for larkspan: its options, and files and directories.

_larkspan() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local IFS=$'\n'
  case $current in
    --ext=*)
      # Nothing to offer: the list is the user's.
      COMPREPLY=()
      ;;
    -*)
      COMPREPLY=($(compgen -W $'-s\n--exact\n--check\n--keep-encoding\n--ext=\n--help\n--version' -- "$current"))
      [[ ${COMPREPLY[0]-} == --ext= ]] && compopt -o nospace
      ;;
    *)
      compopt -o filenames
      COMPREPLY=($(compgen -f -- "$current"))
      ;;
  esac
}

complete -F _larkspan larkspan
