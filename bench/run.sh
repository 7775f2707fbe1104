#!/usr/bin/env bash
# Runs every benchmark in one run and prints the table with the ratios:
# installs what it needs, builds in Release into build/bench, starts a
# private Firebird server on loopback, runs the programs, writes
# build/bench/results.json and build/bench/latency.png, and stops the server.
#
#   bench/run.sh [--quick] [--windows-only] [--windows-module DLL]
#
# --quick runs every part with small counts (a check that all of it works,
# not figures to quote). Where the 64-bit Windows toolchain (MinGW-w64,
# posix threads) and Wine with winegcc are present, the last step builds
# the Windows module with bench_requests_win in the 64-bit Windows build
# folder and measures it under Wine against the same floors; where they are
# not, it says so and is left out. --windows-module measures another build's
# KELMSetup.dll with that program instead of this build's; --windows-only
# runs that step alone (with the server and the databases it needs).
# KELM_BUILD_ROOT sets the folder of the build folders (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds="${KELM_BUILD_ROOT:-$root/build}"
build="$builds/bench"
quick=0
windows_only=0
windows_module=
usage="usage: $0 [--quick] [--windows-only] [--windows-module DLL]"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --windows-only) windows_only=1 ;;
    --windows-module)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      windows_module=$(realpath "$2")
      [ -f "$windows_module" ] || { echo "no file $2" >&2; exit 2; }
      shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

step() { printf '\n== %s\n' "$*"; }

step "packages"
"$root/scripts/install-deps.sh" test
missing=()
for p in libbenchmark-dev gnuplot-nox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; its own npm comes with it.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

step "build (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_BENCH=ON -DKELM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target KELMSetup kelm-host bench_command bench_drain bench_requests \
  bench_hosts bench_host bench_memory bench_report kelm-report
bin="$build/bench"
results="$build/results"
rm -rf "$results" "$bin/work" "$bin/Logs"
mkdir -p "$results"

step "node-firebird for the peer"
peer_dir="$build/peer"
mkdir -p "$peer_dir"
cp "$root/bench/peer/package.json" "$root/bench/peer/peer.js" "$peer_dir/"
peer_ok=1
if ! (cd "$peer_dir" && npm install --no-audit --no-fund --loglevel=error >/dev/null); then
  echo "npm could not install node-firebird: the peer is left out" >&2
  peer_ok=0
fi

