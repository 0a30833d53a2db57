#!/usr/bin/env bash
# Starts a PostgreSQL server of our own for the remote-store tests and writes the settings a
# client needs to an env file (PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSFILE, and the value
# for MQSERVER as ZOT_PG_MQSERVER: sourcing the file must not turn every connection of every
# test into a remote one; the tests that want the server set MQSERVER from it).
#
#   scripts/pg-start.sh            start (or, if ours is already running, just print the env;
#                                  if it was stopped with --stop, start it again with its data)
#   scripts/pg-start.sh --restart  restart the running server (fast shutdown), same port and data
#   scripts/pg-start.sh --stop     stop it (fast shutdown) but keep its data for a later start
#   scripts/pg-start.sh --crash    stop it the way a crash does (immediate shutdown: no
#                                  checkpoint, unlogged tables emptied at the next start), keeping
#                                  its data for a later start
#
# Settings (environment):
#   ZOT_PG_STATE   folder for env, passfile and state   (default: <repo>/build/pg)
#   ZOT_PG_PORT    first port to try                    (default: 55432)
#   ZOT_PG_LISTEN  address to listen on                 (default: 127.0.0.1)
#   ZOT_PG_NETNS   run the server inside this network namespace (root only)
#   ZOT_PG_BIN     PostgreSQL binaries                  (default: /usr/lib/postgresql/15/bin)
#   ZOT_PG_FAST    1: a server that never waits for its disk (fsync, full_page_writes and
#                  synchronous_commit off), for quick runs; figures from it say nothing of a
#                  real server. Default: durable, those settings at PostgreSQL's defaults.
#                  Only read when a server is made; a restarted one keeps what it was made with.
#
# The server's files live in a fresh temporary folder; scripts/pg-stop.sh removes it. initdb
# refuses to run as root, so as root the server runs as the unprivileged user zotpg (created if
# missing). Clients authenticate with a random password that exists only in the passfile
# (mode 0600); it never appears on a command line or in a log.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
state=${ZOT_PG_STATE:-$repo/build/pg}
bin=${ZOT_PG_BIN:-/usr/lib/postgresql/15/bin}
listen=${ZOT_PG_LISTEN:-127.0.0.1}
netns=${ZOT_PG_NETNS:-}
first_port=${ZOT_PG_PORT:-55432}
db_user=zottest
db_name=zottest
run_user=zotpg

die() { echo "pg-start: $*" >&2; exit 1; }

[[ -x $bin/initdb && -x $bin/pg_ctl ]] || die "PostgreSQL binaries not found in $bin"

# Runs a command as the server's owner (and inside the namespace, when one is asked for).
as_owner() {
    local pre=()
    [[ -n $netns ]] && pre=(ip netns exec "$netns")
    if [[ $(id -u) -eq 0 ]]; then
        "${pre[@]}" runuser -u "$run_user" -- "$@"
    else
        "${pre[@]}" "$@"
    fi
}

