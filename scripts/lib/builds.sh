# Builds of the CMake presets, one at a time per preset. Sourced by scripts/setup.sh.

# compiler_cache: sets cache_options to the configure options that compile every preset through ccache,
# and ccache's settings, when it is there. The cache lives beside the Wine prefixes, and its paths are
# taken relative to the tree, so a fresh clone recompiles only what changed since any earlier build here.
# A cached object is the compiler's own output for the same input, so the Windows builds' bytes are those
# of a compile; QUORBIT_NO_COMPILER_CACHE=1 compiles everything anew, as the reproducibility test's clean
# copy does to show that a compile gives the release's bytes. Without ccache, or with that set, a launcher
# an earlier configure set is cleared.
compiler_cache() {
    cache_options=()
    if [ "${QUORBIT_NO_COMPILER_CACHE:-}" = 1 ] || ! command -v ccache >/dev/null; then
        cache_options=(-DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=)
        return 0
    fi
    # The Windows builds map the tree's own path to "." (-ffile-prefix-map, for reproducible bytes), so the
    # objects of any clone are the same; hashed, that path would make every clone miss.
    export CCACHE_DIR=$QUORBIT_CACHE/ccache CCACHE_BASEDIR=$QUORBIT_ROOT CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=2G \
        CCACHE_IGNOREOPTIONS='-ffile-prefix-map=*'
    cache_options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
}

# build_preset [--target NAME] PRESET [DEST FILE...]: builds a CMake preset quietly, or only its target NAME and
# what that needs (a release needs Quorbit.exe alone, a clean copy builds nothing else), and prints the build folder.
# Builds of one preset in one tree take turns, so that scripts/run.sh can build while a test run
# does; with DEST, the FILEs that the build made (paths inside the build folder) are copied into
# DEST, keeping those paths, before the next build may start, and DEST is printed instead: what is
# then tested or packaged is what this build made, whatever another build does to the tree later.
# On failure the log is shown and the status is 1: nothing may go on with what an earlier build left.
build_preset() {
    local targets=()
    if [ "${1:-}" = --target ]; then
        targets=(--target "$2")
        shift 2
    fi
    local preset=$1
    local log="$QUORBIT_ROOT/build/$preset.log" build="$QUORBIT_ROOT/build/$preset" dest=${2:-}
    shift
    [ $# -gt 0 ] && shift
    say "building preset $preset"
    mkdir -p "$QUORBIT_ROOT/build"
    (
        if ! flock -w "$(limit_share 1/2)" 9; then
            say "waited $(limit_share 1/2) s for another build of preset $preset"
            exit 1
        fi
        if ! (cd "$QUORBIT_ROOT" && compiler_cache && cmake --preset "$preset" "${cache_options[@]}" &&
            cmake --build --preset "$preset" "${targets[@]}") >"$log" 2>&1; then
            cat "$log" >&2
            say "build of preset $preset failed (log: $log)"
            exit 1
        fi
        if [ -n "$dest" ]; then
            remove_tree "$dest" && mkdir -p "$dest" && (cd "$build" && cp --parents -- "$@" "$dest/") || {
                say "could not copy what preset $preset built into $dest"
                exit 1
            }
        fi
    ) 9>"$QUORBIT_ROOT/build/$preset.lock" || return 1
    printf '%s\n' "${dest:-$build}"
}