step "private Firebird server on loopback"
server_root="$build/fbserver"
password="kelm-bench-$$"
rm -rf "$server_root"
mkdir -p "$server_root"
port=
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free loopback port" >&2; exit 1; }
bash "$root/tests/support/fbserver.sh" setup "$server_root" "$port" "$password" >/dev/null
setsid bash "$root/tests/support/fbserver.sh" run "$server_root" >"$server_root/server.log" 2>&1 &
server_pid=$!
stop_server() {
  if [ -n "${server_pid:-}" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
trap stop_server EXIT
for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_root/server.log" >&2; exit 1; }
  sleep 0.1
done
echo "listening on 127.0.0.1:$port"

step "task databases"
db_dir="$build/db"
rm -rf "$db_dir"
mkdir -p "$db_dir"
embedded_db="$db_dir/kelm-embedded.fdb"
server_db="$server_root/data/kelm-bench.fdb"
server_url="inet://127.0.0.1:$port/$server_db"
cat >"$db_dir/embedded.sql" <<SQL
CREATE DATABASE '$embedded_db' USER 'SYSDBA';
INPUT '$root/examples/kelm-demo.sql';
INPUT '$root/bench/sql/bench-data.sql';
SQL
cat >"$db_dir/server.sql" <<SQL
CREATE DATABASE '$server_url' USER 'SYSDBA' PASSWORD '$password';
INPUT '$root/examples/kelm-demo.sql';
INPUT '$root/bench/sql/bench-data.sql';
SQL
isql-fb -q -b -i "$db_dir/embedded.sql"
isql-fb -q -b -i "$db_dir/server.sql"

# Nodes of the demo database and their row counts.
nodes="99:0,18:1,17:3,30:10,20:50,31:200"
if [ "$quick" -eq 1 ]; then
  reps=2; drain_n=10000; drain_rounds=2; req_k=5; req_rounds=4; host_counts="1,4"; host_requests=20; host_total=40; host_warmup=5
  memory_n=100000; report_sizes="128"; report_requests=2000
else
  reps=7; drain_n=50000; drain_rounds=7; req_k=20; req_rounds=50; host_counts="1,4,16,64"; host_requests=500; host_total=4000; host_warmup=20
  memory_n=1000000; report_sizes="1024,4096"; report_requests=20000
fi

if [ "$windows_only" -eq 0 ]; then
step "Command_Plugin against its floor"
# One process for each command size and thread count, so that every module
# run and its floors start from the same state of the allocator; inside it,
# the repetitions of the module and the floors are interleaved at random.
for size in 16 1024; do
  for threads in 1 2 4 8; do
    "$bin/bench_command" --repetitions=$reps --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true --benchmark_filter="/$size/.*threads:$threads\$" \
      --benchmark_out="$results/command_${size}_${threads}.json" --benchmark_out_format=json |
      grep -E '^(Command|Floor).*_median' || true
  done
done

step "worker drain rate"
"$bin/bench_drain" --commands $drain_n --rounds $drain_rounds --out "$results/drain.json"

step "setup requests as the host sees them: module, three floors and (on the server) the node-firebird peer"
peer_args=()
[ "$peer_ok" -eq 1 ] && peer_args=(--peer-script "$peer_dir/peer.js" --peer-port "$port" --peer-database "$server_db")
"$bin/bench_requests" --embedded "$embedded_db" --server "$server_url" --user SYSDBA --password "$password" \
  --nodes "$nodes" --requests $req_k --rounds $req_rounds "${peer_args[@]}" --out "$results/requests.json"

step "many hosts against one server, and as many floor processes"
"$bin/bench_hosts" --server "$server_url" --user SYSDBA --password "$password" --counts "$host_counts" \
  --requests $host_requests --total $host_total --warmup $host_warmup --seconds 120 --dbtime 1000 --node 17 --rows 3 --server-pid "$server_pid" --server-root "$server_root" \
  --out "$results/hosts.json"

step "kelm-host memory"
"$bin/bench_memory" --commands $memory_n --batch 500 --out "$results/memory.json"

step "kelm-report against wc -l, on a corpus made from lines the module writes in runs of its own"
"$bin/bench_report" --server "$server_url" --user SYSDBA --password "$password" --requests "$report_requests" \
  --corpus "$build/report-corpus" --report "$build/report/kelm-report" --sizes "$report_sizes" --hosts 8 \
  --out "$build/report-bench.json"
rm -rf "$build/report-corpus"
fi

step "the Windows module (64-bit DLL) under Wine against floors (b) and (c)"
# The Windows build's own program, run by the build's wine-run in its private
# prefix: a Windows host loading the DLL, and the floors' client calls from a
# Windows program, both through the Windows tests' fbclient.dll bridge to the
# Linux client of this machine.
win_build="$builds/win64"
win_missing=()
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix winegcc winebuild; do
  command -v "$tool" >/dev/null || win_missing+=("$tool")
done
[ -x /usr/lib/wine/wine64 ] || win_missing+=(/usr/lib/wine/wine64)
[ -e /usr/lib/x86_64-linux-gnu/libfbclient.so.2 ] || win_missing+=(libfbclient.so.2)
if [ ${#win_missing[@]} -gt 0 ]; then
  echo "NOT MEASURED: the 64-bit Windows toolchain or Wine is missing here (${win_missing[*]});"
  echo "scripts/install-deps.sh win installs them"
else
  cmake -S "$root" -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON -DKELM_BUILD_BENCH=ON >/dev/null
  cmake --build "$win_build" -j"$(nproc)" --target KELMSetup bench_requests_win
  module_dll=${windows_module:-$win_build/bin/KELMSetup.dll}
  # The Windows side names the Linux files through Wine's Z: drive.
  module_win="Z:${module_dll//\//\\}"
  if [ "$quick" -eq 1 ]; then win_k=5; win_rounds=4; else win_k=20; win_rounds=50; fi
  rm -rf "$win_build/bench/win/work" "$win_build/bench/win/Logs"
  "$win_build/wine-run" "$win_build/bench/win/bench_requests_win.exe" --module "$module_win" \
    --embedded "$embedded_db" --server "$server_url" --user SYSDBA --password "$password" \
    --nodes "$nodes" --requests $win_k --rounds $win_rounds --out "Z:${results//\//\\}\\wine.json" ||
    echo "the Windows step failed" >&2
  rm -rf "$win_build/bench/win/work" "$win_build/bench/win/Logs"
fi

stop_server

step "results"
node "$root/bench/report.js" "$results" "$build"
[ "$windows_only" -eq 1 ] || gnuplot -e "data='$build/latency.dat'; out='$build/latency.png'" "$root/bench/latency.gp"
rm -rf "$bin/work" "$bin/Logs"
echo
echo "results: $build/results.json (each program's own: $results/)"
echo "plot:    $build/latency.png"
echo "kelm-report: $build/report-bench.json"
