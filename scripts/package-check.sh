#!/usr/bin/env bash
# Checks the project as a user gets it, installed and packaged:
#   1. builds the libraries and zotcom (no tests, no benchmarks) in build/package;
#   2. installs them to a temporary prefix, builds examples/ against that prefix with
#      find_package(ZOTComDrvMQss), and runs the example host, the C program on <cmqc.h>
#      (in-process and machine-local stores) and `zotcom roundtrip` from there;
#   3. builds the Debian packages (cpack -G DEB: the libraries, -dev, zotcom), checks them with
#      lintian (no errors), checks that their dependencies are installed Debian packages or
#      each other, unpacks them (dpkg -x) into a temporary folder, and runs `zotcom roundtrip`,
#      the example host and the C program (built with find_package, and with pkg-config and
#      `gcc -std=c99 -Wall -Werror`) from there.
# Nothing is installed into the system. The packages are left in build/package/package/.
#
#   JOBS=N scripts/package-check.sh     build parallelism (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
jobs=${JOBS:-$(nproc)}

scripts/ensure-deps.sh package

say() { echo "package-check: $*"; }
die() { echo "package-check: $*" >&2; exit 1; }

build=$repo/build/package
work=$(mktemp -d "${TMPDIR:-/tmp}/zot-package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Whatever points at a remote queue manager or at this tree's libraries stays out: each run
# below uses a queue manager of its own and only the files it was installed with.
unset MQSERVER ZOTCOM_BATCH LD_LIBRARY_PATH
export ZOTCOM_TRACE=off ZOTCOM_DEBUG=off

say "building the libraries and zotcom in $build"
log=$work/build.log
# The prefix /usr puts the libraries in the multiarch folder (lib/<triplet>), as Debian does.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOT_BUILD_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr \
        -DZOT_BUILD_BENCH=OFF -DZOT_BUILD_EXAMPLES=OFF &&
       cmake --build "$build" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "the build failed"
fi

# Every library a program of the tree under $1 loads must come from that tree or the system,
# never from a build folder.
check_resolves_inside() {
    local root=$1 program=$2 line
    while read -r line; do
        case $line in
            *"not found"*) die "$program: $line" ;;
            *"=> $root/"* | *"=> /lib/"* | *"=> /usr/lib/"* | *"=> /lib64/"* | linux-vdso* | /lib64/*) ;;
            *"=>"*) die "$program loads a library from outside $root: $line" ;;
        esac
    done < <(ldd "$program")
}

# An MQ application in C on the in-process store and on a machine-local one of its own, whose
# queue zotcom ($4) defines first, as an administrator would.
run_c_sample() {
    local root=$1 program=$2 label=$3 zotcom=$4
    check_resolves_inside "$root" "$program"
    say "$label: C program on <cmqc.h>"
    ZOTMQ_DATA=:memory: "$program" >"$work/c-sample-$label.log" ||
        { cat "$work/c-sample-$label.log" >&2; die "$label: the C program failed in-process"; }
    mkdir -p "$work/c-data-$label"
    ZOTMQ_DATA=$work/c-data-$label "$zotcom" qm define --queue ZOT.C.SAMPLE >/dev/null ||
        die "$label: zotcom could not define the C program's queue"
    ZOTMQ_DATA=$work/c-data-$label "$program" >"$work/c-sample-$label.log" ||
        { cat "$work/c-sample-$label.log" >&2; die "$label: the C program failed on a data folder"; }
}

# The round trip on a machine-local queue manager (SQLite store) in a fresh data folder, and
# the example on one in its own process.
run_from() {
    local root=$1 bindir=$2 example=$3 label=$4
    check_resolves_inside "$root" "$bindir/zotcom"
    check_resolves_inside "$root" "$example"
    run_c_sample "$root" "$(dirname "$example")/mq_sample" "$label" "$bindir/zotcom"
    say "$label: zotcom roundtrip"
    mkdir -p "$work/data-$label"
    ZOTMQ_DATA=$work/data-$label "$bindir/zotcom" roundtrip --queue ZOTCOM.PACKAGE \
        --size 0 100 50000 50001 300000 --count 3 --timeout 10000 ||
        die "$label: zotcom roundtrip failed"
    say "$label: example host"
    ZOTMQ_DATA=:memory: "$example" || die "$label: the example host failed"
}

build_example() {
    local prefix=$1 out=$2
    if ! { cmake -S examples -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
           cmake --build "$out" -j "$jobs"; } >"$out.log" 2>&1; then
        cat "$out.log" >&2
        die "the example did not build against $prefix"
    fi
}

# 1. Installed to a prefix.
prefix=$work/prefix
say "installing to $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
build_example "$prefix" "$work/example-prefix"
grep -q "$prefix/" "$work/example-prefix/CMakeCache.txt" ||
    die "the example did not find the package in $prefix"
run_from "$prefix" "$prefix/bin" "$work/example-prefix/minimal_host" prefix

# 2. The Debian packages.
say "building the Debian packages"
rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; die "cpack failed"; }
debs=("$build"/package/*.deb)
[[ ${#debs[@]} -eq 3 && -f ${debs[0]} ]] || die "cpack made ${#debs[@]} .deb file(s), not 3"
ours=()
for deb in "${debs[@]}"; do ours+=("$(dpkg-deb -f "$deb" Package)"); done
say "packages: ${ours[*]}"

# lintian: no errors (warnings and notes are listed).
lintian_out=$work/lintian.txt
lintian --tag-display-limit 0 "${debs[@]}" >"$lintian_out" 2>&1 || true
[[ -s $lintian_out ]] && sed 's/^/package-check: lintian: /' "$lintian_out"
if grep -q '^E: ' "$lintian_out"; then
    die "lintian found errors in the packages"
fi

for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ -n $depends ]] || die "$package names no dependencies"
    say "$package depends: $depends"
    # Each dependency (or one of its alternatives) must be one of these packages at this version,
    # or an installed Debian package: the programs below run on this machine with exactly those.
    IFS=',' read -ra clauses <<<"$depends"
    for clause in "${clauses[@]}"; do
        met=0
        IFS='|' read -ra alternatives <<<"$clause"
        for alt in "${alternatives[@]}"; do
            name=$(awk '{print $1}' <<<"$alt")
            for own in "${ours[@]}"; do [[ $name == "$own" ]] && met=1; done
            dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed" && met=1
        done
        ((met)) || die "$package: dependency not installed here: $clause"
    done
done

unpacked=$work/deb
for deb in "${debs[@]}"; do dpkg -x "$deb" "$unpacked"; done
libdir=$unpacked/usr/lib/$multiarch
[[ -x $unpacked/usr/bin/zotcom && -f $libdir/libZOTComDrvMQss.so && -f $libdir/libmqm.so ]] ||
    die "the packages lack zotcom, or the module or libmqm.so in usr/lib/$multiarch"
for internal in handles.h piece_buffers.h ZOTComMQConnexion.h; do
    [[ ! -e $unpacked/usr/include/ZOTComDrvMQss/driver/$internal ]] ||
        die "the -dev package installs the module's own header driver/$internal"
done
for pkg in "${ours[@]}"; do
    [[ -f $unpacked/usr/share/doc/$pkg/copyright ]] || die "$pkg has no copyright file"
done
build_example "$unpacked/usr" "$work/example-deb"
grep -q "$unpacked/usr" "$work/example-deb/CMakeCache.txt" ||
    die "the example did not find the package in $unpacked/usr"
run_from "$unpacked" "$unpacked/usr/bin" "$work/example-deb/minimal_host" deb

# The pkg-config files, with a plain compiler command as a Makefile would use them.
pc=$libdir/pkgconfig
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir zotcom-framework)
say "deb: example host built with pkg-config"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/minimal_host_pc" examples/minimal_host.cpp \
    -DZOT_EXAMPLE_MODULE="\"$libdir/libZOTComDrvMQss.so\"" \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs zotcom-framework zotcom-mqi) \
    -Wl,-rpath,"$libdir" -ldl || die "the example did not build with pkg-config"
check_resolves_inside "$unpacked" "$work/minimal_host_pc"
ZOTMQ_DATA=:memory: "$work/minimal_host_pc" || die "the example built with pkg-config failed"
say "deb: C program built with pkg-config"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Werror -o "$work/mq_sample_pc" examples/mq_sample.c \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs zotcom-mqi) -Wl,-rpath,"$libdir" ||
    die "the C program did not build with pkg-config"
run_c_sample "$unpacked" "$work/mq_sample_pc" deb-pkg-config "$unpacked/usr/bin/zotcom"

say "all checks passed"
