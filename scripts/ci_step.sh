#!/bin/bash
# The workflows' steps that report on the job, or make room for it, rather than build or test: each says what it
# found on standard output and, on GitHub Actions, in the job summary too (the file that GITHUB_STEP_SUMMARY names).
# Usage: ci_step.sh space WHEN [FOLDER...]
#            the free space of the disk that holds the working folder, at WHEN (a word such as start or end), and
#            how much each FOLDER that exists takes
#        ci_step.sh make-room ROOM
#            empties each mount point directly inside the folder ROOM, where the job's container binds folders of the
#            runner that the job does not need, so that their room is free for it; the free space before and after.
#            Only what a mount point holds goes: anything in ROOM that is no mount point is left, and fails the step
#        ci_step.sh no-attestation VISIBILITY
#            why a release of a repository of that visibility (github.event.repository.visibility) is published
#            without a build provenance attestation
#        ci_step.sh arm-not-offered VISIBILITY
#            why the Windows on ARM job does not run for a repository of that visibility
#        ci_step.sh winget-validate FOLDER
#            `winget validate` on the winget manifest set in FOLDER where this machine has winget (its status is
#            the step's); where it has none, says so and ends with 0
# Bash and the tools that every Debian image has (coreutils, findutils, mawk, util-linux): the first steps of a bare
# container have nothing more. The Windows jobs run it in Git's bash.
set -uo pipefail

note() {
    printf '%s\n' "$*"
    if [ -n "${GITHUB_STEP_SUMMARY:-}" ]; then
        printf '%s\n\n' "$*" >>"$GITHUB_STEP_SUMMARY"
    fi
}

usage() {
    sed -n '4,18p' "$0" >&2
    exit 2
}

space() {  # when, folders...
    local when=$1 free folder taken
    shift
    # In GB of 10^9 bytes, as GitHub states its runners' disks: what df gives an unprivileged writer (Avail), of the
    # disk's size.
    free=$(df -P -B MB . | awk 'NR == 2 { printf "%.1f GB free of %.1f GB on %s", $4 / 1000, $2 / 1000, $6 }') || return 1
    note "Disk space ($when): $free"
    for folder in "$@"; do
        [ -e "$folder" ] || continue
        taken=$(du -s -x -B MB "$folder" 2>/dev/null | cut -f1)
        note "- $folder takes $(awk -v m="${taken%MB}" 'BEGIN { printf "%.1f GB", m / 1000 }')"
    done
}

make_room() {  # room
    local folder status=0
    [ -d "$1" ] || { note "No room made: $1 is no folder"; return 1; }
    space "start, before making room"
    for folder in "$1"/*; do
        [ -e "$folder" ] || continue
        if ! mountpoint -q -- "$folder"; then
            note "Not emptied: $folder is no mount point, so no folder of the runner bound into this job"
            status=1
            continue
        fi
        # Everything in it, dot-files too; the mount point itself stays.
        find "$folder" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} + || status=1
        note "Emptied $folder, which this job does not need"
    done
    space "start, after making room"
    return $status
}

no_attestation() {  # visibility
    note "No build provenance attestation for this release: the repository is ${1:-of unknown visibility}, and GitHub" \
        "offers artifact attestations to private and internal repositories only on GitHub Enterprise Cloud. There, set" \
        "the repository variable QUORBIT_ATTESTATIONS to 'available' to attest. The release is published all the" \
        "same; check it against SHA256SUMS and its signature."
}

arm_not_offered() {  # visibility
    note "Windows on ARM (windows-11-arm) not run: GitHub offers that runner label to public repositories only, and" \
        "this repository is ${1:-of unknown visibility}. What a 32-bit x86 program is told there stays unmeasured" \
        "by this run."
}

winget_validate() {  # folder
    local status=0
    if ! command -v winget >/dev/null 2>&1; then
        note "winget validate did not run on $(uname -n): this machine has no winget. The manifests passed" \
            "scripts/check_manifests.py when the release was built."
        return 0
    fi
    winget validate --manifest "$1" || status=$?
    if [ "$status" = 0 ]; then
        note "winget validate: the manifest set in $1 is valid"
    else
        note "winget validate: the manifest set in $1 failed, with status $status"
    fi
    return $status
}

case ${1:-} in
space) [ $# -ge 2 ] || usage; shift; space "$@" ;;
make-room) [ $# = 2 ] || usage; make_room "$2" ;;
no-attestation) [ $# = 2 ] || usage; no_attestation "$2" ;;
arm-not-offered) [ $# = 2 ] || usage; arm_not_offered "$2" ;;
winget-validate) [ $# = 2 ] || usage; winget_validate "$2" ;;
*) usage ;;
esac
