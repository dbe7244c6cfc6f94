# SPDX-License-Identifier: MIT
# Draws bench_measure's curve.csv: the cost of a square, the stop time and
# the X server's CPU per pointer motion against the number of squares on
# screen, program and floor on the same axes. Usage: gnuplot -e "curve='curve.csv'; output='plot.png'" plot.gp
set datafile separator ','
set terminal pngcairo size 1950,560 font 'sans,11'
set output output
set key top left box opaque
set grid
set multiplot layout 1,3

set title 'Cost of one square with N squares already on screen'
set xlabel 'N (squares already on screen)'
set ylabel 'microseconds per square'
set yrange [0:*]
plot curve using 'squares':'program_us' with linespoints lw 2 pt 7 title 'program: time', \
     curve using 'squares':'floor_us' with linespoints lw 2 pt 5 title 'floor: time', \
     curve using 'squares':'program_server_us' with linespoints lw 1 dt 2 pt 6 title 'program: X server CPU', \
     curve using 'squares':'floor_server_us' with linespoints lw 1 dt 2 pt 4 title 'floor: X server CPU'

set title 'Stop: from the click to no square left'
set xlabel 'squares on screen at the stop'
set ylabel 'milliseconds'
plot curve using 'stop_squares':'program_stop_ms' with linespoints lw 2 pt 7 title 'program: destroy()', \
     curve using 'stop_squares':'floor_stop_ms' with linespoints lw 2 pt 5 title 'floor: close the connection', \
     curve using 'stop_squares':'curtain_stop_ms' with linespoints lw 1 dt 2 pt 9 \
         title 'floor-like: curtain, then destroy lowest first'

set title 'What the squares cost the pointer: X server CPU per motion'
set xlabel 'N (squares on screen)'
set ylabel 'microseconds per pointer motion'
plot curve using 'squares':'program_motion_us' with linespoints lw 2 pt 7 title 'program', \
     curve using 'squares':'floor_motion_us' with linespoints lw 2 pt 5 title 'floor'

unset multiplot
