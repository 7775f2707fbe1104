# Median setup-request latency against rows per node; run with
#   gnuplot -e "data='latency.dat'; out='latency.png'" latency.gp
set terminal pngcairo size 1000,640 font "sans,11"
set output out
set title "Setup request latency (median, host call to last reply) against rows per node"
set xlabel "rows per node"
set ylabel "latency, microseconds"
set key top left
set grid ytics
set yrange [0:*]
plot data using 0:2:xtic(1) with linespoints lw 2 pt 7 lc rgb "#1f4e9c" title "module, embedded engine", \
     ''   using 0:3 with linespoints lw 2 pt 6 dt 2 lc rgb "#1f4e9c" title "client-API floor, embedded engine", \
     ''   using 0:4 with linespoints lw 2 pt 5 lc rgb "#b03a2e" title "module, loopback server", \
     ''   using 0:5 with linespoints lw 2 pt 4 dt 2 lc rgb "#b03a2e" title "client-API floor, loopback server", \
     ''   using 0:6 with linespoints lw 2 pt 9 lc rgb "#2e7d32" title "node-firebird peer, loopback server"
