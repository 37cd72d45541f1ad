# bash completion for larkspan: its options, their values, and files and
# directories. Made by option_docs from the options' definitions in
# app/option_table.cpp; a test holds it to them.

_larkspan() {
  # The word as typed: bash splits "--format=json" at "=" unless
  # COMP_WORDBREAKS lacks it, and then completes only what follows it.
  local line=${COMP_LINE:0:COMP_POINT}
  local current=${line##*[[:space:]]}
  local prefix=
  [[ $COMP_WORDBREAKS != *=* ]] && prefix=${current%%=*}=
  local IFS=$'\n'
  local options=$'-s\n--exact\n--check\n--format=\n--diff\n--keep-encoding\n--ext=\n--exclude=\n--\n--files-from=\n-\n--stdin-name=\n--no-backup\n--backup-dir=\n--restore\n--force\n--jobs=\n--help\n--version'
  case $current in
    --format=*)
      COMPREPLY=($(compgen -P "$prefix" -W $'text\njson\ncheckstyle\ngithub' -- "${current#*=}"))
      ;;
    --files-from=* | --stdin-name=*)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -P "$prefix" -f -- "${current#*=}"))
      ;;
    --backup-dir=*)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -P "$prefix" -d -- "${current#*=}"))
      ;;
    --ext=* | --exclude=* | --jobs=*)
      # Nothing to offer: the value is the user's.
      COMPREPLY=()
      ;;
    -*)
      COMPREPLY=($(compgen -W "$options" -- "$current"))
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
      ;;
    *)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$current"))
      ;;
  esac
}

complete -F _larkspan larkspan