is_running() {
    [[ -f $state/state ]] || return 1
    # shellcheck disable=SC1091
    local dir
    dir=$(sed -n 's/^dir=//p' "$state/state")
    [[ -n $dir && -d $dir/data ]] || return 1
    as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

print_env() {
    cat "$state/env"
}

if [[ ${1:-} == --restart || ${1:-} == --stop || ${1:-} == --crash ]]; then
    is_running || die "no server of ours is running (state in $state)"
    dir=$(sed -n 's/^dir=//p' "$state/state")
    if [[ $1 == --stop ]]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    elif [[ $1 == --crash ]]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null
    else
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 -l "$dir/log" restart >/dev/null
    fi
    exit 0
fi
[[ $# -eq 0 ]] || die "usage: pg-start.sh [--restart | --stop | --crash]"

if is_running; then
    print_env
    exit 0
fi
# Stopped with --stop: the same server again, with its data, port and password.
if [[ -f $state/state && -f $state/env ]]; then
    dir=$(sed -n 's/^dir=//p' "$state/state")
    if [[ -n $dir && -f $dir/data/PG_VERSION ]] &&
        as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 start >/dev/null; then
        print_env
        exit 0
    fi
fi
# A stale state from a server that is gone (machine restarted, folder removed): start afresh.
if [[ -f $state/state ]]; then
    "$repo/scripts/pg-stop.sh" >/dev/null 2>&1 || true
fi

if [[ $(id -u) -eq 0 ]]; then
    if ! id "$run_user" >/dev/null 2>&1; then
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
            "$run_user" || die "cannot create user $run_user"
    fi
    [[ -n $netns ]] && { ip netns list | grep -qw "$netns" || die "no network namespace $netns"; }
else
    [[ -z $netns ]] || die "ZOT_PG_NETNS needs root"
fi

mkdir -p "$state"
chmod 0700 "$state"
dir=$(mktemp -d "${TMPDIR:-/tmp}/zotpg.XXXXXX")
chmod 0755 "$dir"
mkdir -p "$dir/sock"
chmod 0700 "$dir/sock"
[[ $(id -u) -eq 0 ]] && chown -R "$run_user" "$dir"
echo "dir=$dir" >"$state/state"

port_in_use() {
    local p=$1
    if [[ -n $netns ]]; then
        ip netns exec "$netns" ss -Hltn "sport = :$p" | grep -q . && return 0
        return 1
    fi
    ss -Hltn "sport = :$p" 2>/dev/null | grep -q .
}
next_free_port() {
    while port_in_use "$port"; do
        port=$((port + 1))
        ((port < first_port + 200)) || die "no free port from $first_port"
    done
}
port=$first_port
next_free_port

password=$(od -An -tx1 -N18 /dev/urandom | tr -d ' \n')
as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    --encoding=UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; die "initdb failed"; }

# The local socket sits in a folder only the owner can enter, so "trust" there reaches no
# one else; clients use TCP with a password.
cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '$listen'
include = 'port.conf'
unix_socket_directories = '$dir/sock'
max_connections = 300
shared_buffers = 64MB
log_min_messages = warning
log_min_error_statement = panic
EOF
if [[ ${ZOT_PG_FAST:-0} == 1 ]]; then
    # Never waits for the disk: quick, and lost with the machine; a crash of the server itself
    # may lose the last commits (synchronous_commit off), so the fault tests never ask for it.
    cat >>"$dir/data/postgresql.conf" <<EOF
fsync = off
full_page_writes = off
synchronous_commit = off
EOF
fi
cat >"$dir/data/pg_hba.conf" <<EOF
local all all trust
host  all all 0.0.0.0/0 scram-sha-256
host  all all ::/0      scram-sha-256
EOF

# Another server may take the port between the look and the start: then the next one.
for attempt in 1 2 3 4 5; do
    echo "port = $port" >"$dir/data/port.conf"
    [[ $(id -u) -eq 0 ]] && chown "$run_user" "$dir/data/port.conf"
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 start >/dev/null 2>&1; then
        break
    fi
    if [[ $attempt -lt 5 ]] && grep -q "Address already in use" "$dir/log"; then
        : >"$dir/log"
        port=$((port + 1))
        next_free_port
        continue
    fi
    tail -n 20 "$dir/log" >&2
    die "server did not start"
done

# The password travels on standard input, never on a command line.
printf "CREATE ROLE %s LOGIN PASSWORD '%s';\nCREATE DATABASE %s OWNER %s;\n" \
    "$db_user" "$password" "$db_name" "$db_user" |
    as_owner "$bin/psql" -h "$dir/sock" -p "$port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
        >/dev/null || die "cannot create the test role and database"

umask 077
pass_host=$listen
echo "$pass_host:$port:*:$db_user:$password" >"$state/pgpass"
# A client that names the server by another spelling (localhost) still finds its password.
[[ $listen == 127.0.0.1 ]] && echo "localhost:$port:*:$db_user:$password" >>"$state/pgpass"
chmod 0600 "$state/pgpass"
unset password

cat >"$state/env" <<EOF
export PGHOST=$listen
export PGPORT=$port
export PGUSER=$db_user
export PGDATABASE=$db_name
export PGPASSFILE=$state/pgpass
export PGSSLMODE=disable
export ZOT_PG_MQSERVER='ZOT.SVRCONN/TCP/$listen($port)'
export ZOT_PG_STATE=$state
export ZOT_PG_DATA=$dir/data
export ZOT_PG_DURABILITY=$([[ ${ZOT_PG_FAST:-0} == 1 ]] && echo fast || echo durable)
EOF
chmod 0600 "$state/env"
print_env
