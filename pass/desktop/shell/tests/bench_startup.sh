#!/usr/bin/env bash
# Start-up benchmark: milliseconds from process start to the first script of
# the test page running (its first `invoke`), under a virtual display and a
# private session bus.   bench_startup.sh <build dir> [runs=5]
set -euo pipefail
build=${1:?build dir}; runs=${2:-5}
demo="$build/pass/desktop/shell/zu_pass_shell_demo"
root=$(mktemp -d /tmp/zu-bench-XXXXXX)
cleanup() { kill "${xvfb:-}" "${bus:-}" 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root"/{home,runtime}
export HOME=$root/home XDG_RUNTIME_DIR=$root/runtime NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY XDG_ACTIVATION_TOKEN
cat > "$root/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:dir=$root/runtime</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
exec 5< <(exec dbus-daemon --config-file="$root/bus.conf" --nofork --print-address=1 --print-pid=1)
read -r -u 5 DBUS_SESSION_BUS_ADDRESS; read -r -u 5 bus; export DBUS_SESSION_BUS_ADDRESS
exec 6< <(exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
read -r -u 6 first; read -r -u 6 second
if [[ $first == pid* ]]; then xvfb=${first#pid }; display=$second; else xvfb=${second#pid }; display=$first; fi
export DISPLAY=:$display
total=0
for i in $(seq "$runs"); do
  ms=$(ZU_BENCH_T0_NS=$(date +%s%N) ZUPASS_SINGLE_INSTANCE=0 ZU_NO_TRAY=1 "$demo" --bench 2>/dev/null | tee -a "$root/out" |
       sed -n 's/.*"event":"page-started","ms":\([0-9.]*\).*/\1/p')
  echo "run $i: ${ms} ms"
  total=$(echo "$total + $ms" | bc -l)
done
grep -h ready "$root/out" | head -3 || true
printf 'mean: %.1f ms over %d runs (aim: under 1000 ms)\n' "$(echo "$total / $runs" | bc -l)" "$runs"
