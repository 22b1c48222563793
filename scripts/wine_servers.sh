# Sourced by the scripts that run Windows programs in a build tree's Wine
# prefixes.  wine-run.sh starts a persistent server in each prefix it uses
# (wineserver -p, no time-out), and that server keeps its services
# (services.exe, winedevice.exe, plugplay.exe, svchost.exe, rpcss.exe, ...)
# running after the last program: a script that started one ends it.

# wine_prefixes_of TREE: the Wine prefixes of a build tree, one a line (the
# tree's own and those of tests that have one of their own).
wine_prefixes_of() {
    local p
    for p in "$1"/wineprefix*; do
        if [ -d "$p" ]; then printf '%s\n' "$p"; fi
    done
    return 0
}

# wine_processes_under DIR: "PID COMMAND" of every live process whose
# WINEPREFIX is DIR or lies below it, one a line.  Every Wine process (the
# server, the services, the programs) carries the WINEPREFIX it was started
# with; processes that have ended but were not reaped yet carry none.
wine_processes_under() {
    local dir=${1%/} e pid
    for e in /proc/[0-9]*/environ; do
        pid=${e#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] && continue
        awk -v dir="$dir" 'BEGIN { RS = "\0" }
            $0 == "WINEPREFIX=" dir || index($0, "WINEPREFIX=" dir "/") == 1 { found = 1; exit }
            END { exit !found }' "$e" 2>/dev/null || continue
        printf '%s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//')"
    done
    return 0
}

# stop_wine_servers PREFIX...: ends the server of each prefix, and with it
# every program and service of that prefix, and waits until the servers have
# gone and, for at most 30 seconds, until no process of the prefixes is left.
# A prefix without a running server is passed over.
stop_wine_servers() {
    local p deadline
    for p in "$@"; do
        WINEPREFIX="$p" wineserver -k >/dev/null 2>&1 || true  # 1: no server running
    done
    for p in "$@"; do
        WINEPREFIX="$p" wineserver -w >/dev/null 2>&1 || true
    done
    # The clients notice the server's end on their own, a moment later.
    deadline=$((SECONDS + 30))
    for p in "$@"; do
        while [ -n "$(wine_processes_under "$p")" ] && [ $SECONDS -lt $deadline ]; do
            sleep 0.1
        done
    done
    return 0
}
