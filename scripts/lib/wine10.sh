# Wine 10 beside this machine's own older Wine: a Debian 13 root, made once in the cache with debootstrap, holds
# it, and its prefixes lie beside that root. use_wine10 makes every Wine program that these scripts start Wine
# 10's, each started in the root by scripts/wine10/in_root (which says what the root shares, and how). Sourced
# by scripts/setup.sh, which calls use_wine10 itself when QUORBIT_WINE is 10.
#
# In the cache, wine10/ holds root/ (root.lock, root.log) and the root's prefixes wine64/ and wine32/, which
# need_prefix makes and copy_prefix copies as it does the others, given wine10/ as their cache.

wine10_cache=$QUORBIT_CACHE/wine10
# Bump when the way the root is made changes: an older root is then made again.
wine10_layout=1
# What the root is made with, here, and what it gets: Wine 10 and its 32-bit half, as Debian 13 has them.
wine10_host_packages=(debootstrap)
wine10_packages=(wine wine64 wine32:i386 libwine:i386)

# own_wine_major: the major version of this machine's own Wine (8 for 8.0~repack-4), nothing without one.
own_wine_major() { dpkg-query -W -f='${Version}' wine 2>/dev/null | sed -n 's/^\([0-9]*:\)\{0,1\}\([0-9]*\)\..*/\2/p'; }

# wine10_root_needed: true when this machine's own Wine is older than 10, so that Wine 10 comes from the root.
wine10_root_needed() {
    local major
    major=$(own_wine_major)
    [ -n "$major" ] && [ "$major" -lt 10 ]
}

# use_wine10: from here on, in this shell and all it starts, the Wine programs on PATH (wine, wineboot,
# wineserver) and wine_loader's are the root's. The root shares the tree, the cache and the run's logs.
use_wine10() {
    local links=$QUORBIT_ROOT/scripts/wine10
    export QUORBIT_WINE10_ROOT=$wine10_cache/root QUORBIT_WINE_LOADERS=$links/lib \
        QUORBIT_WINE10_SHARED=$QUORBIT_ROOT:$QUORBIT_CACHE${QUORBIT_TEST_LOGS:+:$QUORBIT_TEST_LOGS}
    case :$PATH: in
    *":$links/bin:"*) ;;
    *) export PATH=$links/bin:$PATH ;;
    esac
}

# in_wine10_root PROGRAM [ARGUMENT...]: a program of the root (of the root in QUORBIT_WINE10_ROOT, when set).
in_wine10_root() {
    QUORBIT_WINE10_ROOT=${QUORBIT_WINE10_ROOT:-$wine10_cache/root} "$QUORBIT_ROOT/scripts/wine10/in_root" "$@"
}

# Makes the root in ROOT.new and moves it to ROOT once it is complete, saying each step. Called under the
# root's exclusive lock. Debootstrap took 22 to 50 s here, and Wine 10 with its 32-bit half (some 350 MB from
# the mirror) about 30 s: each gets a quarter of the limit. Whatever the steps mount (debootstrap's /proc, the
# root's binds) lives in a mount namespace of their own, so a step that its limit ends leaves nothing mounted.
make_wine10_root() {  # root
    local root=$1 new=$1.new log=$wine10_cache/root.log mirror security version
    # The test command has installed it already; ctest run by hand may come first.
    need_packages "${wine10_host_packages[@]}" && remove_tree "$new" || return 1
    mirror=$(debian_mirror "$debian_codename")
    mirror=${mirror:-http://deb.debian.org/debian/}
    security=$(debian_mirror "$debian_codename-security")
    security=${security:-http://deb.debian.org/debian-security/}
    say "making a Debian 13 root for Wine 10 in $root (debootstrap from $mirror, once; log: $log)"
    if ! limited "$(limit_share 1/4)" "debootstrap of the Debian 13 root" \
        unshare --mount --propagation private debootstrap --variant=minbase trixie "$new" "$mirror" </dev/null >"$log" 2>&1; then
        say "could not make the Debian 13 root; the end of $log:"
        tail -n 20 "$log" >&2
        remove_tree "$new"
        return 1
    fi
    # Its sources as Debian's debian:13 image lists them.
    rm -f "$new/etc/apt/sources.list"
    printf 'Types: deb\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: %s\n\nTypes: deb\nURIs: %s\nSuites: trixie-security\nComponents: main\nSigned-By: %s\n' \
        "$mirror" /usr/share/keyrings/debian-archive-keyring.pgp "$security" /usr/share/keyrings/debian-archive-keyring.pgp \
        >"$new/etc/apt/sources.list.d/debian.sources" || return 1
    say "installing ${wine10_packages[*]} in the Debian 13 root (once)"
    # shellcheck disable=SC2016  # expanded by the root's shell
    if ! QUORBIT_WINE10_ROOT=$new limited "$(limit_share 1/4)" "installing Wine 10 in the Debian 13 root" in_wine10_root \
        /bin/sh -c 'dpkg --add-architecture i386 && apt-get -o Acquire::Retries=3 update &&
            DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 install -y --no-install-recommends "$@" &&
            apt-get clean' install "${wine10_packages[@]}" </dev/null >>"$log" 2>&1; then
        say "could not install Wine 10 in the Debian 13 root; the end of $log:"
        tail -n 20 "$log" >&2
        remove_tree "$new"
        return 1
    fi
    version=$(QUORBIT_WINE10_ROOT=$new limited "$(limit_left 1/2)" "Wine 10's first start" in_wine10_root \
        /usr/lib/wine/wine64 --version </dev/null 2>>"$log")
    case $version in
    wine-10.*) ;;
    *)
        say "the Debian 13 root's Wine says '$version', not Wine 10 (log: $log)"
        remove_tree "$new"
        return 1
        ;;
    esac
    touch "$new/.quorbit-ready-$wine10_layout" && remove_tree "$root" && mv "$new" "$root" || return 1
    say "the Debian 13 root in $root is ready: $version"
}

# mounts_refused: true, with one line said, when this process may not make a mount namespace and mount in it, as
# in a container without CAP_SYS_ADMIN: neither debootstrap nor any program of the root can run then.
mounts_refused() {
    unshare --mount --propagation private mount -t tmpfs none /mnt 2>/dev/null && return 1
    say "this process may not mount in a mount namespace of its own (unshare --mount), which the Debian 13 root of" \
        "Wine 10 needs: a container needs CAP_SYS_ADMIN for it (docker run --privileged)"
}

# need_wine10_root: the root, made if need be; prints its folder.
need_wine10_root() {
    local root=$wine10_cache/root
    mounts_refused && return 1
    mkdir -p "$wine10_cache" || return 1
    made_once "$root/.quorbit-ready-$wine10_layout" "$wine10_cache/root.lock" make_wine10_root "$root" || return 1
    printf '%s\n' "$root"
}

# copy_wine10_prefix BITS DEST: a private copy of the root's cached prefix in DEST, the root and that prefix made
# first if need be. Call it with Wine 10 in use (use_wine10).
copy_wine10_prefix() {
    need_wine10_root >/dev/null && QUORBIT_CACHE=$wine10_cache copy_prefix "$1" "$2"
}
