# Sourced first thing by the project's scripts, with the script's words:
#   . "$(dirname "$0")/usage.sh" "$@"
# "--help" or "-h" as the first word prints the script's usage, which is its
# header comment (the lines after "#!" up to the first one that is no
# comment), and ends the script with status 0 before it has done anything:
# no package is installed, no tree built, no test run.  script_usage prints
# the same text, for a script that also takes the words later on.
script_usage() {
    sed -n '2,/^[^#]\|^$/{/^#/{s/^# \{0,1\}//;p}}' "$0"
}
case "${1:-}" in
-h | --help)
    script_usage
    exit 0
    ;;
esac
