# Named options for the test scripts (sourced, not run). A script calls, once
# and before anything else,
#   options FORM... -- "$@"
# with each FORM written as its usage line shows it:
#   --name VALUE         given once, required
#   [--name VALUE]       given at most once; else the variable keeps its value
#   --name VALUE...      given once or more: an array, in the order given
#   [--name VALUE]...    given any number of times: an array
#   [--name]             a flag: the variable is set to 1 when given
# Each option sets the shell variable of its name with - as _. A VALUE of
# words joined by | accepts those words only, and N a whole number only.
# --name=value is --name value. --help prints the script's header comment
# and its usage line. An unknown option, a missing or repeated one, a value
# it does not accept, or an argument that is no option prints the usage line
# and exits with 2.
options() {
  local -a _forms=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    _forms+=("$1")
    shift
  done
  [[ $# -gt 0 ]] || { echo "options: no -- after the option forms" >&2; exit 2; }
  shift
  local _usage="usage: ${0##*/}${_forms[*]:+ ${_forms[*]}}"
  # Per option name: its value's name (empty for a flag), whether it must be
  # given, whether it may come again, and whether it came.
  local -A _value=() _required=() _repeat=() _given=()
  local -a _names=()
  local _form _name _word _needed _again _argument _has_argument _variable
  for _form in "${_forms[@]}"; do
    _needed=1 _again=
    if [[ $_form == *... ]]; then
      _again=1
      _form=${_form%...}
    fi
    if [[ $_form == \[*\] ]]; then
      _needed=
      _form=${_form:1:-1}
    fi
    _name=${_form%% *}
    [[ $_name == --[a-z]* && $_name != *[!a-z0-9-]* ]] || { echo "options: bad option form '$_form'" >&2; exit 2; }
    _name=${_name#--}
    _names+=("$_name")
    _value[$_name]=
    [[ $_form != *" "* ]] || _value[$_name]=${_form#* }
    _required[$_name]=$_needed
    _repeat[$_name]=$_again
    [[ -z $_again ]] || eval "${_name//-/_}=()"
  done
  _options_refuse() {
    echo "${0##*/}: $1" >&2
    echo "$_usage" >&2
    exit 2
  }
  while [[ $# -gt 0 ]]; do
    _word=$1
    shift
    if [[ $_word == --help || $_word == -h ]]; then
      awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
      echo "$_usage"
      exit 0
    fi
    [[ $_word == --?* ]] || _options_refuse "'$_word' is no option"
    _name=${_word#--}
    _argument='' _has_argument=''
    if [[ $_name == *=* ]]; then
      _argument=${_name#*=}
      _has_argument=1
      _name=${_name%%=*}
    fi
    [[ -v _repeat[$_name] ]] || _options_refuse "unknown option --$_name"
    [[ -n ${_repeat[$_name]} || -z ${_given[$_name]-} ]] || _options_refuse "--$_name given twice"
    _given[$_name]=1
    _variable=${_name//-/_}
    if [[ -z ${_value[$_name]} ]]; then
      [[ -z $_has_argument ]] || _options_refuse "--$_name takes no value"
      printf -v "$_variable" 1
      continue
    fi
    if [[ -z $_has_argument ]]; then
      [[ $# -gt 0 ]] || _options_refuse "--$_name needs a value (${_value[$_name]})"
      _argument=$1
      shift
    fi
    case ${_value[$_name]} in
      N) [[ $_argument =~ ^[0-9]+$ ]] || _options_refuse "--$_name: '$_argument' is no whole number" ;;
      *"|"*)
        [[ "|${_value[$_name]}|" == *"|$_argument|"* ]] ||
          _options_refuse "--$_name: '$_argument' is none of ${_value[$_name]}"
        ;;
    esac
    if [[ -n ${_repeat[$_name]} ]]; then
      eval "$_variable+=(\"\$_argument\")"
    else
      printf -v "$_variable" '%s' "$_argument"
    fi
  done
  for _name in "${_names[@]}"; do
    [[ -z ${_required[$_name]} || -n ${_given[$_name]-} ]] ||
      _options_refuse "--$_name is missing"
  done
  unset -f _options_refuse
}
