# Shared set-up for the run and test commands: packages, 32-bit Wine through qemu, cached prefixes.
# Sourced, not run. Everything it installs or creates, it says so first.

QUORBIT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORBIT_CACHE=${QUORBIT_CACHE:-/var/cache/quorbit}
export WINEDEBUG=${WINEDEBUG:--all}

say() { printf '[quorbit] %s\n' "$*" >&2; }

apt_updated=0
# Installs the Debian packages named that are not installed yet.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        say "missing packages: ${missing[*]}; run this as root so that they can be installed"
        exit 1
    fi
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
        say "adding the i386 architecture to dpkg (32-bit Wine)"
        dpkg --add-architecture i386
        apt_updated=0
    fi
    if [ $apt_updated = 0 ]; then
        say "apt-get update"
        apt-get update -qq >&2
        apt_updated=1
    fi
    say "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

need_build_tools() {
    need_packages cmake make g++ libgtest-dev g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
}

# Wine's 32-bit loader is an i386 Linux program; where the kernel refuses those, qemu runs it.
need_i386_binfmt() {
    if /usr/lib/wine/wine --version >/dev/null 2>&1; then
        return 0
    fi
    say "this kernel does not run 32-bit Linux programs: registering qemu-i386-static through binfmt_misc"
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
        printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
            > /proc/sys/fs/binfmt_misc/register
    fi
    if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
        say "32-bit Wine still does not start"
        exit 1
    fi
}

need_wine() {
    need_packages wine wine64 wine32:i386 wine32-preloader:i386 wine64-preloader qemu-user-static
    need_i386_binfmt
}

# A Wine prefix in the cache, made once and reused.
# $1: 64 (64-bit Windows, where the 32-bit exe runs under WoW64) or 32 (32-bit Windows).
need_prefix() {
    local bits=$1 dir="$QUORBIT_CACHE/wine$1"
    if [ ! -f "$dir/.quorbit-ready" ]; then
        say "creating the ${bits}-bit Wine prefix in $dir (a few minutes, once)"
        rm -rf "$dir"
        mkdir -p "$QUORBIT_CACHE"
        WINEARCH=win$bits WINEPREFIX="$dir" wineboot -i >/dev/null 2>&1 || true
        WINEPREFIX="$dir" wineserver -w
        if [ ! -f "$dir/system.reg" ]; then
            say "wineboot did not create $dir"
            exit 1
        fi
        touch "$dir/.quorbit-ready"
    fi
    no_crash_debugger "$dir"
    printf '%s\n' "$dir"
}

# Under emulation some of Wine's own services crash now and then; the debugger that Wine starts for
# a crash can hang there and hold up everything after it. Without one, a crashed process just ends.
no_crash_debugger() {
    local dir=$1
    grep -q '^"Debugger"="winedbg' "$dir/system.reg" || return 0
    say "turning off Wine's crash debugger in $dir"
    WINEPREFIX="$dir" wineserver -k >/dev/null 2>&1
    WINEPREFIX="$dir" wineserver -w >/dev/null 2>&1
    sed -i '/^"Debugger"="winedbg/d' "$dir/system.reg"
}

# Builds a CMake preset quietly; prints the build folder.
build_preset() {
    local preset=$1
    local log="$QUORBIT_ROOT/build/$preset.log"
    say "building preset $preset"
    mkdir -p "$QUORBIT_ROOT/build"
    if ! (cd "$QUORBIT_ROOT" && cmake --preset "$preset" && cmake --build --preset "$preset") >"$log" 2>&1; then
        cat "$log" >&2
        say "build of preset $preset failed"
        exit 1
    fi
    printf '%s\n' "$QUORBIT_ROOT/build/$preset"
}

# Starts the prefix's server, kept alive for the whole test run, and checks that Wine answers.
# A first start under emulation can stall (wineboot waiting on a crashed service); retry it then.
warm_prefix() {
    local dir=$1 try
    for try in 1 2 3; do
        WINEPREFIX="$dir" wineserver -p </dev/null >/dev/null 2>&1
        if WINEPREFIX="$dir" timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1; then
            return 0
        fi
        say "Wine in $dir did not answer (try $try); restarting its server"
        WINEPREFIX="$dir" wineserver -k >/dev/null 2>&1
        sleep 2
    done
    say "Wine in $dir does not start"
    return 1
}

stop_wine() {
    local dir
    for dir in "$QUORBIT_CACHE"/wine32 "$QUORBIT_CACHE"/wine64; do
        [ -d "$dir" ] && WINEPREFIX="$dir" wineserver -k >/dev/null 2>&1
    done
    return 0
}
