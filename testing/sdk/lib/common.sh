# Shared by the SDK stand-ins; sourced, not run.

# Appends "tool [arg1] [arg2] ..." to $VQU_SDK_LOG when it is set.
sdk_log() {
  [ -n "${VQU_SDK_LOG:-}" ] || return 0
  {
    printf '%s' "$1"
    shift
    for arg in "$@"; do printf ' [%s]' "$arg"; done
    printf '\n'
  } >>"$VQU_SDK_LOG"
}

sdk_die() {
  printf '%s: %s\n' "$1" "$2" >&2
  exit 1
}

# Fails the way VQU_SDK_FAIL asks when it names this step ($1); $2 names the tool in the message.
sdk_fail_if_asked() {
  case ${VQU_SDK_FAIL:-} in
    "$1":exit=*)
      printf '%s: failing on request\n' "$2" >&2
      exit "${VQU_SDK_FAIL#*:exit=}" ;;
    "$1":signal=*)
      printf '%s: failing on request\n' "$2" >&2
      kill -s "${VQU_SDK_FAIL#*:signal=}" $$
      # Signals that do not end a shell by default must still not look like success.
      exit 125 ;;
  esac
}

# $1 as the inside of a JSON string: backslashes, quotes and the usual control characters escaped,
# so that a metadata record stays on one line whatever the source file is called.
json_string() {
  printf '%s\n' "$1" |
    sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' -e "s/$(printf '\r')/\\\\r/g" |
    awk 'NR > 1 { printf "\\n" } { printf "%s", $0 }'
}

# Sets base to the last component of $1, kept whole: command substitution alone would drop its
# trailing line ends.
base_name() {
  base=$(basename "$1"; printf x)
  base=${base%?x}
}
