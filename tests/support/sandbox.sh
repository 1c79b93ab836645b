#!/usr/bin/env bash
# Runs a command inside a throw-away view of this host, so tests can use the system's fixed paths
# (/etc/zerun, /var/log/zerun, /srv/zerun, /var/run/zerun-server.sock, /etc/iptables ...) without
# ever changing the host:
#   - a private mount namespace and a private network namespace with only "lo", brought up;
#   - overlayfs over /etc, /usr/local/sbin, /var, /root and /home (writes land in the state
#     directory: setup writes accounts' SSH keys, profiles and gpg keyrings there);
#   - private directories over /run, /srv, /tmp and /var/log;
#   - a pid namespace of its own (with its own /proc): nothing started inside outlives the run;
#   - the state directory itself visible as /run/sandbox, its bin/ first on PATH, for fake host
#     programs.
# The state directory keeps what the runs wrote, so several runs can share one sandbox.
#
# With --usr, /usr is an overlay too (for fakes at fixed paths below /usr and data under
# /usr/share); /usr/local/sbin stays an overlay of its own either way.
#
# Each --keep DIR stays visible at its own path inside, even below /tmp, /srv, /run or /var (the
# project's build and source trees, wherever a clone lives); writes there reach the real tree.
# The state directory may lie below /tmp or /var.
#
# Usage: sandbox.sh --state DIR [--user UID] [--usr] [--keep DIR]... -- COMMAND [ARG...]
# Exit status 77 when this machine cannot give a sandbox (not root, no namespaces, no overlayfs).
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
    shift
    state=$1 user=$2 usr=$3 keep=$4
    shift 4
    # Everything that is covered below (the state directory and the kept trees may lie under
    # /var, /tmp or /run) is held at its place inside the state directory first, while it can
    # still be reached; the state directory, these included, is then bound to /run/sandbox.
    n=0
    IFS=: read -r -a kept <<< "$keep"
    for k in "${kept[@]}"; do
        [ -n "$k" ] || continue
        mkdir -p "$state/.keep/$n"
        mount --bind "$k" "$state/.keep/$n"
        n=$((n + 1))
    done
    mkdir -p "$state/run" "$state/srv" "$state/tmp" "$state/log"
    chmod 0755 "$state/run" "$state/srv"
    chmod 1777 "$state/tmp"
    mkdir -p "$state/run/sandbox"
    mount --rbind "$state" "$state/run/sandbox"
    mount --rbind "$state/run" /run
    box=/run/sandbox
    dirs="etc var root home"
    [ "$usr" = 1 ] && dirs="$dirs usr"
    dirs="$dirs usr/local/sbin"
    for d in $dirs; do
        key=${d//\//_}
        mkdir -p "$box/upper/$key" "$box/work/$key"
        mount -t overlay overlay -o "lowerdir=/$d,upperdir=$box/upper/$key,workdir=$box/work/$key" "/$d"
    done
    mount --bind "$box/srv" /srv
    mount --bind "$box/log" /var/log
    mount --bind "$box/tmp" /tmp
    # An unprivileged user must reach the kept trees even from a clone only root may enter (say
    # below /root, mode 0700): each directory on the way that others may not search is covered
    # by an overlay whose top (a directory of the state) they may; its entries stay as they are,
    # and the kept trees themselves are bound back below.
    reach=0
    if [ -n "$user" ]; then
        for k in "${kept[@]}"; do
            [ -n "$k" ] || continue
            a=""
            IFS=/ read -r -a parts <<< "${k#/}"
            for p in "${parts[@]}"; do
                a="$a/$p"
                [ -d "$a" ] || break
                if [ $(( 0$(stat -c %a "$a") & 1 )) -eq 0 ]; then
                    key=reach${a//\//_}
                    up=$box/upper/$key work=$box/work/$key
                    mkdir -p "$up" "$work"
                    chmod 0755 "$up"
                    mount -t overlay overlay -o "lowerdir=$a,upperdir=$up,workdir=$work" "$a"
                    reach=1
                fi
            done
        done
    fi
    # A kept tree whose place is now covered (by an overlay as well: it shows other files under
    # the same inode number, so the device counts too) is bound back from its held copy.
    n=0
    for k in "${kept[@]}"; do
        [ -n "$k" ] || continue
        if [ "$reach" = 1 ] || [ ! -d "$k" ] || [ "$(stat -c %d:%i "$k")" != "$(stat -c %d:%i "$box/.keep/$n")" ]; then
            mkdir -p "$k"
            mount --bind "$box/.keep/$n" "$k"
        fi
        n=$((n + 1))
    done
    ip link set lo up
    export PATH="/run/sandbox/bin:$PATH"
    export ZERUN_SANDBOX=1
    if [ -n "$user" ]; then
        exec setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all -- "$@"
    fi
    exec "$@"
fi

state="" user="" usr=0 keep=""
while [ $# -gt 0 ]; do
    case "$1" in
    --state) state=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --usr) usr=1; shift ;;
    --keep) keep="$keep:$(cd "$2" && pwd)"; shift 2 ;;
    --) shift; break ;;
    *) echo "sandbox.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$state" ] || { echo "sandbox.sh: --state DIR is required" >&2; exit 2; }
[ $# -gt 0 ] || { echo "sandbox.sh: no command" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
    echo "sandbox.sh: needs root for mount and network namespaces" >&2
    exit 77
fi
if ! unshare --mount --net --pid --fork --mount-proc --propagation private true 2>/dev/null; then
    echo "sandbox.sh: cannot create mount, network and pid namespaces here" >&2
    exit 77
fi
if ! grep -qw overlay /proc/filesystems && ! modprobe overlay 2>/dev/null; then
    echo "sandbox.sh: overlayfs is not available" >&2
    exit 77
fi

mkdir -p "$state/bin"
state=$(cd "$state" && pwd)
# The network namespace of the host's init, for tests that make sure they are not in it (inside,
# /proc/1 is the sandbox's own first process).
ZERUN_HOST_INIT_NETNS=$(stat -L -c %i /proc/1/ns/net 2>/dev/null || true)
export ZERUN_HOST_INIT_NETNS
# A pid namespace of its own: when the command ends (or this process is killed), every process
# started inside ends with it, so no daemon outlives its sandbox.
exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private -- \
    "$0" --inside "$state" "$user" "$usr" "$keep" "$@"
