# Median setup-request latency against rows per node, as the host sees it
# (its call until its thread has the last reply), for the module and its
# three floors on both engines; run with
#   gnuplot -e "data='latency.dat'; out='latency.png'" latency.gp
set terminal pngcairo size 1100,700 font "sans,11"
set output out
set title "Setup request latency as the host sees it (median) against rows per node"
set xlabel "rows per node"
set ylabel "latency, microseconds"
set key top left
set grid ytics
set yrange [0:*]
plot data using 0:2:xtic(1) with linespoints lw 2 pt 7 lc rgb "#1f4e9c" title "module, embedded", \
     ''   using 0:3 with linespoints lw 1 pt 6 dt 3 lc rgb "#1f4e9c" title "(a) floor, embedded", \
     ''   using 0:4 with linespoints lw 1 pt 8 dt 2 lc rgb "#1f4e9c" title "(b) worker, embedded", \
     ''   using 0:5 with linespoints lw 1 pt 12 dt 4 lc rgb "#1f4e9c" title "(c) worker+log, embedded", \
     ''   using 0:6 with linespoints lw 2 pt 5 lc rgb "#b03a2e" title "module, server", \
     ''   using 0:7 with linespoints lw 1 pt 4 dt 3 lc rgb "#b03a2e" title "(a) floor, server", \
     ''   using 0:8 with linespoints lw 1 pt 8 dt 2 lc rgb "#b03a2e" title "(b) worker, server", \
     ''   using 0:9 with linespoints lw 1 pt 12 dt 4 lc rgb "#b03a2e" title "(c) worker+log, server", \
     ''   using 0:10 with linespoints lw 2 pt 9 lc rgb "#2e7d32" title "node-firebird peer, server"
