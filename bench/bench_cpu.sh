# CPU accounting for the benchmark scripts (sourced after bench_env.sh).
CLK_TCK=$(getconf CLK_TCK)

# cpu_ticks PID: utime + stime of PID so far, in clock ticks (fields after the name in
# /proc/PID/stat, which may hold spaces).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# median_row FILE: the middle line of FILE's lines sorted by their first number.
median_row() {
  local n
  n=$(wc -l < "$1")
  sort -n "$1" | sed -n "$(((n + 1) / 2))p"
}
