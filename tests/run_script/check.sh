# Sourced by the script tests: check runs a condition and counts it in `failures` when it does
# not hold, so that one run reports every check that failed, not only the first.
failures=0
check() {  # description, condition...
  local description=$1
  shift
  if ! "$@"; then
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}
