# The fuzz targets and the longest input each is given: one list for the scripts that run or merge them.
# Sourced, not run.
fuzz_targets=(fuzz_arguments fuzz_keys fuzz_pager)
# Longer inputs add nothing to the pager (590 keys already page through everything) and slow it down.
declare -A fuzz_max_len=([fuzz_arguments]=4096 [fuzz_keys]=4096 [fuzz_pager]=600)
